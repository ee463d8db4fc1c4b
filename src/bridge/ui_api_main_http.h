// The main window's HTTP requests: each runs on a thread of its own and leaves
// its answer (or its error's text) under its address, where the window polls.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "vexo_common/locked.h"

namespace ui_api {

inline constexpr const char* HTTP_LOG_TARGET = "libnorvalis::ui_interface";

// Address -> " " while its request runs, then the answer JSON or the error.
vexo_common::Locked<std::map<std::string, std::string>>& ASYNC_HTTP_STATUS();

// Marks `url` running and starts the request on a detached thread; no body
// sends an empty one.
void main_http_request(const std::string& url, const std::string& method, const std::optional<std::string>& body,
                       const std::string& header);
// The entry of `url`; none when no request to it was started.
std::optional<std::string> main_get_http_status(const std::string& url);
// Deployment is the command line's ("--deploy"): the answer says so.
std::string main_deploy_device(const std::string& token, const std::string& id);

}  // namespace ui_api
