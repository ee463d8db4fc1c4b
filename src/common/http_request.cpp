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

}  // namespace

vexo_common::Result<std::string> http_request_sync(const std::string& url, const std::string& method,
                                                   const std::string& body, const std::string& header) {
  std::string verb = method;
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE")
    return vexo_common::Err("The HTTP request method is not supported!");

  const auto headers = nlohmann::json::parse(header, nullptr, false);
  if (headers.is_discarded() || !headers.is_object()) return vexo_common::Err("HTTP header information parsing failed!");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return vexo_common::Err("HTTP header information parsing failed!");
    curl_slist* grown = curl_slist_append(list.get(), (name + ": " + value.get<std::string>()).c_str());
    if (!grown) return vexo_common::Err("out of memory");
    (void)list.release();
    list.reset(grown);
  }

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return vexo_common::Err("Failed to create an HTTP client");
  CURL* c = curl.get();
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Web requests only: neither the address nor a redirect may reach local
  // files or other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (!body.empty() || verb == "POST" || verb == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  // The method stays as asked even with a body and after a redirect.
  if (verb != "GET" || !body.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text += std::string(": ") + error;
    return vexo_common::Err(text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  nlohmann::ordered_json out;
  out["status_code"] = status;
  out["headers"] = std::move(answer.headers);
  out["body"] = std::move(answer.body);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace common
