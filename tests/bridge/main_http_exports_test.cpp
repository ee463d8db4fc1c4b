// The main window's HTTP requests through the exports, against a small HTTP
// server on loopback in this process: the request as the server received it,
// the answer as the window polls it, and the helper's errors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using nlohmann::json;

// Answers each request with the status named by its path ("/201/..." gives
// 201) and the body "answer of " and its method, and keeps what it received.
class HttpServer {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::optional<Request> received(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = requests_.find(path);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    const std::string head = in.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    const std::string status = r.path.substr(1, 3);
    const std::string body = "answer of " + r.method;
    const std::string out = "HTTP/1.1 " + status + " Whatever\r\nContent-Type: text/plain\r\nX-Reply: r-" + r.path +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    {
      std::lock_guard lock(mu_);
      requests_[r.path] = r;
    }
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Request> requests_;
};

Value ok_value(const Value& message) {
  EXPECT_TRUE(message.is<Value::List>() && message.list().size() == 2 && message.list()[0] == Value(int32_t{0}))
      << bridge::describe(message);
  return message.is<Value::List>() && message.list().size() == 2 ? message.list()[1] : Value();
}

// Starts the request and polls its entry as the window does until it is no
// longer " ".
std::string request(const std::string& url, const std::string& method, const std::string& body,
                    const std::string& header) {
  auto& core = BridgeClient::get();
  EXPECT_TRUE(ok_value(core.await("wire_main_http_request", core.text(url), core.text(method), core.text(body),
                                  core.text(header)))
                  .is_null());
  Value entry;
  EXPECT_TRUE(testsupport::wait_until([&] {
    entry = ok_value(core.await("wire_main_get_http_status", core.text(url)));
    return !(entry == Value(std::string(" ")));
  })) << url;
  return entry.is<std::string>() ? entry.text() : "<not text: " + bridge::describe(entry) + ">";
}

TEST(MainHttpExports, RequestsReachTheServerAndTheirAnswersArePolled) {
  HttpServer server;
  auto& core = BridgeClient::get();
  EXPECT_TRUE(ok_value(core.await("wire_main_get_http_status", core.text(server.url("/never")))).is_null());

  struct Row {
    const char* path;
    const char* method;  // as the window passes it
    const char* sent;    // as the server must see it
    const char* body;
  };
  for (const Row& r : {Row{"/201/post", "post", "POST", R"({"k":"v"})"}, Row{"/200/get", "GET", "GET", ""},
                       Row{"/200/put", "Put", "PUT", "put body"}, Row{"/204/delete", "DELETE", "DELETE", ""},
                       // A server error is a completed request like any other.
                       Row{"/500/get", "get", "GET", ""}}) {
    const std::string url = server.url(r.path);
    const std::string text = request(url, r.method, r.body, R"({"X-Test":"one","Authorization":"Bearer t"})");
    const json answer = json::parse(text);
    EXPECT_EQ(answer.at("status_code"), std::stoi(std::string(r.path).substr(1, 3))) << r.path;
    EXPECT_EQ(answer.at("headers").at("x-reply"), std::string("r-") + r.path) << answer;
    EXPECT_EQ(answer.at("body"), r.path == std::string("/204/delete") ? "" : std::string("answer of ") + r.sent);
    auto got = server.received(r.path);
    ASSERT_TRUE(got) << r.path;
    EXPECT_EQ(got->method, r.sent);
    EXPECT_EQ(got->body, r.body);
    EXPECT_EQ(got->headers["x-test"], "one");
    EXPECT_EQ(got->headers["authorization"], "Bearer t");
    // The finished entry stays as it is for later polls.
    EXPECT_EQ(ok_value(core.await("wire_main_get_http_status", core.text(url))), Value(text))
        << "the entry changed";
  }
}

TEST(MainHttpExports, FailuresLeaveTheirTextNeverARunningMark) {
  HttpServer server;
  // A port nobody listens on: bind one and close it again.
  std::string refused;
  {
    HttpServer gone;
    refused = gone.url("/200/refused");
  }
  struct Row {
    std::string url, method, header, error;  // error "" means any non-empty text
  };
  for (const Row& r : {Row{server.url("/200/a"), "patch", "{}", "The HTTP request method is not supported!"},
                       Row{server.url("/200/b"), "", "{}", "The HTTP request method is not supported!"},
                       Row{server.url("/200/c"), "get", "not json", "HTTP header information parsing failed!"},
                       Row{server.url("/200/d"), "get", "[1,2]", "HTTP header information parsing failed!"},
                       Row{server.url("/200/e"), "get", R"({"X-Number":5})", "HTTP header information parsing failed!"},
                       Row{refused, "get", "{}", ""}}) {
    const std::string text = request(r.url, r.method, "", r.header);
    if (r.error.empty()) {
      EXPECT_FALSE(text.empty() || text == " ") << r.url;
      EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded()) << text;
    } else {
      EXPECT_EQ(text, r.error) << r.url << " " << r.method << " " << r.header;
    }
    EXPECT_FALSE(server.received(r.url.substr(r.url.find('/', 8))).has_value()) << "sent anyway: " << r.url;
  }
}

}  // namespace
