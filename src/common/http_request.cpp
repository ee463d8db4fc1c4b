#include "common/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

namespace {

struct Answer {
  std::string body;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Answer*>(user)->body.append(data, size * count);
  return size * count;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const std::string_view line(data, size * count);
  // Each response (a redirect's as well) starts with its status line; only
  // the last response's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    a->headers = nlohmann::ordered_json::object();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!name.empty()) a->headers[name] = std::string(trim(line.substr(colon + 1)));
  return line.size();
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool add_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

struct Completed {
  long status = 0;
  Answer answer;
};

// One transfer with `verb` ("GET", "POST", "PUT" or "DELETE"); the body is
// sent when `send_body` is set.
vexo_common::Result<Completed> perform(const std::string& verb, const std::string& url, const std::string& body,
                                       bool send_body, const HeaderList& headers) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return vexo_common::Err("Failed to create an HTTP client");
  CURL* c = curl.get();
  Completed done;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A server that accepts and then says nothing must not hold the caller's
  // thread for good; a slow but moving transfer is left to finish.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  // Web requests only: neither the address nor a redirect may reach local
  // files or other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &done.answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &done.answer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (send_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  // The method stays as asked even with a body and after a redirect.
  if (verb != "GET" || send_body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text += std::string(": ") + error;
    return vexo_common::Err(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &done.status);
  return done;
}

}  // namespace

vexo_common::Result<std::string> http_request_sync(const std::string& url, const std::string& method,
                                                   const std::string& body, const std::string& header) {
  std::string verb = method;
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE")
    return vexo_common::Err("The HTTP request method is not supported!");

  const auto headers = nlohmann::json::parse(header, nullptr, false);
  if (headers.is_discarded() || !headers.is_object()) return vexo_common::Err("HTTP header information parsing failed!");
  HeaderList list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return vexo_common::Err("HTTP header information parsing failed!");
    if (!add_header(list, name + ": " + value.get<std::string>())) return vexo_common::Err("out of memory");
  }

  auto done = perform(verb, url, body, !body.empty() || verb == "POST" || verb == "PUT", list);
  if (!done.ok()) return done.err();
  nlohmann::ordered_json out;
  out["status_code"] = done.value().status;
  out["headers"] = std::move(done.value().answer.headers);
  out["body"] = std::move(done.value().answer.body);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

vexo_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                   const std::string& header_line) {
  HeaderList list(nullptr, curl_slist_free_all);
  const auto sep = header_line.find(": ");
  // Exactly two parts: one separator, and no second one after it.
  if (sep != std::string::npos && header_line.find(": ", sep + 2) == std::string::npos &&
      !add_header(list, header_line))
    return vexo_common::Err("out of memory");
  if (!add_header(list, "Content-Type: application/json")) return vexo_common::Err("out of memory");
  auto done = perform("POST", url, body, true, list);
  if (!done.ok()) return done.err();
  return std::move(done.value().answer.body);
}

}  // namespace common
