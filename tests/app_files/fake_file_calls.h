// A recording stand-in for the file manager's core calls (the generated fake
// of the core, with the file operations scripted) and dialogs. Every file
// call is logged as one line; local listings come from a map, remote ones
// are answered by the test through the model's events, as the core would.
// Dialog answers are taken from a queue; every question is logged. A
// stand-in because the models reach the core only through these
// interfaces; the real ones run under the file manager's page.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fake_core_api.h"
#include "models/file_calls.h"

namespace filestest {

using app::Result;
using app::Task;
using app::models::BoxedAnswer;

inline std::string b(bool v) { return v ? "true" : "false"; }

// The session every test's models work on.
inline constexpr const char* kSession = "file-session";

class FakeFileCalls : public app_test::FakeCoreApi {
 public:
  std::vector<std::string> log;
  std::map<std::string, std::string> localDirs;   // path -> listing JSON
  std::map<std::string, std::string> emptyDirs;   // path -> JSON array
  std::map<std::string, std::string> peerOptions;
  std::map<std::string, std::string> localOptions;
  std::string home = "/home/me";
  int nextId = 100;
  bool failJobIds = false;

  Result<std::string> mainGetCommonSync(const std::string& key) override {
    if (key != "transfer-job-id" || failJobIds) return vexo_common::Err("no such value");
    return std::to_string(nextId++);
  }
  Result<std::string> mainGetLocalOption(const std::string& key) override { return localOptions[key]; }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override {
    localOptions[key] = value;
    return Task<void>::ready({});
  }
  Task<std::string> mainGetHomeDir() override { return Task<std::string>::ready(home); }
  // The platforms the panes' headers are told (empty: not known yet).
  std::string localPlatform = "Linux", remotePlatform;
  Task<std::string> sessionGetPlatform(const std::string& /*session*/, bool isRemote) override {
    return Task<std::string>::ready(isRemote ? remotePlatform : localPlatform);
  }
  Task<std::string> sessionGetPeerOption(const std::string& /*session*/, const std::string& n) override {
    return Task<std::string>::ready(peerOptions[n]);
  }
  Task<void> sessionPeerOption(const std::string& /*session*/, const std::string& n, const std::string& v) override {
    peerOptions[n] = v;
    return note("peer_option " + n + "=" + v);
  }
  Task<std::string> sessionReadLocalDirSync(const std::string& /*session*/, const std::string& path, bool) override {
    auto it = localDirs.find(path);
    return Task<std::string>::ready(it == localDirs.end() ? std::string() : it->second);
  }
  Task<void> sessionReadRemoteDir(const std::string& /*session*/, const std::string& path, bool hidden) override {
    return note("read_remote_dir " + path + " " + b(hidden));
  }
  Task<std::string> sessionReadLocalEmptyDirsRecursiveSync(const std::string& /*session*/, const std::string& path, bool) override {
    auto it = emptyDirs.find(path);
    return Task<std::string>::ready(it == emptyDirs.end() ? std::string("[]") : it->second);
  }
  Task<void> sessionReadRemoteEmptyDirsRecursiveSync(const std::string& /*session*/, const std::string& path, bool) override {
    return note("read_remote_empty_dirs " + path);
  }
  Task<void> sessionReadDirToRemoveRecursive(const std::string& /*session*/, std::int32_t id, const std::string& path, bool isRemote, bool) override {
    return note("read_dir_to_remove " + std::to_string(id) + " " + path + " " + b(isRemote));
  }
  Task<void> sessionSendFiles(const std::string& /*session*/, std::int32_t id, const std::string& path, const std::string& to, std::int32_t,
                              bool hidden, bool isRemote, bool isDir) override {
    return note("send_files " + std::to_string(id) + " " + path + " -> " + to + " hidden=" + b(hidden) +
                " remote=" + b(isRemote) + " dir=" + b(isDir));
  }
  Task<void> sessionAddJob(const std::string& /*session*/, std::int32_t id, const std::string& path, const std::string& to, std::int32_t fileNum, bool,
                           bool isRemote) override {
    return note("add_job " + std::to_string(id) + " " + path + " -> " + to + " " + std::to_string(fileNum) + " " +
                b(isRemote));
  }
  Task<void> sessionResumeJob(const std::string& /*session*/, std::int32_t id, bool isRemote) override {
    return note("resume_job " + std::to_string(id) + " " + b(isRemote));
  }
  Task<void> sessionCancelJob(const std::string& /*session*/, std::int32_t id) override { return note("cancel_job " + std::to_string(id)); }
  Task<void> sessionSetConfirmOverrideFile(const std::string& /*session*/, std::int32_t id, std::int32_t fileNum, bool over, bool remember,
                                           bool upload) override {
    return note("confirm " + std::to_string(id) + " " + std::to_string(fileNum) + " override=" + b(over) +
                " remember=" + b(remember) + " upload=" + b(upload));
  }
  Task<void> sessionCreateDir(const std::string& /*session*/, std::int32_t, const std::string& path, bool isRemote) override {
    return note("create_dir " + path + " " + b(isRemote));
  }
  Task<void> sessionRenameFile(const std::string& /*session*/, std::int32_t, const std::string& path, const std::string& n, bool isRemote) override {
    return note("rename " + path + " " + n + " " + b(isRemote));
  }
  Task<void> sessionRemoveFile(const std::string& /*session*/, std::int32_t id, const std::string& path, std::int32_t fileNum, bool) override {
    return note("remove_file " + std::to_string(id) + " " + path + " " + std::to_string(fileNum));
  }
  Task<void> sessionRemoveAllEmptyDirs(const std::string& /*session*/, std::int32_t id, const std::string& path, bool) override {
    return note("remove_empty_dirs " + std::to_string(id) + " " + path);
  }

  // The lines that begin with `prefix`.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  Task<void> note(std::string line) {
    log.push_back(std::move(line));
    return Task<void>::ready({});
  }
};

class FakeDialogs : public app::models::FileDialogs {
 public:
  std::vector<std::string> asked;
  std::deque<BoxedAnswer> answers;  // empty: the dialog is closed (no answer)
  std::vector<std::string> boxes;

  Task<BoxedAnswer> confirmOverwrite(const std::string& title, const std::string& content, bool,
                                     bool identical) override {
    asked.push_back(title + ": " + content + (identical ? " (identical)" : ""));
    return next();
  }
  Task<BoxedAnswer> confirmRemove(const std::string& title, const std::string& content, bool withBox) override {
    asked.push_back(title + (withBox ? " [box]" : "") + ": " + content);
    return next();
  }
  void msgBox(const std::string& type, const std::string& title, const std::string& text) override {
    boxes.push_back(type + "|" + title + "|" + text);
  }
  void showLoading(const std::string&) override {}
  void dismissAll() override {}

 private:
  Task<BoxedAnswer> next() {
    if (answers.empty()) return Task<BoxedAnswer>::ready(BoxedAnswer{});
    auto a = answers.front();
    answers.pop_front();
    return Task<BoxedAnswer>::ready(a);
  }
};

}  // namespace filestest
