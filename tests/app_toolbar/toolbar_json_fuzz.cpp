// Fuzz target over the toolbar's readers of JSON it is given: the peer's
// privacy-mode implementations (platform additions), the core's alternative
// codecs and input sources, a session's chat and voice-call events, and the
// stored custom scale percent.
// Besides crashes it stops when a reader hands out something the menus
// cannot show: a codec list without "Auto" first, an input-source list of
// one entry, or a custom scale outside 5..1000 %.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/toolbar_custom_scale.h"
#include "models/toolbar_menus.h"
#include "fake_core_api.h"
#include "models/common/debug_print.h"

using namespace app::models;

// The model prints a line for a refused codec preference, which is nearly every input here:
// the lines go nowhere, so a run's output is libFuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::set_debug_print_sink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto codecs = toolbarCodec(parseAlternativeCodecs(text), "auto", "VP9", [](const std::string&) {}, nullptr);
  if (!codecs.empty() && codecs.front().value != "auto") std::abort();
  if (inputSourceEntries(text, "", false, [](const std::string&) {}).size() == 1) std::abort();
  const int percent = parseCustomScalePercent(text);
  if (percent < kMinCustomScalePercent || percent > kMaxCustomScalePercent) std::abort();
  const auto json = Json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    PrivacyFacts f;
    f.impls = privacyImplsOf(json);
    app_test::FakeCoreApi core;
    (void)toolbarPrivacyMode(f, {}, {core, "fuzz", {}});
    noteToolbarSessionEvent("fuzz", "chat_client_mode", json);
    noteToolbarSessionEvent("fuzz", "on_voice_call_started", json);
    forgetToolbarSession("fuzz");
  }
  return 0;
}
