// A client of the core library's exports as the UI is one: it only loads the
// built libnorvalis.so with dlopen, resolves exports by name, allocates
// argument records with the library's own allocators and registers a posting
// function that queues every posted value per port (as a bridge::Value tree)
// until a test takes it.
//
//   auto& core = bridge_test::BridgeClient::get();
//   auto [value, ok] = core.sync("wire_version_to_number", core.text("1.2.3"));
//   int64_t port = core.new_port();
//   core.call("wire_main_change_theme", port, core.text("dark"));
//   bridge::Value reply = core.next(port);  // [0, null]
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_abi/value.h"
#include "bridge_abi/wire_types.h"

namespace bridge_test {

using bridge::Value;

// How long a wait for a posted value may take before the test fails: a guard
// against a hang, not a timing check.
inline constexpr std::chrono::milliseconds kPostGuard{20000};

// The values posted to ports, queued per port. accept() is the body of a
// posting function: it copies the value into the port's queue and frees it
// with `free_fn` (the library's free_WireSyncReturn), or refuses it when the
// port was closed (the core then frees it).
class PostBox {
 public:
  using FreeFn = void (*)(WireValue*);
  explicit PostBox(FreeFn free_fn) : free_fn_(free_fn) {}

  bool accept(int64_t port, WireValue* value);

  // A port number no earlier call used.
  int64_t new_port();
  // Refuses every later post to `port` (a UI port that was closed).
  void close(int64_t port);

  // The next value posted to `port`, waiting for it; throws std::runtime_error
  // when none comes within `guard`.
  Value next(int64_t port, std::chrono::milliseconds guard = kPostGuard);
  // The values posted to `port` so far, taken out of its queue.
  std::vector<Value> take_all(int64_t port);
  // How many posts `port` has refused since it was closed.
  int refused(int64_t port) const;

 private:
  FreeFn free_fn_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int64_t, std::deque<Value>> queues_;
  std::set<int64_t> closed_;
  std::map<int64_t, int> refused_;
  int64_t next_port_ = 1000;
};

// [value, ok] of a synchronous export.
struct SyncResult {
  Value value;
  bool ok = false;
};

class BridgeClient {
 public:
  // The process's one client: loads the library named by the build
  // (NORVALIS_CORE_LIBRARY) on first use and registers its posting function.
  // Throws std::runtime_error when the library cannot be loaded.
  static BridgeClient& get();
  // The same client, loaded the first time with HOME set to a temporary
  // directory named after `name` (and XDG_CONFIG_HOME unset), so that the core
  // reads no real configuration; both stay so until the process ends.
  static BridgeClient& in_private_home(const std::string& name);

  // The export `name`, or null when the library has no such symbol.
  void* symbol(const char* name) const;
  // The export `name` as a function of type Fn; throws when it is missing.
  template <class Fn>
  Fn fn(const char* name) const {
    void* sym = symbol(name);
    if (!sym) throw std::runtime_error(std::string("libnorvalis.so does not export ") + name);
    return reinterpret_cast<Fn>(sym);
  }

  // Calls a synchronous export and reads (and frees) its [value, ok].
  template <class... A>
  SyncResult sync(const char* name, A... args) const {
    return read_sync(fn<WireSyncReturn* (*)(A...)>(name)(args...));
  }
  // Calls an export that returns nothing (asynchronous and stream exports).
  template <class... A>
  void call(const char* name, A... args) const {
    fn<void (*)(A...)>(name)(args...);
  }
  // Calls an asynchronous export on a new port and waits for its message.
  template <class... A>
  Value await(const char* name, A... args) {
    int64_t port = new_port();
    call(name, port, args...);
    return next(port);
  }

  // Argument records from the library's allocators (the export that receives
  // one frees it).
  wire_uint_8_list* text(std::string_view text) const;
  wire_uint_8_list* bytes(const std::vector<uint8_t>& bytes) const;
  wire_int_32_list* ints(const std::vector<int32_t>& ints) const;
  wire_StringList* strings(const std::vector<std::string>& texts) const;

  PostBox& posts() { return *posts_; }
  int64_t new_port() { return posts_->new_port(); }
  Value next(int64_t port, std::chrono::milliseconds guard = kPostGuard) { return posts_->next(port, guard); }

  // Reads a synchronous return and frees it.
  SyncResult read_sync(WireSyncReturn* ret) const;

 private:
  BridgeClient();
  void* handle_ = nullptr;
  PostBox* posts_ = nullptr;
};

}  // namespace bridge_test
