// A stand-in UI application for the runner's end-to-end tests: loaded with
// LD_PRELOAD into the real norvalis program, its norvalis_app_main comes
// before the real application's, so the runner starts it in every window.
// It reports on standard output, one line each:
//   "ARGS <window id> <arguments separated by |>"   when an engine starts
//   "SIDE <button> <type>"                          for each side-button call
//   "BUMP <answer kind> <result>"                   for each "bumpMouse" answer
//   "UNKNOWN <answer kind>"                         for the answer to an unknown host method
//   "READY"                                         after the host channel calls
// The host channel calls are made only when NORVALIS_TEST_APP_BUMP is set:
// "bumpMouse" with [5], then with {"dx": 3.0, "dy": 2}, then "nope".
// SIGUSR1 closes the main window, as the application does when its last
// window goes, which ends the program.
#include <glib-unix.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/app_entry.h"
#include "host/engine.h"
#include "host/method_channel.h"
#include "host/window_host.h"

namespace {

__attribute__((constructor)) void forget_preload() {
  // Processes the program starts are the product alone.
  unsetenv("LD_PRELOAD");
}

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* kind_name(const host::MethodResponse& r) {
  switch (r.kind) {
    case host::MethodResponse::Kind::Success: return "success";
    case host::MethodResponse::Kind::Error: return "error";
    case host::MethodResponse::Kind::NotImplemented: return "notimpl";
  }
  return "?";
}

std::string text_of(const host::Value& v) {
  if (auto b = v.as_bool()) return *b ? "true" : "false";
  if (const std::string* s = v.as_string()) return *s;
  return "-";
}

struct TestApp {
  explicit TestApp(host::Engine& engine)
      : side(engine.messenger(), host::kSideButtonsChannel, host::ChannelEnd::App),
        runner(engine.messenger(), host::kHostChannel, host::ChannelEnd::App) {
    side.set_method_call_handler([](const host::MethodCall& call, host::ReplyFn reply) {
      const host::Value* button = call.arguments.find("button");
      const host::Value* type = call.arguments.find("type");
      line("SIDE " + (button ? text_of(*button) : "-") + " " + (type ? text_of(*type) : "-"));
      reply(host::MethodResponse::success());
    });
  }

  void bump_all() {
    runner.invoke_method("bumpMouse", host::Value(host::ValueList{host::Value(5)}), [this](host::MethodResponse r) {
      line(std::string("BUMP ") + kind_name(r) + " " + text_of(r.result));
      host::ValueMap args{{"dx", host::Value(3.0)}, {"dy", host::Value(2)}};
      runner.invoke_method("bumpMouse", host::Value(std::move(args)), [this](host::MethodResponse r2) {
        line(std::string("BUMP ") + kind_name(r2) + " " + text_of(r2.result));
        runner.invoke_method("nope", {}, [](host::MethodResponse r3) {
          line(std::string("UNKNOWN ") + kind_name(r3));
          line("READY");
        });
      });
    });
  }

  host::MethodChannel side;
  host::MethodChannel runner;
};

}  // namespace

extern "C" void norvalis_app_main(host::Engine& engine, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? "|" : "") + args[i];
  line("ARGS " + std::to_string(engine.window_id()) + " " + joined);
  // The real application raises the window once it is ready.
  host::WindowHost::instance().set_opacity(engine.window_id(), 1.0);
  TestApp& app = engine.app_state<TestApp>();
  if (getenv("NORVALIS_TEST_APP_BUMP")) app.bump_all();
  if (engine.window_id() == 0) {
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer) -> gboolean {
          host::WindowHost::instance().close(0);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}
