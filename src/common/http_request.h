// Blocking HTTP requests on libcurl: the UI's own calls to web services (the
// method, the body as given, the headers from a JSON object, the answer as a
// JSON text the UI parses), and the JSON POSTs of the one-shot commands to
// the API server.
#pragma once

#include <string>

#include "vexo_common/result.h"

namespace common {

// `method` is "get", "post", "put" or "delete" in any case ("The HTTP request
// method is not supported!" otherwise); `header` the JSON text of an object
// of header names to text values ("HTTP header information parsing failed!"
// otherwise); `body` is sent unchanged when it is not empty. A completed
// request, whatever its status, gives {"status_code": integer, "headers":
// {lower-case name: value}, "body": text}; a request that could not be
// completed gives the transfer's error.
vexo_common::Result<std::string> http_request_sync(const std::string& url, const std::string& method,
                                                   const std::string& body, const std::string& header);

// A POST of the JSON text `body` to `url` with "Content-Type:
// application/json" and `header_line` ("Name: value"; a line that does not
// split at ": " into exactly two parts adds nothing). Any completed request
// gives the response body, whatever its status; a request that could not be
// completed gives the transfer's error.
vexo_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                   const std::string& header_line);

}  // namespace common
