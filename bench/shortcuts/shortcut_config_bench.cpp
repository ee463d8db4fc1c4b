// What a key press of a remote session pays to learn the bindings in force:
// `ShortcutModel::config` with `active` (one synchronous read of the record
// through the exports, decoded again only when the text changed) against the
// bare synchronous read of the same option. The record holds the nine
// defaults and does not change. The ratio of the two is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bridge_client.h"
#include "fake_core_api.h"
#include "models/shortcut_model.h"

namespace {

using bridge_test::BridgeClient;
using namespace app::models;

// The record's reads through the exports; the core's other calls (the
// writers among them) are the fake's, and not used here.
class ExportRecordCalls final : public app_test::FakeCoreApi {
 public:
  app::Result<std::string> mainGetLocalOption(const std::string& key) override {
    auto& core = BridgeClient::get();
    auto r = core.sync("wire_main_get_local_option", core.text(key));
    if (!r.ok || !r.value.is<std::string>()) return app::Err("the option read failed");
    return r.value.text();
  }
  app::Result<std::string> mainGetDefaultKeyboardShortcuts() override {
    auto r = BridgeClient::get().sync("wire_main_get_default_keyboard_shortcuts");
    return r.value.text();
  }
  app::Result<void> mainReloadKeyboardShortcuts() override { return {}; }
  app::Result<bool> mainCurrentIsWayland() override {
    auto r = BridgeClient::get().sync("wire_main_current_is_wayland");
    return r.ok && r.value == bridge::Value(true);
  }
};

double g_bare_ns = 0, g_config_ns = 0;

void storeDefaults() {
  static bool done = false;
  if (done) return;
  done = true;
  ExportRecordCalls calls;
  auto& core = BridgeClient::get();
  const std::string text = R"({"enabled":true,"bindings":)" + calls.mainGetDefaultKeyboardShortcuts().value() + "}";
  core.await("wire_main_set_local_option", core.text("keyboard-shortcuts"), core.text(text));
}

void BM_BareOptionRead(benchmark::State& state) {
  storeDefaults();
  ExportRecordCalls calls;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(calls.mainGetLocalOption("keyboard-shortcuts"));
  g_bare_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
              static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareOptionRead);

void BM_ActiveConfigPerKeyPress(benchmark::State& state) {
  storeDefaults();
  ExportRecordCalls calls;
  ShortcutModel model([] { return true; });
  if (model.config(calls, true).bindings.size() != 9) state.SkipWithError("the defaults were not stored");
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(&model.config(calls, true));
  g_config_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                static_cast<double>(state.iterations());
}
BENCHMARK(BM_ActiveConfigPerKeyPress);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare_ns > 0 && g_config_ns > 0)
    std::printf("  config(active) / bare option read   %6.2f   (target <= 1.20)\n", g_config_ns / g_bare_ns);
  return 0;
}
