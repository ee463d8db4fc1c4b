#include "ipc/drm/connection.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "ipc/channel.h"
#include "ipc/ipc_auth.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/log.h"

namespace ipc::drm {

namespace asio = boost::asio;
using namespace vexo_common::async_util::operators;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using std::chrono::milliseconds;

std::uint8_t encode_frame_ack(std::uint8_t rate) {
  if (rate == 0) return 0x01;
  return static_cast<std::uint8_t>(0x80 | std::min<std::uint8_t>(rate, 120));
}

std::optional<std::uint8_t> ack_rate(std::uint8_t byte) {
  const std::uint8_t r = byte & 0x7F;
  if ((byte & 0x80) && r >= 1 && r <= 120) return r;
  return std::nullopt;
}

ssize_t send_with_fd(int socket, std::span<const std::uint8_t> first, std::span<const std::uint8_t> then, int pass_fd) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                  {const_cast<std::uint8_t*>(then.data()), then.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = then.empty() ? 1 : 2;
  if (pass_fd >= 0) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
  }
  return ::sendmsg(socket, &mh, MSG_NOSIGNAL);
}

namespace {

Err os_err(const char* what, int e) {
  return Err(ErrorKind::Other, std::string(what) + ": " + std::strerror(e), e);
}

// A message read as `next` gives it.
Result<std::optional<Message>> as_next(Result<Message> msg) {
  if (!msg) return msg.err();
  return std::optional<Message>(std::move(*msg));
}

}  // namespace

// The read wait that the connection's deadline timer ends, shared with the
// timer's handler, which may run after the connection is gone.
struct ReadDeadline {
  asio::posix::stream_descriptor* sd = nullptr;  // null once the connection is gone
  std::uint64_t wait = 0;                        // which wait the armed timer ends
  bool expired = false;
};

struct DrmIpcConnection::Impl {
  Impl(const asio::any_io_executor& ex, int fd, std::shared_ptr<vexo_common::Clock> c)
      : sd(ex, fd), clock(std::move(c)), deadline_timer(ex), deadline(std::make_shared<ReadDeadline>()) {
    deadline->sd = &sd;
  }
  ~Impl() { deadline->sd = nullptr; }

  asio::posix::stream_descriptor sd;
  std::shared_ptr<vexo_common::Clock> clock;
  asio::steady_timer deadline_timer;
  std::shared_ptr<ReadDeadline> deadline;
  std::vector<std::uint8_t> read_buf;
  std::string write_json;
  bool frame_started = false;
  vexo_common::UniqueFd header_fd;  // came with the header of the frame being read

  int fd() { return sd.native_handle(); }

