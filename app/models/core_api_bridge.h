// CoreApi over the engine's core binding: every method calls the export of
// its row through the binding (models/bridge_call.h turns a failed call into
// an error result). Made from the operation table, so it has every row.
#pragma once

#include "models/core_api.h"
#include "models/platform_model.h"

namespace app::models {

class BridgeCoreApi : public CoreApi {
 public:
  // The binding must outlive this object; it is looked up at each call, so
  // one made before the core is bound fails as an error.
  explicit BridgeCoreApi(PlatformFFI& ffi) : ffi_(ffi) {}

#define ASYNC_OP(name, method, R, ...) Task<NVB_API_ANSWER(R)> method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) override;
#define SYNC_OP(name, method, R, ...) Result<NVB_API_ANSWER(R)> method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__)) override;
#define STREAM_OP(name, method, R, ...) \
  CoreSubscription method(NVB_MAP(NVB_API_PARAM, __VA_ARGS__) __VA_OPT__(, ) StreamFns<NVB_API_ANSWER(R)> fns) override;
#include "bridge_abi/operations.def"

 private:
  PlatformFFI& ffi_;
};

}  // namespace app::models
