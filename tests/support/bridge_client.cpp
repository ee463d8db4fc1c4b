#include "bridge_client.h"

#include "test_support.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstring>

namespace bridge_test {

bool PostBox::accept(int64_t port, WireValue* value) {
  Value copy;
  {
    std::lock_guard lock(mutex_);
    if (closed_.contains(port)) {
      ++refused_[port];
      return false;
    }
  }
  copy = bridge::from_wire(*value);
  free_fn_(value);
  {
    std::lock_guard lock(mutex_);
    queues_[port].push_back(std::move(copy));
  }
  arrived_.notify_all();
  return true;
}

int64_t PostBox::new_port() {
  std::lock_guard lock(mutex_);
  return next_port_++;
}

void PostBox::close(int64_t port) {
  std::lock_guard lock(mutex_);
  closed_.insert(port);
}

Value PostBox::next(int64_t port, std::chrono::milliseconds guard) {
  std::unique_lock lock(mutex_);
  auto& queue = queues_[port];
  if (!arrived_.wait_for(lock, guard, [&] { return !queue.empty(); }))
    throw std::runtime_error("nothing was posted to port " + std::to_string(port));
  Value v = std::move(queue.front());
  queue.pop_front();
  return v;
}

std::vector<Value> PostBox::take_all(int64_t port) {
  std::lock_guard lock(mutex_);
  auto& queue = queues_[port];
  std::vector<Value> out(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
  return out;
}

int PostBox::refused(int64_t port) const {
  std::lock_guard lock(mutex_);
  auto it = refused_.find(port);
  return it == refused_.end() ? 0 : it->second;
}

namespace {
BridgeClient* g_client = nullptr;

bool post_to_client(int64_t port, WireValue* value) { return g_client->posts().accept(port, value); }
}  // namespace

BridgeClient& BridgeClient::in_private_home(const std::string& name) {
  // Plain statics: they outlive the client (constructed after them) and are
  // roots the leak checker sees.
  static testsupport::TempDir home(name);
  static testsupport::ScopedEnv env("HOME", home.path().string());
  static testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  return get();
}

BridgeClient& BridgeClient::get() {
  static BridgeClient* client = [] {
    g_client = new BridgeClient();
    g_client->fn<void (*)(WirePostFunction)>("norvalis_set_post_function")(&post_to_client);
    return g_client;
  }();
  return *client;
}

BridgeClient::BridgeClient() {
  // The UI ends its process by quick_exit, under which the core's threads go
  // on to the end; this program returns from main instead, and OpenSSL's
  // clean-up at exit then freed the state of a core thread still ending its
  // HTTPS request (the account login's), which corrupted the heap now and
  // then after every test had passed. Left out from the start, as the UI's
  // end leaves it out.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  handle_ = dlopen(NORVALIS_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* err = dlerror();
    throw std::runtime_error(std::string("cannot load ") + NORVALIS_CORE_LIBRARY + ": " + (err ? err : "?"));
  }
  posts_ = new PostBox(fn<void (*)(WireValue*)>("free_WireSyncReturn"));
}

void* BridgeClient::symbol(const char* name) const { return dlsym(handle_, name); }

wire_uint_8_list* BridgeClient::text(std::string_view text) const {
  auto* list = fn<wire_uint_8_list* (*)(int32_t)>("new_uint_8_list_0")(static_cast<int32_t>(text.size()));
  if (!text.empty()) std::memcpy(list->ptr, text.data(), text.size());
  return list;
}

wire_uint_8_list* BridgeClient::bytes(const std::vector<uint8_t>& bytes) const {
  return text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

wire_int_32_list* BridgeClient::ints(const std::vector<int32_t>& ints) const {
  auto* list = fn<wire_int_32_list* (*)(int32_t)>("new_int_32_list_0")(static_cast<int32_t>(ints.size()));
  if (!ints.empty()) std::memcpy(list->ptr, ints.data(), ints.size() * sizeof(int32_t));
  return list;
}

wire_StringList* BridgeClient::strings(const std::vector<std::string>& texts) const {
  auto* list = fn<wire_StringList* (*)(int32_t)>("new_StringList_0")(static_cast<int32_t>(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) list->ptr[i] = text(texts[i]);
  return list;
}

SyncResult BridgeClient::read_sync(WireSyncReturn* ret) const {
  if (!ret) throw std::runtime_error("a synchronous export returned null");
  Value v = bridge::from_wire(*ret);
  fn<void (*)(WireSyncReturn*)>("free_WireSyncReturn")(ret);
  if (!v.is<Value::List>() || v.list().size() != 2 || !v.list()[1].is<bool>())
    throw std::runtime_error("a synchronous return is not [value, ok]: " + bridge::describe(v));
  return SyncResult{v.list()[0], v.list()[1].as<bool>()};
}

}  // namespace bridge_test
