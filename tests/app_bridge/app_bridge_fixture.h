// What the tests of the UI's core binding share: the built core library in a
// private HOME, a GLib main loop to run until a reply arrived, and the UI's
// log lines.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_abi/value.h"
#include "bridge_abi/wire_types.h"
#include "models/common/debug_print.h"
#include "host/ports.h"
#include "models/platform_model.h"
#include "test_support.h"

namespace app_bridge_test {

using namespace std::chrono_literals;

// Iterates GLib's default main context (where replies are delivered) until
// `done()` holds. The guard only stops a hang: it is not a timing check.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds guard = 20s) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(guard.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Delivers everything already posted (a reply posted before a later one is
// delivered before it: the runtime keeps posting order).
inline void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A value tree laid out as the core allocates one (every part from the C
// allocator), so that the core's free_WireSyncReturn releases it: what a
// test posts to a port in place of the core.
inline void fill_wire(WireValue& w, const bridge::Value& v) {
  std::memset(&w, 0, sizeof w);
  if (v.is<bool>()) {
    w.kind = WIRE_VALUE_BOOL;
    w.as.boolean = v.as<bool>();
  } else if (v.is<int32_t>()) {
    w.kind = WIRE_VALUE_INT32;
    w.as.int32 = v.as<int32_t>();
  } else if (v.is<int64_t>()) {
    w.kind = WIRE_VALUE_INT64;
    w.as.int64 = v.as<int64_t>();
  } else if (v.is<double>()) {
    w.kind = WIRE_VALUE_DOUBLE;
    w.as.float64 = v.as<double>();
  } else if (v.is<std::string>()) {
    w.kind = WIRE_VALUE_TEXT;
    w.len = v.text().size();
    w.as.text = static_cast<char*>(std::calloc(w.len + 1, 1));
    std::memcpy(w.as.text, v.text().data(), w.len);
  } else if (v.is<bridge::Value::List>()) {
    w.kind = WIRE_VALUE_LIST;
    w.len = v.list().size();
    if (w.len == 0) return;
    w.as.list = static_cast<WireValue*>(std::calloc(w.len, sizeof(WireValue)));
    for (std::size_t i = 0; i < w.len; ++i) fill_wire(w.as.list[i], v.list()[i]);
  } else if (v.is<std::vector<uint8_t>>()) {
    const auto& b = v.as<std::vector<uint8_t>>();
    w.kind = WIRE_VALUE_BYTES;
    w.len = b.size();
    if (w.len == 0) return;
    w.as.bytes = static_cast<uint8_t*>(std::calloc(w.len, 1));
    std::memcpy(w.as.bytes, b.data(), w.len);
  }
}
inline WireValue* wire_tree(const bridge::Value& v) {
  auto* w = static_cast<WireValue*>(std::calloc(1, sizeof(WireValue)));
  fill_wire(*w, v);
  return w;
}

// Posts `v` to `port` as the core would; a refused tree is released here.
inline bool post(int64_t port, const bridge::Value& v) {
  WireValue* w = wire_tree(v);
  if (host::PortRuntime::post(port, w)) return true;
  host::PortRuntime::instance().release(w);
  return false;
}

// The UI's log lines while it lives.
class LogLines {
 public:
  LogLines() {
    app::set_debug_print_sink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { app::set_debug_print_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count_starting(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Owns GLib's default main context on this thread while it lives, as the
// GTK main loop owns it while it runs: replies are then delivered only by
// this thread's iterations, as in the application.
class MainContextOwner {
 public:
  MainContextOwner() { owned_ = g_main_context_acquire(nullptr); }
  ~MainContextOwner() {
    if (owned_) g_main_context_release(nullptr);
  }
  MainContextOwner(const MainContextOwner&) = delete;
  MainContextOwner& operator=(const MainContextOwner&) = delete;

 private:
  bool owned_ = false;
};

// The built core library, opened as the runner's layout has it (lib/ beside
// the program), in a private HOME so that it reads no real configuration.
class CoreTest : public ::testing::Test {
 protected:
  MainContextOwner main_context_;
  testsupport::TempDir home_{"app-bridge-home"};
  testsupport::ScopedEnv home_env_{"HOME", home_.path().string()};
  testsupport::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
  testsupport::ScopedEnv xdg_data_{"XDG_DATA_HOME", std::nullopt};
  void* core_ = app::models::open_core_library(app::models::executable_dir());
};

}  // namespace app_bridge_test
