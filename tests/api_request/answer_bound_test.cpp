// Answers longer than their request may take: a loopback server streams a
// body of 1 GiB (announced by Content-Length, or in chunks) without holding
// it; each request fails with its error as soon as the body passes its bound,
// and this process's peak memory stays near where it started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/api_request.h"
#include "common/blocking_request.h"
#include "config_test_fixture.h"
#include "peak_memory.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config/account_caches.h"

namespace {

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t GiB = 1024 * MiB;

enum class Framing { Length, Chunked };

// Answers every request with 200 and `size` bytes of spaces (valid JSON
// padding), made up as they are sent; counts what it could send.
class StreamingServer {
 public:
  StreamingServer(std::size_t size, Framing framing) : size_(size), framing_(framing) {
    fd_ = testsupport::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t sent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0 && !stop_) {
      const ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return n == 0;
  }
  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return;
      head.append(buf, static_cast<std::size_t>(k));
    }
    // The request's body is small: what came with the head, and the rest.
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    for (std::size_t got = head.size() - head.find("\r\n\r\n") - 4; got < length;) {
      const ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return;
      got += static_cast<std::size_t>(k);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    reply += framing_ == Framing::Length ? "Content-Length: " + std::to_string(size_) + "\r\n\r\n"
                                         : std::string("Transfer-Encoding: chunked\r\n\r\n");
    sent_ = 0;
    if (!send_all(c, reply.data(), reply.size()) || head.starts_with("HEAD ")) return;
    const std::string piece(64 * 1024, ' ');
    char size_line[32];
    const int line = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    while (sent_ < size_) {
      if (framing_ == Framing::Chunked && !send_all(c, size_line, static_cast<std::size_t>(line))) return;
      if (!send_all(c, piece.data(), piece.size())) return;
      sent_ += piece.size();
      if (framing_ == Framing::Chunked && !send_all(c, "\r\n", 2)) return;
    }
    if (framing_ == Framing::Chunked) send_all(c, "0\r\n\r\n", 5);
  }

  std::size_t size_;
  Framing framing_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

template <class T>
vexo_common::Result<T> run(vexo_common::Task<vexo_common::Result<T>> op) {
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(io, std::move(op));
}

class AnswerBound : public cfgtest::ConfigTest {};

}  // namespace

// Each kind of request of the core against a 1 GiB answer, both framings:
// the account's posts (heartbeat, audit), the window's requests for the
// account pages, and one transfer of the record upload's client.
TEST_F(AnswerBound, AGigabyteAnswerFailsEachRequestAndIsNotHeld) {
  struct Request {
    const char* name;
    std::size_t bound;
    std::function<std::string(const StreamingServer&)> send;  // the error, empty on success
  };
  auto error_of = [](auto r) { return r ? std::string() : r.err().text; };
  const Request requests[] = {
      {"heartbeat", common::kApiAnswerLimit,
       [&](const StreamingServer& s) { return error_of(run(common::post_request(s.url("/api/heartbeat"), "{}", ""))); }},
      {"audit post", common::kApiAnswerLimit,
       [&](const StreamingServer& s) {
         return error_of(common::post_request_with_status_sync(s.url("/api/audit/conn"), "{}", ""));
       }},
      {"account page request", vexo_common::config::kAccountTextLimit,
       [&](const StreamingServer& s) {
         return error_of(common::http_request_sync(s.url("/api/ab"), "get", "", "{}",
                                                   vexo_common::config::kAccountTextLimit));
       }},
      {"record upload", common::kApiAnswerLimit,
       [&](const StreamingServer& s) {
         common::HttpAttempt a;
         a.method = "POST";
         a.url = s.url("/api/record?type=part");
         a.body = std::string(1024, 'r');
         a.proxy = common::ProxyChoice{};
         a.tls = vexo_common::tls::TlsType::Plain;
         return common::perform_http(a).error;
       }},
  };
  for (const Framing framing : {Framing::Length, Framing::Chunked}) {
    StreamingServer server(GiB, framing);
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(r.name) + (framing == Framing::Length ? ", Content-Length" : ", chunked"));
      const std::size_t start = testsupport::memory_mib("VmRSS");
      testsupport::reset_peak_memory();
      const std::string error = r.send(server);
      EXPECT_EQ(error, common::answer_too_large(r.bound));
      EXPECT_LT(testsupport::memory_mib("VmHWM") - start, testsupport::with_sanitizer_heap(64));
      // Cut as soon as the bound was passed: an announced length before its
      // body, a chunked one within what the sockets buffer beyond the bound.
      EXPECT_LT(server.sent(), r.bound + 32 * MiB);
      if (framing == Framing::Length) {
        EXPECT_LT(server.sent(), 32 * MiB);
      }
    }
  }
}

// Answers within the bound arrive whole, in either framing, and a HEAD
// request (the TLS probe's) is not judged by the length of the body it does
// not get.
TEST_F(AnswerBound, AnswersWithinTheBoundAndHeadRequestsArrive) {
  for (const Framing framing : {Framing::Length, Framing::Chunked}) {
    SCOPED_TRACE(framing == Framing::Length ? "Content-Length" : "chunked");
    StreamingServer fits(common::kApiAnswerLimit, framing);
    auto body = run(common::post_request(fits.url("/api/heartbeat"), "{}", ""));
    ASSERT_TRUE(body) << body.err().text;
    EXPECT_EQ(*body, std::string(common::kApiAnswerLimit, ' '));

    StreamingServer large(GiB, framing);
    common::HttpAttempt head;
    head.method = "HEAD";
    head.url = large.url("/");
    head.proxy = common::ProxyChoice{};
    head.tls = vexo_common::tls::TlsType::Plain;
    const auto got = common::perform_http(head);
    ASSERT_TRUE(got.response) << got.error;
    EXPECT_EQ(got.response->status, 200);
  }
}
