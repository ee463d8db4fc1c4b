#include "models/generated_bridge/norvalis_impl.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "host/ports.h"

namespace generated_bridge {
namespace {

// The engines that have a bridge object.
struct Owners {
  std::mutex mutex;
  std::set<const void*> keys;
};

Owners& owners() {
  static Owners* o = new Owners();
  return *o;
}

void forget_owner(const void* owner) {
  std::lock_guard lock(owners().mutex);
  owners().keys.erase(owner);
}

}  // namespace

NorvalisImpl::NorvalisImpl(void* library, const void* owner)
    : platform_(std::make_shared<NorvalisPlatform>(library)), owner_(owner), alive_(std::make_shared<int>(0)) {
  {
    std::lock_guard lock(owners().mutex);
    if (!owners().keys.insert(owner).second) throw std::logic_error("a bridge object already exists for this engine");
  }
  try {
    // Values reach the UI through the port runtime, which hands each back to
    // the core's allocator once read; the core keeps one posting function
    // for the whole process, so every engine registers the same one.
    host::PortRuntime::instance().set_value_release(platform_->wire().free_function());
    platform_->wire().set_post_function(&host::PortRuntime::post);
  } catch (...) {
    forget_owner(owner);
    throw;
  }
}

NorvalisImpl::~NorvalisImpl() { forget_owner(owner_); }

// Each row of operations.def becomes one method: bind the export (a missing
// one throws before anything else happens), convert the arguments in order
// into the records the export takes over, and run the call in its kind.
#define NVB_PARAM(T, n) param_t<wire_type::T> n
#define NVB_NATIVE(T, n) native_t<wire_type::T>
#define NVB_CONVERT(T, n) to_wire(nvb_platform, wire_type::T{}, n)
#define NVB_CAPTURE(T, n) n = stored_t<wire_type::T>(n)

#define ASYNC_OP(name, method, R, ...)                                                                        \
  void NorvalisImpl::method(NVB_MAP(NVB_PARAM, __VA_ARGS__) __VA_OPT__(, )                                    \
                                Callback<result_t<wire_type::R>> nvb_done) {                                  \
    using Fn = void (*)(int64_t __VA_OPT__(, ) NVB_MAP(NVB_NATIVE, __VA_ARGS__));                             \
    NorvalisPlatform& nvb_platform = *platform_;                                                              \
    Fn nvb_fn = nvb_platform.wire().bind<Fn>(Op::name);                                                       \
    nvb_platform.run_async<wire_type::R>(Op::name, std::move(nvb_done), alive_, [&](int64_t nvb_port) {       \
      nvb_fn(nvb_port __VA_OPT__(, ) NVB_MAP(NVB_CONVERT, __VA_ARGS__));                                      \
    });                                                                                                       \
  }

#define SYNC_OP(name, method, R, ...)                                                                         \
  sync_t<wire_type::R> NorvalisImpl::method(NVB_MAP(NVB_PARAM, __VA_ARGS__)) {                                \
    using Fn = WireSyncReturn* (*)(NVB_MAP(NVB_NATIVE, __VA_ARGS__));                                         \
    NorvalisPlatform& nvb_platform = *platform_;                                                              \
    return nvb_platform.run_sync<wire_type::R>(Op::name, [&]() {                                              \
      Fn nvb_fn = nvb_platform.wire().bind<Fn>(Op::name);                                                     \
      return nvb_fn(NVB_MAP(NVB_CONVERT, __VA_ARGS__));                                                       \
    });                                                                                                       \
  }

// A stream keeps copies of its arguments until it is listened to.
#define STREAM_OP(name, method, R, ...)                                                                       \
  BridgeStream<result_t<wire_type::R>> NorvalisImpl::method(NVB_MAP(NVB_PARAM, __VA_ARGS__)) {                \
    using Fn = void (*)(int64_t __VA_OPT__(, ) NVB_MAP(NVB_NATIVE, __VA_ARGS__));                             \
    auto nvb_start = [nvb_owner = platform_ __VA_OPT__(, ) NVB_MAP(NVB_CAPTURE, __VA_ARGS__)](int64_t nvb_port) { \
      NorvalisPlatform& nvb_platform = *nvb_owner;                                                            \
      Fn nvb_fn = nvb_platform.wire().bind<Fn>(Op::name);                                                     \
      nvb_fn(nvb_port __VA_OPT__(, ) NVB_MAP(NVB_CONVERT, __VA_ARGS__));                                      \
    };                                                                                                        \
    return platform_->make_stream<wire_type::R>(Op::name, std::move(nvb_start), alive_);                      \
  }

#include "bridge_abi/operations.def"

}  // namespace generated_bridge
