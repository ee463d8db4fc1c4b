#include "bridge/ui_api_main_http.h"

#include <thread>

#include "bridge/call_frame.h"
#include "common/http_request.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace ui_api {

vexo_common::Locked<std::map<std::string, std::string>>& ASYNC_HTTP_STATUS() {
  static vexo_common::Locked<std::map<std::string, std::string>> status;
  return status;
}

void main_http_request(const std::string& url, const std::string& method, const std::string& body,
                       const std::string& header) {
  ASYNC_HTTP_STATUS().with([&](auto& status) { status.insert_or_assign(url, " "); });
  vexo_common::run_in_background("http-request", [url, method, body, header] {
    // The window's requests are the account pages': the largest answer is an
    // address book.
    auto r = common::http_request_sync(url, method, body, header, vexo_common::config::kAccountTextLimit);
    std::string text;
    if (r.ok()) {
      text = std::move(r).value();
    } else {
      text = r.err().text;
      NV_ERROR(HTTP_LOG_TARGET, "{}", text);
    }
    ASYNC_HTTP_STATUS().with([&](auto& status) { status.insert_or_assign(url, std::move(text)); });
  });
}

std::optional<std::string> main_get_http_status(const std::string& url) {
  return ASYNC_HTTP_STATUS().with([&](const auto& status) -> std::optional<std::string> {
    auto it = status.find(url);
    if (it == status.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace ui_api

// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_main_http_request(int64_t port, wire_uint_8_list* url, wire_uint_8_list* method,
                                        wire_uint_8_list* body, wire_uint_8_list* header) {
  bridge::async_call(port, [url = bridge::take_text(url), method = bridge::take_text(method),
                            body = bridge::take_text(body), header = bridge::take_text(header)] {
    ui_api::main_http_request(url, method, body, header);
  });
}
WIRE_EXPORT void wire_main_get_http_status(int64_t port, wire_uint_8_list* url) {
  bridge::async_call(port, [url = bridge::take_text(url)] { return ui_api::main_get_http_status(url); });
}
// A desktop is deployed from its command line ("--deploy"); the window's
// call only answers so, as a value rather than an error.
WIRE_EXPORT void wire_main_deploy_device(int64_t port, wire_uint_8_list* token, wire_uint_8_list* id) {
  // The records are the call's to free, read or not.
  (void)bridge::take_text(token);
  (void)bridge::take_text(id);
  bridge::async_call(port, [] { return std::string("Deployment is not supported on this platform."); });
}
// NOLINTEND(readability-identifier-naming)