  // The length of the next message when it is already wholly in the socket
  // (and within the cap): it is then read in one call, without a select
  // against a timer, which costs more than reading a small frame.
  // A small frame is seen whole by the peek itself; a longer one (or one
  // whose peek stopped at a descriptor) is measured against the queue.
  std::optional<std::uint32_t> whole_frame_buffered() {
    std::uint8_t h[1024];
    const ssize_t n = ::recv(fd(), h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
    if (n < 4) return std::nullopt;
    const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    if (len > kMaxMessage) return std::nullopt;
    if (std::uint64_t(n) >= 4 + std::uint64_t{len}) return len;
    int queued = 0;
    if (::ioctl(fd(), FIONREAD, &queued) == 0 && std::uint64_t(queued) >= 4 + std::uint64_t{len}) return len;
    return std::nullopt;
  }

  Task<boost::system::error_code> wait(asio::posix::descriptor_base::wait_type w) {
    auto [ec] = co_await sd.async_wait(w, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Waits until the socket is readable (true) or the clock reads `until`
  // (false). On a clock that only moves by itself the connection's one timer
  // ends the wait by cancelling it: a select of two tasks costs several
  // times the wait itself, once per frame of a stream of small frames.
  Task<Result<bool>> readable_until(vexo_common::Instant until) {
    if (clock->can_jump()) {
      auto w = co_await (wait(asio::posix::descriptor_base::wait_read) || vexo_common::sleep_until(clock, until));
      if (w.index() == 1) co_return false;
      if (auto ec = std::get<0>(w)) co_return Err(ErrorKind::Other, "drm: " + ec.message());
      co_return true;
    }
    const std::uint64_t this_wait = ++deadline->wait;
    deadline->expired = false;
    deadline_timer.expires_after(clock->real_wait(vexo_common::ms_until(*clock, until)));
    deadline_timer.async_wait([d = deadline, this_wait](const boost::system::error_code& ec) {
      if (ec || !d->sd || d->wait != this_wait) return;
      d->expired = true;
      d->sd->cancel();
    });
    const auto ec = co_await wait(asio::posix::descriptor_base::wait_read);
    ++deadline->wait;  // an expiry already on its way ends no later wait
    deadline_timer.cancel();
    if (deadline->expired) co_return false;
    if (ec) co_return Err(ErrorKind::Other, "drm: " + ec.message());
    co_return true;
  }

  // Fills `buf`; with `accept_fd` the first descriptor that arrives is kept
  // in header_fd and every other one is closed.
  Task<Status> read_exact(std::span<std::uint8_t> buf, bool accept_fd) {
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n;
      if (accept_fd && !header_fd) {
        iovec iov{buf.data() + got, buf.size() - got};
        alignas(cmsghdr) char control[64];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        n = ::recvmsg(fd(), &mh, MSG_CMSG_CLOEXEC);
        if (n >= 0) {
          std::vector<int> delivered;
          for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
              int v;
              std::memcpy(&v, CMSG_DATA(c) + i * sizeof(int), sizeof v);
              delivered.push_back(v);
            }
          }
          bool kept = false;
          for (int v : delivered) {
            if (v >= 0 && !kept && !header_fd) {
              header_fd.reset(v);
              kept = true;
            } else if (v >= 0) {
              ::close(v);
            }
          }
          if (mh.msg_flags & MSG_CTRUNC) {
            header_fd.reset();
            co_return Err(ErrorKind::InvalidData, "drm: truncated SCM_RIGHTS control message (MSG_CTRUNC)");
          }
        }
      } else {
        n = ::read(fd(), buf.data() + got, buf.size() - got);
      }
      if (n == 0) {
        header_fd.reset();
        co_return Err(ErrorKind::Closed, "drm: socket closed by peer");
      }
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (auto ec = co_await wait(asio::posix::descriptor_base::wait_read)) {
            header_fd.reset();
            co_return Err(ErrorKind::Other, "drm: " + ec.message());
          }
          continue;
        }
        header_fd.reset();
        co_return os_err("drm: socket read failed", e);
      }
      frame_started = true;
      got += static_cast<std::size_t>(n);
    }
    co_return Ok();
  }

  Task<Result<std::uint32_t>> read_header(bool accept_fd) {
    std::uint8_t h[4];
    if (auto s = co_await read_exact(h, accept_fd); !s) co_return s.err();
    co_return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  }

  Task<Result<std::span<const std::uint8_t>>> read_body(std::uint32_t len) {
    if (read_buf.size() < len) read_buf.resize(len);
    if (auto s = co_await read_exact(std::span(read_buf.data(), len), false); !s) co_return s.err();
    co_return std::span<const std::uint8_t>(read_buf.data(), len);
  }

  Task<Result<Message>> read_message() {
    auto len = co_await read_header(true);
    if (!len) co_return len.err();
    if (*len > kMaxMessage) {
      header_fd.reset();
      co_return Err(ErrorKind::InvalidData, fmt::format("drm: message length {} exceeds cap {}", *len, kMaxMessage));
    }
    auto body = co_await read_body(*len);
    if (!body) {
      header_fd.reset();
      co_return body.err();
    }
    co_return decode(*body);
  }

  // A message of `len` bytes already in the socket: header, descriptor and
  // body in one read where the socket gives them together.
  Task<Result<Message>> read_buffered_message(std::uint32_t len) {
    if (read_buf.size() < 4 + std::size_t{len}) read_buf.resize(4 + std::size_t{len});
    if (auto s = co_await read_exact(std::span(read_buf.data(), 4 + std::size_t{len}), true); !s) co_return s.err();
    co_return decode(std::span<const std::uint8_t>(read_buf.data() + 4, len));
  }

  Result<Message> decode(std::span<const std::uint8_t> body) {
    auto data = Data::deserialize(body);
    if (!data) {
      header_fd.reset();
      return Err(ErrorKind::InvalidData, data.error());
    }
    return Message{std::move(*data), std::move(header_fd)};
  }

  Task<Result<std::span<const std::uint8_t>>> read_raw() {
    auto len = co_await read_header(true);
    if (header_fd) {
      header_fd.reset();
      NV_WARN(LOG_TARGET, "drm: unexpected fd on a raw-body frame; dropping");
    }
    if (!len) co_return len.err();
    if (*len > kMaxRawBody)
      co_return Err(ErrorKind::InvalidData, fmt::format("drm: raw body length {} exceeds cap {}", *len, kMaxRawBody));
    co_return co_await read_body(*len);
  }

  // Writes all of `bytes` within 5 s, `pass_fd` attached to the first bytes.
  // While some of `bytes` is unwritten each sendmsg offers `then` (the
  // frame's body) as well, so that a frame the socket has room for goes out
  // in one call; gives how many bytes of `then` went out that way.
  Task<Result<std::size_t>> write_all(std::span<const std::uint8_t> bytes, int pass_fd,
                                      std::span<const std::uint8_t> then = {}) {
    const auto deadline = clock->now() + milliseconds(kWriteTimeoutMs);
    std::size_t pos = 0;
    std::size_t then_written = 0;
    bool fd_sent = pass_fd < 0;
    // One sendmsg of what is left; false once it would block.
    const auto write_some = [&]() -> Result<bool> {
      for (;;) {
        const ssize_t n = send_with_fd(fd(), bytes.subspan(pos), then, fd_sent ? -1 : pass_fd);
        if (n > 0) {
          const std::size_t rest = bytes.size() - pos;
          pos += std::min<std::size_t>(std::size_t(n), rest);
          if (std::size_t(n) > rest) then_written = std::size_t(n) - rest;
          fd_sent = true;
          return true;
        }
        if (n == 0) return Err(ErrorKind::Closed, "drm: socket write returned 0 (peer closed)");
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return os_err("drm: socket write failed", e);
        return false;
      }
    };
    // What the socket takes at once goes out without a timer; the rest is
    // written under one deadline for all its waits, not a timer per wait.
    while (pos < bytes.size()) {
      auto wrote = write_some();
      if (!wrote) co_return wrote.err();
      if (!*wrote) break;
    }
    if (pos == bytes.size()) co_return then_written;
    std::optional<Err> failed;
    const auto write_rest = [&]() -> Task<void> {
      while (pos < bytes.size()) {
        if (co_await wait(asio::posix::descriptor_base::wait_write)) {
          auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
        auto wrote = write_some();
        if (!wrote) {
          failed = wrote.err();
          co_return;
        }
      }
    };
    auto w = co_await (write_rest() || vexo_common::sleep_until(clock, deadline));
    if (failed) co_return std::move(*failed);
    if (w.index() == 1 || pos < bytes.size())
      co_return Err(ErrorKind::Timeout, fmt::format("drm: peer did not accept the remaining {} byte(s) within {}ms; "
                                                    "closing",
                                                    bytes.size() - pos, kWriteTimeoutMs));
    co_return then_written;
  }
};

