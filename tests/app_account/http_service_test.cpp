// The UI's HTTP service: the core route against a fake core on a manual
// clock (what reaches the core, the polling, the replies it refuses), the
// direct route against the loopback API server and a silent socket.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "account_fixture.h"
#include "models/common/scheduler.h"
#include "fake_core_api.h"
#include "fake_core.h"
#include "peak_memory.h"
#include "test_api_server.h"
#include "test_support.h"
#include "models/http_service.h"
#include "vexo_common/config/account_caches.h"

namespace {

using namespace std::chrono_literals;
using app::Millis;
using app::http::Headers;
using app::http::HttpMethod;
using app::http::Response;
using app_test::FakeCoreApi;
using Json = nlohmann::json;

// The body is itself JSON text held in a JSON string, so its quotes are escaped once more; read
// back it is {"ok":true}. The status 201 is less common than 200, so a made-up default would show.
const std::string kReply = R"({"status_code":201,"headers":{"X-Seen":"yes"},"body":"{\"ok\":true}"})";

// The service is built from the core and the scheduler and refers to them in its calls, so it must
// stay declared after both: members are built in this order and destroyed in reverse.
struct CoreRoute : ::testing::Test {
  FakeCoreApi core;
  app::ManualScheduler sched;
  std::unique_ptr<app::http::HttpService> http = app::http::makeHttpService(core, sched);

  // The reply is ready before the request goes out, so the first poll finds it and a test finishes
  // without moving the clock. Tests that need waiting replace the status answer themselves.
  void SetUp() override {
    core.answers.mainGetLocalOption = std::string("Y");  // the routing option
    core.answers.mainGetHttpStatus = std::optional<std::string>(kReply);
    core.answers.mainHttpRequest = app::Status();
  }
};

TEST_F(CoreRoute, HandsTheRequestToTheCoreAndReadsItsReply) {
  // The first three fields are what the caller passes, the wire fields what the core must receive.
  // A default bridge::Value stands for no body.
  struct Case {
    HttpMethod method;
    std::optional<Headers> headers;
    std::optional<std::string> body;
    const char* wireMethod;
    bridge::Value wireBody;
    Json wireHeaders;
  };
  // Absent headers and empty headers differ: the first and third cases pass nullopt and get the
  // JSON content type, while the last passes an empty map and an empty object goes out.
  const Case cases[] = {
      // a GET carries no body at all, not an empty one
      {HttpMethod::get, std::nullopt, std::string("ignored"), "get", bridge::Value(),
       {{"Content-Type", "application/json"}}},
      // given headers go as they are: nothing added
      {HttpMethod::post, Headers{{"Authorization", "Bearer t"}}, std::string("{}"), "post", bridge::Value("{}"),
       {{"Authorization", "Bearer t"}}},
      {HttpMethod::put, std::nullopt, std::string("b"), "put", bridge::Value("b"), {{"Content-Type", "application/json"}}},
      {HttpMethod::del, Headers{}, std::nullopt, "delete", bridge::Value(), Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wireMethod);
    // The fake core keeps recording across cases, so without this the check for exactly one
    // request would fail from the second case on.
    core.calls.clear();
    auto t = http->sendRequest("http://api/x", c.method, c.headers, c.body);
    ASSERT_TRUE(t.done());
    ASSERT_TRUE(*t.result()) << t.result()->error();
    // Two steps of unwrapping: the task's result pointer, then the Result, which the assertion
    // above has shown to hold a response.
    const Response& r = **t.result();
    EXPECT_EQ(r.statusCode, 201);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X-Seen", "yes"}}));
    const auto sent = core.callsOf("mainHttpRequest");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0].text(), "http://api/x");
    EXPECT_EQ(sent[0][1].text(), c.wireMethod);
    EXPECT_EQ(sent[0][2], c.wireBody);
    // Compared as parsed JSON, so key order and spacing in the text sent to the core do not
    // matter.
    EXPECT_EQ(Json::parse(sent[0][3].text()), c.wireHeaders);
    // the routing option decided: the core's proxy was never asked
    EXPECT_TRUE(core.callsOf("mainGetProxyStatus").empty());
  }
}

TEST_F(CoreRoute, AProxyInTheCoreChoosesTheCoreRouteWhenTheOptionIsOff) {
  // An empty option does not choose the core route, so the decision falls to the proxy question,
  // which must then be asked once.
  core.answers.mainGetLocalOption = std::string("");
  core.answers.mainGetProxyStatus = true;
  auto t = app::http::get(*http, "http://api/y");
  ASSERT_TRUE(t.done());
  ASSERT_TRUE(*t.result());
  EXPECT_EQ(core.callsOf("mainGetProxyStatus").size(), 1u);
  EXPECT_EQ(core.callsOf("mainHttpRequest").size(), 1u);
}

