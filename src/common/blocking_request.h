// Blocking forms of the requests of api_request.h, for callers that have no
// asynchronous task to await them in. They sit above both request units so
// that one transfer's unit needs nothing of the chained route.
//
// The blocking forms below run that whole route on an io context of their
// own; they must not be called from a thread that drives asynchronous tasks.
//
//   auto answer = common::http_request_sync(url, "get", "", R"({"Accept":"application/json"})");
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/api_request.h"
#include "common/http_request.h"
#include "vexo_common/result.h"

namespace common {

// Any method ("get", "post", "put", "delete" in any case on the direct
// route); `header` the JSON text of an object of header names to values;
// `body` sent when not empty. The answer is the JSON text {"body", "headers",
// "status_code"} (keys sorted, compact), whatever the status; its body holds
// at most `max_body` bytes.
vexo_common::Result<std::string> http_request_sync(const std::string& url, const std::string& method,
                                                   const std::string& body, const std::string& header,
                                                   std::size_t max_body = kApiAnswerLimit);
// A JSON POST with `header_line` ("Name: value", or empty); the answer's body
// whatever its status.
vexo_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                   const std::string& header_line);
// The same with the answer's status; `cancelled` as post_request_with_status
// takes it.
vexo_common::Result<StatusBody> post_request_with_status_sync(const std::string& url, const std::string& body,
                                                              const std::string& header_line,
                                                              std::function<bool()> cancelled = {});

}  // namespace common