DrmIpcConnection::DrmIpcConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DrmIpcConnection::DrmIpcConnection(DrmIpcConnection&&) noexcept = default;
DrmIpcConnection& DrmIpcConnection::operator=(DrmIpcConnection&&) noexcept = default;
DrmIpcConnection::~DrmIpcConnection() = default;

int DrmIpcConnection::native_handle() const { return impl_->sd.native_handle(); }
const std::shared_ptr<vexo_common::Clock>& DrmIpcConnection::clock() const { return impl_->clock; }

Task<Result<DrmIpcConnection>> DrmIpcConnection::adopt(vexo_common::UniqueFd fd, std::shared_ptr<vexo_common::Clock> clock) {
  int on = 1;
  if (::ioctl(fd.get(), FIONBIO, &on) != 0) co_return os_err("drm: FIONBIO failed", errno);
  auto ex = co_await asio::this_coro::executor;
  if (!clock) clock = vexo_common::system_clock();
  try {
    auto impl = std::make_unique<Impl>(ex, fd.get(), std::move(clock));
    fd.release();
    co_return DrmIpcConnection(std::move(impl));
  } catch (const boost::system::system_error& e) {
    co_return Err(ErrorKind::Other, std::string("drm: cannot register the socket: ") + e.what());
  }
}

Task<Result<DrmIpcConnection>> DrmIpcConnection::from_stream(int accepted_fd,
                                                             std::shared_ptr<vexo_common::Clock> clock) {
  vexo_common::UniqueFd dup(::fcntl(accepted_fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) co_return os_err("drm: dup of the accepted socket failed", errno);
  co_return co_await adopt(std::move(dup), std::move(clock));
}

Task<Status> DrmIpcConnection::send(const Data& data, int fd) {
  // One text buffer for the connection's messages: a frame's record would
  // otherwise cost two allocations each time.
  std::string& json = impl_->write_json;
  json.clear();
  data.serialize(json);
  co_return co_await write_frame(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), fd);
}

Task<Status> DrmIpcConnection::write_frame(std::span<const std::uint8_t> body, int fd) {
  const std::uint64_t len = body.size();
  if (len > kMaxSendFrame) co_return Err(ErrorKind::InvalidInput, fmt::format("drm: frame too large ({} bytes)", len));
  const std::uint8_t header[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                  std::uint8_t(len)};
  // The header carries the descriptor; the body, offered with it, has its
  // own deadline for what the header's write did not take.
  auto taken = co_await impl_->write_all(header, fd, body);
  if (!taken) co_return taken.err();
  if (*taken == body.size()) co_return Ok();
  auto rest = co_await impl_->write_all(body.subspan(*taken), -1);
  if (!rest) co_return rest.err();
  co_return Ok();
}