TEST_F(CoreRoute, PollsEveryHundredMillisecondsUntilTheCoreAnswers) {
  // A single space is the core's sign that the request is still running; it is neither a failure
  // nor a reply to parse.
  core.answers.mainGetHttpStatus = std::optional<std::string>(" ");
  auto t = app::http::get(*http, "http://api/slow");
  // The first poll happens inside the call, before the clock moves.
  EXPECT_EQ(core.callsOf("mainGetHttpStatus").size(), 1u);
  // The two steps pin the interval from both sides: nothing new at 99 ms, the second poll at
  // exactly 100 ms.
  sched.advance(Millis(99));
  EXPECT_EQ(core.callsOf("mainGetHttpStatus").size(), 1u);
  sched.advance(Millis(1));
  EXPECT_EQ(core.callsOf("mainGetHttpStatus").size(), 2u);
  // Ten more intervals on top of two polls: 2 + 1000 / 100 = 12. The task must still be open after
  // that.
  sched.advance(Millis(1000));
  EXPECT_EQ(core.callsOf("mainGetHttpStatus").size(), 12u) << "no limit on the polls";
  EXPECT_FALSE(t.done());
  core.answers.mainGetHttpStatus = std::optional<std::string>(kReply);
  sched.advance(Millis(100));
  ASSERT_TRUE(t.done());
  EXPECT_EQ((*t.result())->statusCode, 201);
  for (const auto& a : core.callsOf("mainGetHttpStatus")) EXPECT_EQ(a[0].text(), "http://api/slow");
}

TEST_F(CoreRoute, FailuresReachTheCallerAsErrors) {
  struct Case {
    std::optional<std::string> status;
    std::string error;
  };
  // The status is a number in quotes here and is not converted; in the next text a header value is
  // a number, which is refused just the same.
  const std::string asText = R"({"status_code":"200","headers":{},"body":""})";
  const std::string numberHeader = R"({"status_code":200,"headers":{"n":1},"body":""})";
  // A null status means the core has no reply to give and yields a fixed text. The other cases are
  // replies that cannot be read, and the error carries the whole raw reply after its first line.
  // The last one lacks the body field.
  const Case cases[] = {
      {std::nullopt, "The HTTP request failed"},
      {asText, "Failed to parse response.\n" + asText},
      {numberHeader, "Failed to parse response.\n" + numberHeader},
      {std::string("not json"), "Failed to parse response.\nnot json"},
      {std::string(R"({"status_code":200,"headers":{}})"), "Failed to parse response.\n" R"({"status_code":200,"headers":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    core.answers.mainGetHttpStatus = c.status;
    auto t = app::http::get(*http, "http://api/z");
    ASSERT_TRUE(t.done());
    ASSERT_FALSE(*t.result());
    EXPECT_EQ(t.result()->error(), c.error);
  }
  // A server the core could not reach, or that did not answer in time, is
  // named as the direct route names it; another kind is only its text.
  struct Kind {
    std::string status;
    vexo_common::ErrorKind kind;
    std::string error;
  };
  // The kind comes from failed_kind while the message is the error field unchanged, without the
  // parse failure prefix used above.
  for (const Kind& k : {Kind{R"({"error":"Timeout was reached","failed_kind":"timeout"})", vexo_common::ErrorKind::Timeout,
                             "Timeout was reached"},
                        Kind{R"({"error":"Connection refused","failed_kind":"unreachable"})",
                             vexo_common::ErrorKind::ConnectionRefused, "Connection refused"},
                        Kind{R"({"error":"odd","failed_kind":"other"})", vexo_common::ErrorKind::Other, "odd"}}) {
    SCOPED_TRACE(k.status);
    core.answers.mainGetHttpStatus = k.status;
    auto t = app::http::get(*http, "http://api/z");
    ASSERT_TRUE(t.done());
    ASSERT_FALSE(*t.result());
    EXPECT_EQ(t.result()->err().kind, k.kind);
    EXPECT_EQ(t.result()->error(), k.error);
  }
  // Now the hand-over itself fails. The status answer is still the one with the text "odd" from
  // the loop, so getting "bridge down" shows that the error comes from the send and not from a
  // poll.
  core.answers.mainHttpRequest = app::Status(app::Err("bridge down"));
  auto t = app::http::get(*http, "http://api/z");
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result()->error(), "bridge down");
}

