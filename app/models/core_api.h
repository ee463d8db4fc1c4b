// CoreApi: the UI's one interface to the core, one pure virtual method per
// row of the operation table (bridge_abi/operations.def), named as the row's
// method. The engine's binding implements it (models/core_api_bridge.h, each
// method calling the export of its row) and model tests use the generated
// fake (tests/support/fake_core_api.h), so a model runs without the core
// library and a row added to the table is a method both must have.
//
// The shapes, as the models use them:
//   asynchronous  Task<R> method(args...)        the reply completes it on the GLib loop
//   synchronous   Result<R> method(args...)      a failed call is an error, never an exception
//   stream        CoreSubscription method(args..., StreamFns<Item>)
//                                                items until the stream ends or the
//                                                subscription goes
// R is void for an operation that answers nothing. A session is named by the
// text of its UUID; one that is not a UUID fails the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge_abi/op_map.h"
#include "bridge_abi/wire_signature.h"
#include "models/common/debug_print.h"
#include "models/common/task.h"
#include "models/generated_bridge/bridge_types.h"

namespace app {

namespace core_api {

namespace wire_type = ::bridge_abi::wire_type;

// What a method takes for an argument tag.
template <class Tag>
struct Param;
template <> struct Param<wire_type::Text> { using type = const std::string&; };
template <> struct Param<wire_type::OptText> { using type = const std::optional<std::string>&; };
template <> struct Param<wire_type::Uuid> { using type = const std::string&; };
template <> struct Param<wire_type::Boolean> { using type = bool; };
template <> struct Param<wire_type::I32> { using type = int32_t; };
template <> struct Param<wire_type::U32> { using type = uint32_t; };
template <> struct Param<wire_type::I64> { using type = int64_t; };
template <> struct Param<wire_type::U64> { using type = uint64_t; };
template <> struct Param<wire_type::Usize> { using type = uint64_t; };
template <> struct Param<wire_type::I32List> { using type = const std::vector<int32_t>&; };
template <> struct Param<wire_type::TextList> { using type = const std::vector<std::string>&; };
template <class Tag>
using param_t = typename Param<Tag>::type;

// What a caller receives for a result tag.
template <class Tag>
struct Answer;
template <> struct Answer<wire_type::Unit> { using type = void; };
template <> struct Answer<wire_type::Text> { using type = std::string; };
template <> struct Answer<wire_type::OptText> { using type = std::optional<std::string>; };
template <> struct Answer<wire_type::Boolean> { using type = bool; };
template <> struct Answer<wire_type::OptBoolean> { using type = std::optional<bool>; };
template <> struct Answer<wire_type::I32> { using type = int32_t; };
template <> struct Answer<wire_type::OptI32> { using type = std::optional<int32_t>; };
template <> struct Answer<wire_type::I64> { using type = int64_t; };
template <> struct Answer<wire_type::Usize> { using type = uint64_t; };
template <> struct Answer<wire_type::F64> { using type = double; };
template <> struct Answer<wire_type::TextList> { using type = std::vector<std::string>; };
template <> struct Answer<wire_type::OptI32List> { using type = std::optional<std::vector<int32_t>>; };
template <> struct Answer<wire_type::OptCursorShape> { using type = std::optional<generated_bridge::CursorShape>; };
template <> struct Answer<wire_type::EventToUi> { using type = generated_bridge::EventToUI; };
template <class Tag>
using answer_t = typename Answer<Tag>::type;

}  // namespace core_api

// The callbacks of a stream, each optional: every item; an error, which
// ends the stream unless it is an item that could not be read; the end.
template <class T>
struct StreamFns {
  std::function<void(T)> item = {};
  std::function<void(const std::string& error)> error = {};
  std::function<void()> done = {};
};

// A listening stream: it stops (later items are dropped) when cancelled or
// destroyed. An empty one listens to nothing.
class CoreSubscription {
 public:
  CoreSubscription() = default;
  explicit CoreSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  CoreSubscription(CoreSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  CoreSubscription& operator=(CoreSubscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  CoreSubscription(const CoreSubscription&) = delete;
  CoreSubscription& operator=(const CoreSubscription&) = delete;
  ~CoreSubscription() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, {})) c();
  }

 private:
  std::function<void()> cancel_;
};

// The name of a core call in the log line of its failure: "<what> failed:
// <reason>", or "[<area>] <what> failed: <reason>" when it has an area (the
// part of the UI that made the call).
struct CoreCallName {
  CoreCallName(const char* what) : what(what) {}  // NOLINT(implicit)
  CoreCallName(std::string_view area, std::string_view what) : area(area), what(what) {}
  std::string_view area;  // empty: no "[area] " before the name
  std::string_view what;
};

namespace core_api {
// No fallback for a call that answers nothing.
struct NoFallback {};
template <class T>
using fallback_t = std::conditional_t<std::is_void_v<T>, NoFallback, T>;
}  // namespace core_api

// A core call whose failure is only logged: its value, or when it failed
// `fallback` (the empty value, false, 0, "", unless given). A call that
// answers nothing (a write, a call fired) only has its failure logged.
template <class T>
T coreAnswer(CoreCallName name, Result<T> r, [[maybe_unused]] core_api::fallback_t<T> fallback = {}) {
  if (!r) {
    std::string line;
    if (!name.area.empty()) line.append("[").append(name.area).append("] ");
    debugPrint(line.append(name.what).append(" failed: ").append(r.error()));
  }
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : std::move(fallback);
}

#define NVB_API_PARAM(T, n) ::app::core_api::param_t<::bridge_abi::wire_type::T> n
#define NVB_API_ANSWER(R) ::app::core_api::answer_t<::bridge_abi::wire_type::R>

class CoreApi {
 public:
  virtual ~CoreApi() = default;

  // Expires when this object goes: a coroutine that waits between two calls
  // checks it before the second (the window holding the calls may close
  // while a timer of the loop still runs).
  std::weak_ptr<void> lifetime() const { return lifetime_; }

#define ASYNC_OP(name, method, R, ...) virtual Task<NVB_API_ANSWER(R)> method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) = 0;
#define SYNC_OP(name, method, R, ...) virtual Result<NVB_API_ANSWER(R)> method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) = 0;
#define STREAM_OP(name, method, R, ...)                                                       \
  virtual CoreSubscription method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__) __VA_OPT__(, )          \
                                      StreamFns<NVB_API_ANSWER(R)> fns) = 0;
#include "bridge_abi/operations.def"

 private:
  std::shared_ptr<void> lifetime_ = std::make_shared<char>(0);
};

}  // namespace app