Task<Result<std::optional<Message>>> DrmIpcConnection::next(std::uint64_t timeout_ms) {
  Impl& m = *impl_;
  const auto timeout = milliseconds(timeout_ms);
  m.frame_started = false;
  m.header_fd.reset();
  if (auto len = m.whole_frame_buffered()) {
    auto msg = co_await m.read_buffered_message(*len);
    co_return as_next(std::move(msg));
  }
  auto ready = co_await m.readable_until(m.clock->now() + timeout);
  if (!ready) co_return ready.err();
  if (!*ready) co_return std::optional<Message>();
  m.frame_started = false;
  m.header_fd.reset();
  // The frame that woke the wait is usually all there: no time-out to race.
  if (auto len = m.whole_frame_buffered()) {
    auto msg = co_await m.read_buffered_message(*len);
    co_return as_next(std::move(msg));
  }
  auto r = co_await (m.read_message() || vexo_common::sleep(m.clock, timeout));
  if (r.index() == 1) {
    m.header_fd.reset();
    if (m.frame_started)
      co_return Err(ErrorKind::Timeout,
                    fmt::format("drm: frame body stalled past {}ms after first byte; closing", timeout_ms));
    co_return std::optional<Message>();
  }
  co_return as_next(std::move(std::get<0>(r)));
}

Task<Result<std::span<const std::uint8_t>>> DrmIpcConnection::next_raw_body(std::uint64_t timeout_ms) {
  Impl& m = *impl_;
  m.frame_started = false;
  auto r = co_await (m.read_raw() || vexo_common::sleep(m.clock, milliseconds(timeout_ms)));
  if (r.index() == 1) {
    m.header_fd.reset();
    co_return Err(ErrorKind::Timeout,
                  fmt::format("drm: raw body did not arrive within {}ms of its header; closing", timeout_ms));
  }
  co_return std::move(std::get<0>(r));
}

Task<Status> DrmIpcConnection::send_frame_ack(std::uint8_t rate) {
  Impl& m = *impl_;
  const std::uint8_t byte = encode_frame_ack(rate);
  const auto deadline = m.clock->now() + milliseconds(kWriteTimeoutMs);
  for (;;) {
    const ssize_t n = ::write(m.fd(), &byte, 1);
    if (n == 1) co_return Ok();
    if (n == 0) co_return Err(ErrorKind::Closed, "drm: _drm frame-ack write returned 0 (peer closed)");
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return os_err("drm: _drm frame-ack write failed", e);
    auto w = co_await (m.wait(asio::posix::descriptor_base::wait_write) || vexo_common::sleep_until(m.clock, deadline));
    if (w.index() == 1)
      co_return Err(ErrorKind::Timeout,
                    fmt::format("drm: _drm frame-ack was not accepted within {}ms; closing", kWriteTimeoutMs));
  }
}

Status DrmIpcConnection::drain_frame_acks(std::int32_t& count, std::uint8_t& rate) {
  for (int round = 0; round < 64; ++round) {
    std::uint8_t buf[64];
    const ssize_t n = ::recv(impl_->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return Ok();
      if (e == EINTR) continue;
      return os_err("drm: _drm frame-ack read failed", e);
    }
    if (n == 0) return Err(ErrorKind::Closed, "drm: _drm frame-ack peer closed");
    count = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{count} + n, kCreditWindow));
    for (ssize_t i = n - 1; i >= 0; --i)
      if (auto r = ack_rate(buf[i])) {
        rate = *r;
        break;
      }
    // A short read emptied the queue: asking again would only say so.
    if (count >= kCreditWindow || std::size_t(n) < sizeof buf) return Ok();
  }
  return Ok();
}

Task<void> DrmIpcConnection::readable() { co_await impl_->wait(asio::posix::descriptor_base::wait_read); }

Task<Result<DrmIpcConnection>> connect(std::uint64_t timeout_ms, std::string path,
                                       std::shared_ptr<vexo_common::Clock> clock) {
  if (path.empty()) path = socket_path();
  if (!clock) clock = vexo_common::system_clock();
  auto connecting = ipc::connect_service_local(path);
  auto r = co_await (std::move(connecting) || vexo_common::sleep(clock, milliseconds(timeout_ms)));
  if (r.index() == 1)
    co_return Err(ErrorKind::Timeout, std::string(vexo_common::async_util::kDeadlineElapsed));
  auto connected = std::move(std::get<0>(r));
  if (!connected) co_return connected.err();
  vexo_common::UniqueFd fd = std::move(*connected);
  const auto uid = peer_uid(fd.get());
  if (!uid || *uid != 0) co_return Err(ErrorKind::PermissionDenied, "drm: _drm producer is not root; refusing to consume");
  co_return co_await DrmIpcConnection::adopt(std::move(fd), std::move(clock));
}

}  // namespace ipc::drm