TEST_F(CoreRoute, RequestsToOneUrlTakeTurnsOthersDoNot) {
  core.answers.mainGetHttpStatus = std::optional<std::string>(" ");
  // Polls name a request by its URL, so two open ones with the same URL would ask the same
  // question. The second put is therefore held back, while the one to another URL goes out at
  // once.
  auto first = app::http::put(*http, "http://api/ab", std::string("1"), std::nullopt);
  auto second = app::http::put(*http, "http://api/ab", std::string("2"), std::nullopt);
  auto other = app::http::put(*http, "http://api/other", std::string("3"), std::nullopt);
  // Lists the bodies in the order they reached the core; argument 2 is the body. It reads the
  // record afresh at each call, so it can be compared before and after the clock moves.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& a : core.callsOf("mainHttpRequest")) out.push_back(a[2].text());
    return out;
  };
  EXPECT_EQ(bodies(), (std::vector<std::string>{"1", "3"})) << "the second waits for the first's reply";
  core.answers.mainGetHttpStatus = std::optional<std::string>(kReply);
  // One step finishes all three: the polls of the first and the other find the reply, the first's
  // end releases the second, and the second's own immediate poll finds the reply too. Hence the
  // order 1, 3, 2.
  sched.advance(Millis(100));
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(other.done());
  EXPECT_EQ(bodies(), (std::vector<std::string>{"1", "3", "2"}));
  ASSERT_TRUE(second.done());
  EXPECT_TRUE(*second.result());
  // a failed turn lets the next one go too
  core.answers.mainGetHttpStatus = std::optional<std::string>(" ");
  auto a = app::http::get(*http, "http://api/f");
  auto b = app::http::get(*http, "http://api/f");
  // The call to the core succeeds but holds no text, which is the failed request. Request a fails
  // at its next poll; b is then sent and fails at its first poll, so b being done proves that the
  // turn was passed on.
  core.answers.mainGetHttpStatus = app::Result<std::optional<std::string>>(std::nullopt);
  sched.advance(Millis(100));
  ASSERT_TRUE(a.done());
  ASSERT_TRUE(b.done());
  EXPECT_EQ(b.result()->error(), "The HTTP request failed");
}

TEST(HttpHelpers, HeadersTextsAndDecoding) {
  app::ManualScheduler sched;
  app::testing::FakeCore calls(sched);
  calls.localOptions["access_token"] = "tok";
  EXPECT_EQ(app::http::getHttpHeaders(calls), (Headers{{"Authorization", "Bearer tok"}}));
  // Without a token the header is still present, with nothing after the space.
  calls.localOptions.erase("access_token");
  EXPECT_EQ(app::http::getHttpHeaders(calls), (Headers{{"Authorization", "Bearer "}}));

  EXPECT_EQ((app::http::RequestException{401, "Invalid token"}.text()),
            "RequestException, statusCode: 401, error: Invalid token");

  Response r;
  // Valid UTF-8 must come through byte for byte.
  r.body = "caf\xc3\xa9";
  EXPECT_EQ(app::http::decode_http_response(r), "caf\xc3\xa9");
  // The literal is split because \xff followed by b would be read as one longer hex escape. The
  // explicit length of 6 keeps what follows the zero byte.
  r.body = std::string("a\xff" "b\0c\xc3", 6);
  // Both the stray 0xff and the cut-off 0xc3 at the end become U+FFFD, three bytes each, and the
  // zero byte stays: 1 + 3 + 1 + 1 + 1 + 3 = 10.
  EXPECT_EQ(app::http::decode_http_response(r), std::string("a\xEF\xBF\xBD" "b\0c\xEF\xBF\xBD", 10));
}

// ---- the direct route --------------------------------------------------------------

using account_test::runUntil;

