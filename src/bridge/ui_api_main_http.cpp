#include "bridge/ui_api_main_http.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/blocking_request.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace ui_api {

vexo_common::Locked<std::map<std::string, std::string>>& ASYNC_HTTP_STATUS() {
  static vexo_common::Locked<std::map<std::string, std::string>> status;
  return status;
}

void main_http_request(const std::string& url, const std::string& method, const std::optional<std::string>& body_arg,
                       const std::string& header) {
  std::string body = body_arg.value_or(std::string());
  ASYNC_HTTP_STATUS().with([&](auto& status) { status.insert_or_assign(url, " "); });
  vexo_common::run_in_background("http-request", [url, method, body, header] {
    // The window's requests are the account pages': the largest answer is an
    // address book.
    auto r = common::http_request_sync(url, method, body, header, vexo_common::config::kAccountTextLimit);
    std::string text;
    if (r.ok()) {
      text = std::move(r).value();
    } else {
      NV_ERROR(HTTP_LOG_TARGET, "{}", r.err().text);
      // A silent server and one that cannot be reached are named, as the
      // direct route names them, for the window to say in words; the text
      // stays beside the kind.
      const auto kind = r.err().kind;
      if (kind == vexo_common::ErrorKind::Timeout || kind == vexo_common::ErrorKind::ConnectionRefused) {
        text = nlohmann::json{{"error", r.err().text},
                              {"failed_kind", kind == vexo_common::ErrorKind::Timeout ? "timeout" : "unreachable"}}
                   .dump();
      } else {
        text = r.err().text;
      }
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

// A desktop is deployed from its command line ("--deploy"); the window's
// call only answers so, as a value rather than an error.
std::string main_deploy_device(const std::string&, const std::string&) {
  return "Deployment is not supported on this platform.";
}

}  // namespace ui_api
