// The fake of the UI's interface to the core for model tests, made from the
// operation table like the interface: every call is recorded (its method and
// its arguments as values), an asynchronous or synchronous one answers what
// the test set in `answers` (the error "not scripted: <method>" when nothing
// is set, so a call the test did not expect never passes as an empty
// success), and a stream keeps its callbacks in `streams` for the test to
// feed.
//
//   FakeCoreApi core;
//   core.answers.mainGetOption = std::string("dark");
//   model.refresh(core);
//   EXPECT_EQ(core.callsOf("mainGetOption"), (std::vector<Args>{{"theme"}}));
//   core.streams.startGlobalEventStream.item("{\"name\":\"theme\"}");
//
// A test that needs answers by argument derives and overrides those calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_abi/value.h"
#include "models/core_api.h"

namespace app_test {

class FakeCoreApi : public app::CoreApi {
 public:
  using Args = std::vector<bridge::Value>;
  struct Call {
    std::string method;
    Args args;
  };

  // Every call, in order.
  std::vector<Call> calls;
  // The arguments of each call of `method`, in order.
  std::vector<Args> callsOf(std::string_view method) const {
    std::vector<Args> out;
    for (const auto& c : calls)
      if (c.method == method) out.push_back(c.args);
    return out;
  }

  // What each operation answers (an error while none is set).
  struct Answers {
#define ASYNC_OP(name, method, R, ...) std::optional<app::Result<NVB_API_ANSWER(R)>> method;
#define SYNC_OP(name, method, R, ...) std::optional<app::Result<NVB_API_ANSWER(R)>> method;
#define STREAM_OP(...)
#include "bridge_abi/operations.def"
  } answers;

  // The callbacks each stream was last started with.
  struct Streams {
#define ASYNC_OP(...)
#define SYNC_OP(...)
#define STREAM_OP(name, method, R, ...) app::StreamFns<NVB_API_ANSWER(R)> method;
#include "bridge_abi/operations.def"
  } streams;

#define NVB_FAKE_ARG(T, n) nvb_value(n)
#define ASYNC_OP(name, method, R, ...)                                                          \
  app::Task<NVB_API_ANSWER(R)> method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) override {            \
    calls.push_back({#method, Args{NVB_MAP(NVB_FAKE_ARG, __VA_ARGS__)}});                       \
    return app::Task<NVB_API_ANSWER(R)>::ready(nvb_answer(#method, answers.method));                \
  }
#define SYNC_OP(name, method, R, ...)                                                           \
  app::Result<NVB_API_ANSWER(R)> method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) override {          \
    calls.push_back({#method, Args{NVB_MAP(NVB_FAKE_ARG, __VA_ARGS__)}});                       \
    return nvb_answer(#method, answers.method);                                                     \
  }
#define STREAM_OP(name, method, R, ...)                                                         \
  app::CoreSubscription method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__) __VA_OPT__(, )                \
                                   app::StreamFns<NVB_API_ANSWER(R)> fns) override {             \
    calls.push_back({#method, Args{NVB_MAP(NVB_FAKE_ARG, __VA_ARGS__)}});                       \
    streams.method = std::move(fns);                                                            \
    return {};                                                                                  \
  }
#include "bridge_abi/operations.def"
#undef NVB_FAKE_ARG

 private:
  // (Prefixed: the rows' argument names are in scope in the methods.)
  template <class A>
  static app::Result<A> nvb_answer(const char* method, const std::optional<app::Result<A>>& set) {
    if (set) return *set;
    return app::Err(std::string("not scripted: ") + method);
  }

  static bridge::Value nvb_value(const std::string& v) { return v; }
  static bridge::Value nvb_value(const std::optional<std::string>& v) { return v ? bridge::Value(*v) : bridge::Value(); }
  static bridge::Value nvb_value(bool v) { return v; }
  static bridge::Value nvb_value(int32_t v) { return v; }
  static bridge::Value nvb_value(uint32_t v) { return int64_t{v}; }
  static bridge::Value nvb_value(int64_t v) { return v; }
  static bridge::Value nvb_value(uint64_t v) { return static_cast<int64_t>(v); }
  static bridge::Value nvb_value(const std::vector<int32_t>& v) { return v; }
  static bridge::Value nvb_value(const std::vector<std::string>& v) {
    bridge::Value::List list;
    for (const auto& s : v) list.emplace_back(s);
    return list;
  }
};

}  // namespace app_test