// Compresses the text in one go into a complete gzip stream, for the replies the server sends with
// Content-Encoding: gzip.
std::string gzip(const std::string& text) {
  // Zeroed fields make zlib use its own allocator; deflateInit2 reads them, so they must be set
  // before it.
  z_stream z{};
  // Window bits of 15 give the largest window, and the added 16 asks for a gzip header and trailer
  // in place of the zlib ones.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH needs room for the whole output. compressBound covers the
  // data, and the extra 32 bytes leave room for the larger gzip wrapping.
  std::string out(compressBound(text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its estimated size to the bytes written; leftover zeros would otherwise
  // be sent after the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// No routing option, no proxy.
struct DirectCore : FakeCoreApi {
  // Both questions that could choose the core route get a no, so the service makes the request
  // itself.
  DirectCore() {
    answers.mainGetLocalOption = std::string();
    answers.mainGetProxyStatus = false;
  }
};

struct DirectRoute : ::testing::Test {
  DirectCore core;
  testsupport::TestApiServer api;
  std::unique_ptr<app::http::HttpService> http = app::http::makeHttpService(core, app::glib_scheduler());

  // Waits for the answer; a copy, as the task is often a temporary.
  app::Result<Response> finished(const app::Task<Response>& t) {
    // Replies arrive through the real GLib scheduler, so the main loop has to run while waiting.
    // If it gives up, the test gets an error instead of reading a result that is not there.
    if (!runUntil([&] { return t.done(); })) return app::Err("no answer");
    return *t.result();
  }
};

TEST_F(DirectRoute, SendsEachMethodWithItsBodyAndHeaders) {
  ASSERT_EQ(api.error(), "");
  api.handle("POST", "/api/echo", [](const auto& req) {
    return testsupport::TestApiServer::Reply{202, req.body, {{"X-Name", "Kept"}}};
  });
  // Mind the argument order: post takes the headers before the body, while put and del below take
  // the body first.
  const auto r = finished(app::http::post(*http, api.url("/api/echo"), std::nullopt, std::string(R"({"a":1})")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->statusCode, 202);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->headers.at("X-Name"), "Kept") << "names as the server sent them";
  auto posted = api.requests("POST", "/api/echo");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].headers["content-type"], "application/json");

  api.set("PUT", "/api/p", {200, "p"});
  api.set("DELETE", "/api/d", {200, "d"});
  api.set("GET", "/api/g", {404, "nope"});
  EXPECT_EQ(finished(app::http::put(*http, api.url("/api/p"), std::string("pb"), Headers{{"Authorization", "Bearer x"}}))->body, "p");
  EXPECT_EQ(finished(app::http::del(*http, api.url("/api/d"), std::string("db"), std::nullopt))->body, "d");
  const auto missing = finished(app::http::get(*http, api.url("/api/g"), Headers{{"Authorization", "Bearer x"}}));
  ASSERT_TRUE(missing) << "an error status is a response";
  EXPECT_EQ(missing->statusCode, 404);
  EXPECT_EQ(api.requests("PUT", "/api/p")[0].body, "pb");
  EXPECT_EQ(api.requests("PUT", "/api/p")[0].headers["authorization"], "Bearer x");
  EXPECT_EQ(api.requests("DELETE", "/api/d")[0].body, "db");
  EXPECT_EQ(api.requests("GET", "/api/g")[0].headers.count("content-type"), 0u) << "nothing added to given headers";
}

TEST_F(DirectRoute, AGzipBodyArrivesDecoded) {
  // The server answers 406 unless the request offers gzip, so a 200 with readable text shows both
  // that gzip was offered and that the body was decoded.
  api.handle("GET", "/api/ab", [](const auto& req) {
    const auto it = req.headers.find("accept-encoding");
    if (it == req.headers.end() || it->second.find("gzip") == std::string::npos) return testsupport::TestApiServer::Reply{406, ""};
    return testsupport::TestApiServer::Reply{200, gzip(R"({"data":"books"})"), {{"Content-Encoding", "gzip"}}};
  });
  const auto r = finished(app::http::get(*http, api.url("/api/ab")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->body, R"({"data":"books"})");
}

// A reply that decodes past the largest answer the account pages get (a
// small gzip body of spaces) fails once the limit is passed, and what was
// read of it costs no more than the limit.
TEST_F(DirectRoute, AReplyPastTheLimitFailsAndCostsNoMoreThanIt) {
  constexpr std::size_t MiB = 1024 * 1024;
  const std::size_t limit = vexo_common::config::kAccountTextLimit;
  // One MiB more than the limit once decoded, but small on the wire, so a check of the received
  // size alone would not stop it. It is built before the memory is measured, to keep its cost out
  // of the figure.
  const std::string bomb = gzip(std::string(limit + MiB, ' '));
  api.handle("GET", "/api/ab", [&](const auto&) {
    return testsupport::TestApiServer::Reply{200, bomb, {{"Content-Encoding", "gzip"}}};
  });
  // VmRSS is the memory in use now and VmHWM the highest so far. With the peak reset after this
  // reading, their difference at the end is what the request added.
  const std::size_t start = testsupport::memory_mib("VmRSS");
  testsupport::reset_peak_memory();
  const auto r = finished(app::http::get(*http, api.url("/api/ab")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The HTTP reply is too large");
  // Whole MiB, worked from left to right: a limit of 8 MiB would allow 8 * 3 / 2 = 12, half as
  // much again for buffers, before the allowance for sanitizers.
  EXPECT_LT(testsupport::memory_mib("VmHWM") - start, testsupport::with_sanitizer_heap(limit / MiB * 3 / 2));
}

TEST_F(DirectRoute, AConnectionClosedWithoutAnAnswerFails) {
  const std::string url = api.url("/x");
  // The final true makes the server drop the connection, so the 200 beside it never becomes a
  // response. Unlike the 404 above, this has to be an error.
  api.set("GET", "/x", {200, "", {}, true});
  const auto r = finished(app::http::get(*http, url));
  EXPECT_FALSE(r);
}

TEST(DirectRouteTimeout, ASilentServerTimesOutAndTheClientIsClosed) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once the socket listens, the kernel completes the client's connection even if the thread has
  // not reached accept yet, so the two need no further ordering.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the system picked a free one at bind; this reads it back for the
  // URL.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> closedByClient{false};
  std::thread server([&] {
    const int conn = accept(listener, nullptr, nullptr);
    char buf[4096];
    // recv returns 0 when the client closes its end, so the loop ends through the client's own
    // action.
    while (recv(conn, buf, sizeof buf, 0) > 0) {
    }  // never answers; reads until the client goes
    closedByClient = true;
    close(conn);
  });
  DirectCore core;
  // A short limit keeps the test quick; the silent server would otherwise hold it for the
  // service's usual time.
  auto http = app::http::makeHttpService(core, app::glib_scheduler(), {.directTimeout = 300ms});
  auto t = app::http::get(*http, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/currentUser");
  ASSERT_TRUE(runUntil([&] { return t.done(); }));
  ASSERT_FALSE(*t.result());
  EXPECT_NE(t.result()->error().find("Timeout"), std::string::npos) << t.result()->error();
  // Of its kind, for the windows to say in words.
  EXPECT_TRUE(t.result()->is(vexo_common::ErrorKind::Timeout));
  // The thread ends once the client's connection is closed, so this also waits for that. The flag
  // is read after it, and the listener is closed when the thread no longer uses it.
  server.join();
  EXPECT_TRUE(closedByClient);
  close(listener);
}

// The avatars' fetcher: "https://" only, redirects included; an error
// status or a reply over the limit fails.
TEST(DirectFetcher, FetchesHttpsOnlyWithinItsLimit) {
  testsupport::TestApiServer https(testsupport::TestApiServer::Scheme::Https);
  testsupport::TestApiServer plain;
  ASSERT_EQ(https.error(), "");
  // Makes the test server's own certificate acceptable to the TLS client through OpenSSL's
  // environment variable. It is set before the fetcher is made and stays in force for the whole
  // test.
  testsupport::ScopedEnv trust("SSL_CERT_FILE", https.cert_file());
  // Exactly 10 bytes, equal to maxBytes below, so the limit itself is allowed; the next file has
  // 11 and must fail.
  https.set("GET", "/a.png", {200, "0123456789"});
  https.set("GET", "/big.png", {200, std::string(11, 'x')});
  https.set("GET", "/gone.png", {404, "no"});
  https.set("GET", "/moved.png", {302, "", {{"Location", https.url("/a.png")}}});
  // The target exists on the plain server with the same content, so a failure here is due to the
  // scheme and not to a missing file.
  https.set("GET", "/down.png", {302, "", {{"Location", plain.url("/a.png")}}});
  plain.set("GET", "/a.png", {200, "0123456789"});
  auto fetcher = app::http::makeDirectFetcher({.maxBytes = 10});
  auto fetch = [&](const std::string& url) -> app::Result<std::string> {
    auto t = fetcher->fetch(url);
    if (!runUntil([&] { return t.done(); })) return app::Err("no answer");
    return *t.result();
  };
  // A failed fetch turns into an empty string, which cannot equal the expected content.
  EXPECT_EQ(fetch(https.url("/a.png")).value_or(""), "0123456789");
  EXPECT_EQ(fetch(https.url("/moved.png")).value_or(""), "0123456789") << "an https redirect is followed";
  struct Case {
    std::string url;
    const char* why;
  };
  const Case refused[] = {{https.url("/big.png"), "one byte over the limit"},
                          {https.url("/gone.png"), "an error status"},
                          {https.url("/down.png"), "a redirect to plain http"},
                          {plain.url("/a.png"), "plain http"}};
  for (const auto& c : refused) EXPECT_FALSE(fetch(c.url)) << c.why;
  // Checked after both attempts that lead to the plain server: they must be refused before a
  // request goes out, not after the reply has come.
  EXPECT_TRUE(plain.requests("GET", "/a.png").empty()) << "nothing was asked over plain http";
}

}  // namespace
