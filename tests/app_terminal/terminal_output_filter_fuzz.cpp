// Fuzz target over what a remote shell writes to the terminal: the output
// filter that cuts OSC 52 commands out and the clipboard policy behind it.
// The input is split into chunks at the positions its first bytes give; the
// drawn bytes and the commands must not depend on the split, nothing but the
// commands may vanish, and no command may reach the clipboard unallowed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/terminal_osc52.h"
#include "models/common/debug_print.h"

using namespace app::models;

namespace {

struct Run {
  std::string drawn;
  std::vector<std::string> commands;
};

Run filter(const std::string& text, const std::vector<std::size_t>& cuts) {
  Run run;
  Osc52Filter f([&](const std::string& body, bool oversized) {
    run.commands.push_back(oversized ? std::string("!") : body);
  });
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    run.drawn += f.feed(text.substr(from, cut - from));
    from = cut;
  }
  run.drawn += f.feed(text.substr(from));
  return run;
}

}  // namespace

// The model prints a line for a rejected OSC 52 command, which is nearly every input here:
// the lines go nowhere, so a run's output is libFuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::set_debug_print_sink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::size_t> cuts;
  for (std::size_t at = data[0] % 7 + 1; at < text.size(); at += data[1] % 13 + 1) cuts.push_back(at);
  const Run whole = filter(text, {}), split = filter(text, cuts);
  if (whole.drawn != split.drawn || whole.commands != split.commands) std::abort();
  if (whole.drawn.size() > text.size()) std::abort();
  Osc52Policy denied;
  denied.permission = [] { return TerminalClipboardWritePermission::denied; };
  denied.write = [](const std::string&) -> bool { std::abort(); };
  for (const auto& body : whole.commands) {
    const auto outcome = handleOsc52Command(body == "!" ? "52;" : body, body == "!", denied);
    if (outcome == Osc52Outcome::written || outcome == Osc52Outcome::blocked) std::abort();
  }
  return 0;
}
