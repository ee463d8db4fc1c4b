// Stand-ins for the terminal tests: a recording core (every call one line;
// answers come from the manual scheduler after the current event, as bridge
// replies do; close answers can be held back as a silent peer would) and a
// recording terminal view that draws into a string and can answer queries
// the way an emulator does, while it draws.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../app_models/call_log.h"
#include "fake_core_api.h"
#include "models/port_forward_model.h"
#include "models/terminal_model.h"

namespace app::testing {

using namespace app::models;

// The terminal's and port forward's calls; the core's others are the
// generated fake's.
class RecordingTerminalCore : public app_test::FakeCoreApi, public CallLog {
 public:
  explicit RecordingTerminalCore(Scheduler& s) : CallLog(s) {}
  using CallLog::calls;
  using CallLog::calls_of;

  std::map<std::string, std::string> localOptions;
  std::string peerRecord = "{}";
  bool holdOpen = false, holdClose = false;
  std::vector<Completer<void>> held;

  Task<void> sessionOpenTerminal(const std::string& sid, std::int32_t id, std::int32_t rows, std::int32_t cols) override {
    const std::string line = "open " + sid + " " + std::to_string(id) + " " + std::to_string(rows) + "x" +
                             std::to_string(cols);
    return holdOpen ? hold(line) : done(line);
  }
  Task<void> sessionSendTerminalInput(const std::string&, std::int32_t id, const std::string& data) override {
    return done("input " + std::to_string(id) + " " + data);
  }
  Task<void> sessionResizeTerminal(const std::string&, std::int32_t id, std::int32_t rows, std::int32_t cols) override {
    return done("resize " + std::to_string(id) + " " + std::to_string(rows) + "x" + std::to_string(cols));
  }
  Task<void> sessionCloseTerminal(const std::string&, std::int32_t id) override {
    const std::string line = "close " + std::to_string(id);
    return holdClose ? hold(line) : done(line);
  }
  Result<std::string> mainGetLocalOption(const std::string& key) override {
    auto it = localOptions.find(key);
    return it == localOptions.end() ? std::string() : it->second;
  }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override {
    localOptions[key] = value;
    return done("setLocal " + key + "=" + value);
  }
  Result<std::string> mainGetPeerOptionSync(const std::string&, const std::string&) override { return std::string(); }
  Result<bool> sessionGetToggleOptionSync(const std::string&, const std::string&) override { return false; }
  Task<void> sessionToggleOption(const std::string&, const std::string& key) override { return done("toggle " + key); }
  Result<bool> isDisableSettings() override { return false; }
  Result<bool> mainIsOptionFixed(const std::string&) override { return false; }

  Result<std::string> mainGetPeerSync(const std::string& id) override {
    calls.push_back("getPeer " + id);
    return peerRecord;
  }
  // Stores the tunnel in the record, as the core does before it answers.
  Task<void> sessionAddPortForward(const std::string&, std::int32_t local, const std::string& host,
                                   std::int32_t remote) override {
    auto j = nlohmann::json::parse(peerRecord);
    j["port_forwards"].push_back({local, host, remote});
    peerRecord = j.dump();
    return done("addPf " + std::to_string(local) + " " + host + " " + std::to_string(remote));
  }
  Task<void> sessionRemovePortForward(const std::string&, std::int32_t local) override {
    auto j = nlohmann::json::parse(peerRecord);
    nlohmann::json kept = nlohmann::json::array();
    for (auto& e : j["port_forwards"])
      if (e[0].get<int>() != local) kept.push_back(e);
    j["port_forwards"] = kept;
    peerRecord = j.dump();
    return done("removePf " + std::to_string(local));
  }
  Task<void> sessionNewRdp(const std::string&) override { return done("newRdp"); }

 private:
  Task<void> hold(const std::string& line) {
    calls.push_back(line);
    held.emplace_back();
    return held.back().task();
  }
};

class RecordingEmulator : public TerminalEmulator {
 public:
  int cols = 80, rowCount = 24;
  std::string screen;
  // Text the "emulator" answers when it draws a byte sequence containing the
  // key (as a terminal answers a device-attributes query).
  std::map<std::string, std::string> answers;

  int columns() const override { return cols; }
  int rows() const override { return rowCount; }
  void write(const std::string& bytes) override {
    screen += bytes;
    for (const auto& [query, answer] : answers)
      if (bytes.find(query) != std::string::npos && onInput) onInput(answer);
  }
  int suppressedWrites = 0;
  void suppressRepliesToLastWrite() override { ++suppressedWrites; }
  void type(const std::string& text) {
    if (onInput) onInput(text);
  }
};

}  // namespace app::testing
