#include "common/blocking_request.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "vexo_common/async_util.h"

namespace common {

namespace {

template <class T>
vexo_common::Result<T> run_blocking(vexo_common::Task<vexo_common::Result<T>> op) {
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(io, std::move(op));
}

}  // namespace

vexo_common::Result<std::string> http_request_sync(const std::string& url, const std::string& method,
                                                   const std::string& body, const std::string& header,
                                                   std::size_t max_body) {
  // The UI's requests take only an object of text values; anything else is
  // refused before a byte goes out.
  const auto headers = nlohmann::json::parse(header, nullptr, false);
  const bool texts = !headers.is_discarded() && headers.is_object() &&
                     std::all_of(headers.begin(), headers.end(), [](const auto& v) { return v.is_string(); });
  if (!texts) return vexo_common::Err("HTTP header information parsing failed!");
  return run_blocking(
      http_request(url, method, body.empty() ? std::nullopt : std::optional(body), header, max_body));
}

vexo_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                   const std::string& header_line) {
  return run_blocking(post_request(url, body, header_line));
}

vexo_common::Result<StatusBody> post_request_with_status_sync(const std::string& url, const std::string& body,
                                                              const std::string& header_line,
                                                              std::function<bool()> cancelled) {
  return run_blocking(post_request_with_status(url, body, header_line, std::move(cancelled)));
}

}  // namespace common
