// The main window's HTTP requests through the exports, against a small HTTP
// server on loopback in this process: the request as the server received it,
// the answer as the window polls it, and the helper's errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include <zlib.h>

#include "bridge_client.h"
#include "http_test_server.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using nlohmann::json;

// Answers each request with the status named by its path ("/201/..." gives
// 201) and the body "answer of " and its method.
class HttpServer : public testsupport::HttpTestServer {
 public:
  HttpServer()
      : HttpTestServer([](const Request& r) {
          return Reply{std::stoi(r.path.substr(1, 3)), "answer of " + r.method,
                       {{"Content-Type", "text/plain"}, {"X-Reply", "r-" + r.path}}};
        }) {}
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
    std::string url, method, header, error;  // error "" means the failure of no connection
  };
  for (const Row& r : {Row{server.url("/200/a"), "patch", "{}", "The HTTP request method is not supported!"},
                       Row{server.url("/200/b"), "", "{}", "The HTTP request method is not supported!"},
                       Row{server.url("/200/c"), "get", "not json", "HTTP header information parsing failed!"},
                       Row{server.url("/200/d"), "get", "[1,2]", "HTTP header information parsing failed!"},
                       Row{server.url("/200/e"), "get", R"({"X-Number":5})", "HTTP header information parsing failed!"},
                       Row{refused, "get", "{}", ""}}) {
    const std::string text = request(r.url, r.method, "", r.header);
    if (r.error.empty()) {
      // No connection: the library's text, with the kind the window says in
      // words.
      const json failed = json::parse(text, nullptr, false);
      ASSERT_TRUE(failed.is_object()) << text;
      EXPECT_EQ(failed.value("failed_kind", ""), "unreachable") << text;
      EXPECT_FALSE(failed.value("error", "").empty()) << text;
    } else {
      EXPECT_EQ(text, r.error) << r.url << " " << r.method << " " << r.header;
    }
    EXPECT_FALSE(server.received(r.url.substr(r.url.find('/', 8))).has_value()) << "sent anyway: " << r.url;
  }
}

// The legacy address book answers compressed when asked: the core asks for
// every encoding it can read, so the window polls the text itself.
TEST(MainHttpExports, AGzipAnswerIsPolledAsItsText) {
  const std::string text = R"({"data":"{\"peers\":[]}"})";
  testsupport::HttpTestServer server([&](const testsupport::HttpTestServer::Request& r) {
    const auto it = r.headers.find("accept-encoding");
    if (it == r.headers.end() || it->second.find("gzip") == std::string::npos) {
      return testsupport::HttpTestServer::Reply{406, "gzip not accepted", {}};
    }
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return testsupport::HttpTestServer::Reply{200, out, {{"Content-Encoding", "gzip"}}};
  });
  const json reply = json::parse(request(server.url("/api/ab"), "get", "", "{}"), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["status_code"], 200);
  EXPECT_EQ(reply["body"], text);
}

}  // namespace
