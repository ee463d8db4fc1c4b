// The exports of the operations, made from the operation table: each row's
// export takes over its argument records on the calling thread, then runs
// `ui_api::<name>` with the decoded arguments in the row's mode (see
// call_frame.h): a synchronous row on the calling thread, an asynchronous one
// on the bridge's workers with its outcome posted to the reply port, a stream
// row with the port's sink as its last argument. Adding an operation is its
// row plus its `ui_api` function; a row marked BY_HAND has its export written
// beside its operation instead, for the reason its comment gives.
#include <utility>

#include "bridge/call_frame.h"
#include "bridge/ui_api_cm.h"
#include "bridge/ui_api_frame.h"
#include "bridge/ui_api_global_events.h"
#include "bridge/ui_api_keyboard.h"
#include "bridge/ui_api_main_2fa.h"
#include "bridge/ui_api_main_http.h"
#include "bridge/ui_api_main_ids.h"
#include "bridge/ui_api_main_options.h"
#include "bridge/ui_api_main_peers.h"
#include "bridge/ui_api_main_system.h"
#include "bridge/ui_api_session_control.h"
#include "bridge/ui_api_session_display.h"
#include "bridge/ui_api_session_files.h"
#include "bridge/ui_api_session_input.h"
#include "bridge/ui_api_session_options.h"
#include "bridge/ui_api_main_account.h"
#include "bridge/ui_api_main_caches.h"
#include "bridge/ui_api_ui_interface.h"
#include "bridge/ui_bridge_session.h"

// A row's parameter as the export takes it, its argument as held until the
// operation runs, and as the operation is handed it.
#define NVB_EXPORT_PARAM(T, n) ::bridge_abi::native_t<::bridge_abi::wire_type::T> n
#define NVB_EXPORT_TAKE(T, n) n = ::bridge::take_arg<::bridge_abi::wire_type::T>(n)
#define NVB_EXPORT_PASS(T, n) ::bridge::pass_arg(std::move(n))

// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
#define ASYNC_OP(name, method, R, ...)                                                       \
  void wire_##name(int64_t port __VA_OPT__(, ) NVB_MAP(NVB_EXPORT_PARAM, __VA_ARGS__)) {     \
    ::bridge::async_call(port, [NVB_MAP(NVB_EXPORT_TAKE, __VA_ARGS__)]() mutable {             \
      return ::ui_api::name(NVB_MAP(NVB_EXPORT_PASS, __VA_ARGS__));                          \
    });                                                                                      \
  }
#define SYNC_OP(name, method, R, ...)                                                        \
  WireSyncReturn* wire_##name(NVB_MAP(NVB_EXPORT_PARAM, __VA_ARGS__)) {                      \
    return ::bridge::sync_call([NVB_MAP(NVB_EXPORT_TAKE, __VA_ARGS__)]() mutable {             \
      return ::ui_api::name(NVB_MAP(NVB_EXPORT_PASS, __VA_ARGS__));                          \
    });                                                                                      \
  }
#define STREAM_OP(name, method, R, ...)                                                       \
  void wire_##name(int64_t port __VA_OPT__(, ) NVB_MAP(NVB_EXPORT_PARAM, __VA_ARGS__)) {      \
    ::bridge::stream_call(port, [NVB_MAP(NVB_EXPORT_TAKE, __VA_ARGS__)](                        \
                                    ::bridge::StreamSink sink) mutable {                      \
      return ::ui_api::name(NVB_MAP(NVB_EXPORT_PASS, __VA_ARGS__) __VA_OPT__(, ) sink);        \
    });                                                                                       \
  }
#define BY_HAND(...)
#define NOT_EXPORTED(...)
#include "bridge_abi/operations.def"
}
// NOLINTEND(readability-identifier-naming)
