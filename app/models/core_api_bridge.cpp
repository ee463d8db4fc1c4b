#include "models/core_api_bridge.h"

#include <exception>
#include <memory>
#include <type_traits>

#include "models/bridge_call.h"

namespace app::models {

namespace {

namespace wire_type = ::bridge_abi::wire_type;

// An argument as the binding takes it: a session's UUID text becomes its id
// (throwing for another text, which fails the call); the rest as it is.
template <class Tag, class P>
decltype(auto) bind_arg(const P& value) {
  if constexpr (std::is_same_v<Tag, wire_type::Uuid>) {
    return bridge_call::sessionId(value);
  } else {
    return (value);
  }
}

template <class A, class F>
Task<A> call_async(F&& start) {
  if constexpr (std::is_void_v<A>) {
    return bridge_call::asyncUnit(std::forward<F>(start));
  } else {
    return bridge_call::async<A>(std::forward<F>(start));
  }
}

template <class A, class F>
Result<A> call_sync(F&& call) {
  if constexpr (std::is_void_v<A>) {
    return bridge_call::syncVoid(std::forward<F>(call));
  } else {
    return bridge_call::sync(std::forward<F>(call));
  }
}

// Listens to a stream the binding made; a stream that cannot start reports
// its error and gives an empty subscription.
template <class A, class F>
CoreSubscription call_stream(F&& make, StreamFns<A> fns) {
  try {
    auto stream = make();
    auto on_error = [error = fns.error](const generated_bridge::BridgeError& e) {
      if (error) error(e.what());
    };
    auto sub = std::make_shared<generated_bridge::StreamSubscription>(
        stream.listen(std::move(fns.item), std::move(on_error), std::move(fns.done)));
    return CoreSubscription([sub] { sub->cancel(); });
  } catch (const std::exception& e) {
    if (fns.error) fns.error(e.what());
    return {};
  }
}

}  // namespace

#define NVB_BIND_ARG(T, n) bind_arg<wire_type::T>(n)

#define ASYNC_OP(name, method, R, ...)                                                           \
  Task<NVB_API_ANSWER(R)> BridgeCoreApi::method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) {           \
    return call_async<NVB_API_ANSWER(R)>(                                                        \
        [&](auto done) { ffi_.ffiBind().method(NVB_MAP(NVB_BIND_ARG, __VA_ARGS__) __VA_OPT__(, ) done); }); \
  }
#define SYNC_OP(name, method, R, ...)                                                            \
  Result<NVB_API_ANSWER(R)> BridgeCoreApi::method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) {         \
    return call_sync<NVB_API_ANSWER(R)>([&] { return ffi_.ffiBind().method(NVB_MAP(NVB_BIND_ARG, __VA_ARGS__)); }); \
  }
#define STREAM_OP(name, method, R, ...)                                                          \
  CoreSubscription BridgeCoreApi::method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__) __VA_OPT__(, )      \
                                             StreamFns<NVB_API_ANSWER(R)> fns) {                 \
    return call_stream<NVB_API_ANSWER(R)>(                                                       \
        [&] { return ffi_.ffiBind().method(NVB_MAP(NVB_BIND_ARG, __VA_ARGS__)); }, std::move(fns)); \
  }
#include "bridge_abi/operations.def"

}  // namespace app::models
