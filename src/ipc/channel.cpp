#include "ipc/channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ipc/ipc_auth.h"
#include "ipc/ipc_fs.h"
#include "ipc/json_reader.h"
#include "platform/linux.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace ipc {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using local_stream = asio::local::stream_protocol;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::async_util::run_with_timeout;
using vexo_common::bytes_codec::ByteBuffer;
using vexo_common::bytes_codec::BytesCodec;
namespace stdfs = std::filesystem;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The end of a connection's stream (an error of kind Closed).
constexpr std::string_view kResetByPeer = "reset by the peer";

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::string comm_of(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/comm");
  std::string name;
  if (!f || !std::getline(f, name)) return {};
  return name;
}

}  // namespace

std::string ipc_path_for_uid(uid_t uid, std::string_view postfix) {
  return cfg::Config::ipc_path_for_uid(uid) + std::string(postfix);
}

// ---- IpcConnection --------------------------------------------------------------

// Largest read buffer a connection keeps between frames.
constexpr std::size_t kKeptBufferSize = 1024 * 1024;

struct IpcConnection::Impl {
  explicit Impl(local_stream::socket s) : sock(std::move(s)), in(kIpcBufferSize), out(kIpcBufferSize) {}

  local_stream::socket sock;
  ByteBuffer in;
  ByteBuffer out;
  BytesCodec codec;

  // One whole frame's payload; partial input stays buffered across calls, so
  // a read abandoned by a time-out loses nothing.
  Task<Result<std::vector<std::uint8_t>>> read_frame() {
    take_back();
    for (;;) {
      auto frame = codec.decode(in);
      if (!frame) co_return frame.err();
      if (*frame) co_return std::move(**frame);
      if (auto st = co_await read_more(); !st) co_return st.err();
    }
  }

  // The same, left where it lies in `in` until the next read.
  Task<Result<std::span<const std::uint8_t>>> read_frame_in_place() {
    take_back();
    for (;;) {
      auto n = codec.decode_in_place(in);
      if (!n) co_return n.err();
      if (*n) {
        lent = **n;
        co_return std::span<const std::uint8_t>(in.data(), lent);
      }
      if (auto st = co_await read_more(); !st) co_return st.err();
    }
  }

  Task<Status> read_more() {
    auto room = in.prepare(kIpcBufferSize);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    if (ec == asio::error::eof) co_return Err(ErrorKind::Closed, std::string(kResetByPeer));
    if (ec) co_return Err(ec.message());
    in.commit(n);
    co_return Status{};
  }

  // A frame handed out in place leaves the buffer at the next read. A
  // buffer that grew for one large frame is let go once it is empty again,
  // rather than kept for the connection's life.
  std::size_t lent = 0;
  void take_back() {
    in.consume(lent);
    lent = 0;
    if (in.empty() && in.capacity() > kKeptBufferSize) in = ByteBuffer(kIpcBufferSize);
  }

  Task<Status> flush() {
    while (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out.data(), out.size()), kTuple);
      out.consume(n);
      if (ec) {
        out.clear();
        co_return Err(ec.message());
      }
    }
    co_return Status{};
  }

  // The headers and the payloads go out in one gather write, straight from
  // the caller's bytes: a frame is never copied on its way to the socket.
  // The gather list lives on between writes, so a write allocates nothing
  // once it has seen its largest batch.
  Task<Status> write_frames(std::span<const std::span<const std::uint8_t>> payloads) {
    if (!out.empty()) {
      auto st = co_await flush();
      if (!st) co_return st;
    }
    headers.resize(payloads.size());
    gather.clear();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      std::size_t header_len = 0;
      auto& header = headers[i].bytes;
      if (!codec.raw()) {
        auto h = BytesCodec::encode_header(payloads[i].size(), header);
        if (!h) co_return h.err();
        header_len = *h;
      }
      gather.push_back(asio::buffer(header, header_len));
      gather.push_back(asio::buffer(payloads[i].data(), payloads[i].size()));
    }
    auto [ec, n] = co_await asio::async_write(sock, gather, kTuple);
    if (ec) co_return Err(ec.message());
    co_return Status{};
  }
  struct Header {
    std::uint8_t bytes[BytesCodec::kMaxHeader];
  };
  std::vector<Header> headers;
  std::vector<asio::const_buffer> gather;

  Task<Status> write_frame(std::span<const std::uint8_t> payload) {
    const std::span<const std::uint8_t> one[1] = {payload};
    co_return co_await write_frames(one);
  }
};

IpcConnection::IpcConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcConnection::IpcConnection(IpcConnection&&) noexcept = default;
IpcConnection& IpcConnection::operator=(IpcConnection&&) noexcept = default;
IpcConnection::~IpcConnection() = default;

Task<Status> IpcConnection::send(const Data& data) {
  std::string json;
  json.reserve(128);
  data.serialize(json);
  co_return co_await impl_->write_frame(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

Task<Status> IpcConnection::send_taken(Data data) {
  std::string json;
  json.reserve(128);
  data.serialize(json);
  data = Data{};
  co_return co_await impl_->write_frame(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

Task<Status> IpcConnection::send_raw(std::vector<std::uint8_t> bytes) { co_return co_await impl_->write_frame(bytes); }

Task<Status> IpcConnection::send_raw_view(std::span<const std::uint8_t> bytes) {
  co_return co_await impl_->write_frame(bytes);
}

Task<Status> IpcConnection::send_raw_views(std::span<const std::span<const std::uint8_t>> frames) {
  co_return co_await impl_->write_frames(frames);
}

Task<Status> IpcConnection::send_config(std::string name, std::string value) {
  // Named: GCC 12 destroys braced temporaries inside co_await twice.
  const Data msg = data::Config{std::move(name), std::move(value)};
  co_return co_await send(msg);
}

Task<Result<std::optional<Data>>> IpcConnection::next() {
  // Parsed where it lies in the read buffer: a large item (a listing's
  // bytes) is not copied out of it first.
  auto frame = co_await impl_->read_frame_in_place();
  if (!frame) co_return frame.err();
  const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  if (!json::valid_utf8(text)) co_return std::optional<Data>{};
  auto parsed = Data::deserialize(text);
  if (!parsed) {
    NV_TRACE(LOG_TARGET, "ipc frame is not a message: {}", parsed.error());
    co_return std::optional<Data>{};
  }
  co_return std::optional<Data>(std::move(*parsed));
}

Task<Result<std::optional<Data>>> IpcConnection::next_timeout(std::uint64_t ms) {
  co_return co_await run_with_timeout(ms, next());
}

Task<Result<std::vector<std::uint8_t>>> IpcConnection::next_raw() {
  auto frame = co_await impl_->read_frame();
  if (!frame) co_return Err(ErrorKind::Closed, std::string(kResetByPeer));
  co_return std::move(*frame);
}

Task<Result<std::span<const std::uint8_t>>> IpcConnection::next_raw_view() {
  auto frame = co_await impl_->read_frame_in_place();
  if (!frame) co_return Err(ErrorKind::Closed, std::string(kResetByPeer));
  co_return *frame;
}

void IpcConnection::set_max_frame_length(std::size_t n) { impl_->codec.set_max_frame_length(n); }

int IpcConnection::native_handle() const { return const_cast<local_stream::socket&>(impl_->sock).native_handle(); }

// ---- connect ----------------------------------------------------------------------

namespace {

std::string uid_list(const std::vector<uid_t>& uids) {
  std::string out;
  for (uid_t u : uids) out += (out.empty() ? "" : ", ") + std::to_string(u);
  return out;
}

std::string active_text(std::optional<uid_t> active) {
  return active ? "uid " + std::to_string(*active) : std::string("none found");
}

}  // namespace

Result<uid_t> pick_main_target_uid(std::vector<uid_t> server_uids, std::optional<uid_t> active,
                                   bool login_screen_wayland, std::vector<uid_t> window_uids) {
  const auto distinct = [](std::vector<uid_t>& uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  };
  distinct(server_uids);
  if (server_uids.size() == 1) return server_uids[0];
  if (server_uids.empty()) {
    if (active) return *active;
    distinct(window_uids);
    if (window_uids.size() == 1) return window_uids[0];
    if (window_uids.size() > 1)
      return Err("No host server (\"norvalis --server\") runs and no desktop session is active, but the main windows "
                 "of several users (uids " + uid_list(window_uids) + ") run: it is not clear whose settings to reach");
    return Err(ErrorKind::NotFound,
               "no host server (\"norvalis --server\") runs for any user, and no desktop session is active");
  }
  const auto has = [&](uid_t u) { return std::find(server_uids.begin(), server_uids.end(), u) != server_uids.end(); };
  if (login_screen_wayland && has(0)) return uid_t{0};
  if (active && has(*active)) return *active;
  // Naming who runs them lets the administrator end the stray one.
  return Err("The host servers (\"norvalis --server\") of several users run (uids " + uid_list(server_uids) +
             ") and none of them is the active desktop session's user's (" + active_text(active) +
             "): it is not clear whose settings to reach; end the ones not needed");
}


namespace {

// The uid whose host server a root one-shot command talks to.
Result<uid_t> root_main_target_uid() {
  std::error_code ec;
  const stdfs::path own = stdfs::canonical("/proc/self/exe", ec);
  if (ec) return Err("Failed to resolve current executable path: " + ec.message());
  const pid_t own_pid = ::getpid();
  std::vector<uid_t> uids, windows;
  for (const auto& p : platform::linux::process_snapshot()) {
    const bool server = p.cmd.size() >= 2 && p.cmd[1] == "--server";
    // A main window runs with no argument: its host server is inside it.
    const bool window = p.cmd.size() == 1;
    if (p.pid == own_pid || (!server && !window) || p.exe.empty()) continue;
    const stdfs::path exe = stdfs::canonical(p.exe, ec);
    if (ec || exe != own) continue;
    if (!server) {
      if (p.uid) windows.push_back(*p.uid);
      continue;
    }
    if (!p.uid) return Err("Failed to read --server process uid");
    uids.push_back(*p.uid);
  }
  // The active session is looked up only when the processes alone do not decide.
  if (!uids.empty() && std::all_of(uids.begin(), uids.end(), [&](uid_t u) { return u == uids[0]; })) return uids[0];
  std::optional<uid_t> active;
  if (auto a = active_user_uid()) active = static_cast<uid_t>(*a);
  const bool login_screen = !uids.empty() && is_login_screen_wayland();
  return pick_main_target_uid(std::move(uids), active, login_screen, std::move(windows));
}

Task<Status> connect_socket(local_stream::socket& sock, std::string path, bool service) {
  // Named, not a temporary of the co_await expression (g++ 12).
  Task<Result<vexo_common::UniqueFd>> connecting =
      service ? connect_service_local(std::move(path)) : connect_local(std::move(path));
  auto fd = co_await std::move(connecting);
  if (!fd) co_return fd.err();
  boost::system::error_code ec;
  sock.assign(local_stream(), fd->get(), ec);
  if (ec) co_return Err(ec.message());
  (void)fd->release();
  co_return Status{};
}

// Connects to the socket at `path` once its directory passed the checks for
// an `owner`-owned channel directory.
Task<Result<IpcConnection>> connect_checked(std::uint64_t ms, std::string path, std::string postfix, uid_t owner) {
  if (auto dir_ok = check_socket_dir(path, postfix, owner); !dir_ok) {
    NV_WARN(LOG_TARGET, "Refusing to connect to ipc{}: {}", postfix, dir_ok.error());
    co_return dir_ok.err();
  }
  local_stream::socket sock(co_await asio::this_coro::executor);
  auto st = co_await run_with_timeout(ms, connect_socket(sock, path, is_service_scoped(postfix)));
  if (!st) co_return st.err();
  co_return IpcConnection(std::make_unique<IpcConnection::Impl>(std::move(sock)));
}

}  // namespace

Task<Result<vexo_common::UniqueFd>> connect_local(std::string path) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof to.sun_path) co_return Err(std::strerror(ENAMETOOLONG));
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  vexo_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) co_return Err(std::strerror(errno));
  std::uint64_t pause_ms = 1;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) co_return std::move(fd);
    const int e = errno;
    if (e == EINTR) continue;
    // No socket, or one nobody listens on: no server runs behind the channel
    // (yet), which a command tells its user apart from a failure of its own.
    if (e == ENOENT) co_return Err(ErrorKind::NotFound, std::strerror(e), ENOENT);
    if (e == ECONNREFUSED) co_return Err(ErrorKind::ConnectionRefused, std::strerror(e), ECONNREFUSED);
    if (e != EAGAIN) co_return Err(std::strerror(e));
    // The listener's queue is full (a burst of connections, or another
    // user's flood): a place frees as soon as the server accepts one.
    co_await vexo_common::async_util::sleep_ms(pause_ms);
    pause_ms = std::min<std::uint64_t>(pause_ms * 2, kConnectRetryMaxPauseMs);
  }
}

Task<Result<vexo_common::UniqueFd>> connect_service_local(std::string path) {
  if (::geteuid() == 0) {
    auto own = co_await connect_local(root_only_socket_path(path));
    // A service of an older build listens on the shared socket alone.
    if (own || !(own.is(ErrorKind::NotFound) || own.is(ErrorKind::ConnectionRefused))) co_return own;
  }
  co_return co_await connect_local(std::move(path));
}

std::optional<vexo_common::UniqueFd> listen_root_only(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  const std::string own = root_only_socket_path(path);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const auto failed = [&](const std::string& why) {
    NV_WARN(LOG_TARGET, "Failed to open root's own socket {}: {}; root's consumers use {}", own, why, path);
    return std::nullopt;
  };
  if (own.size() >= sizeof at.sun_path) return failed(std::strerror(ENAMETOOLONG));
  std::memcpy(at.sun_path, own.c_str(), own.size() + 1);
  // Only root writes the service's directory: what lies there is an earlier
  // server's socket.
  ::unlink(own.c_str());
  vexo_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failed(os_error(errno));
  // Bound but not yet listening, it takes no connection before its mode is
  // root's alone.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return failed(os_error(errno));
  if (::chmod(own.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const std::string why = os_error(errno);
    ::unlink(own.c_str());
    return failed(why);
  }
  return fd;
}

Task<Result<IpcConnection>> connect(std::uint64_t ms, std::string postfix) {
  std::string path;
  uid_t owner = ::geteuid();
  if (owner != 0 || !postfix.empty() || !ALLOW_ROOT_MAIN_IPC) {
    path = cfg::Config::ipc_path(postfix);
    if (is_service_scoped(postfix)) owner = 0;
  } else {
    auto uid = root_main_target_uid();
    if (!uid) co_return uid.err();
    owner = *uid;
    path = ipc_path_for_uid(*uid, postfix);
  }
  co_return co_await connect_checked(ms, std::move(path), std::move(postfix), owner);
}

Task<Result<IpcConnection>> connect_for_uid(std::uint64_t ms, std::string postfix, uid_t uid) {
  if (uid == ::geteuid()) co_return co_await connect(ms, std::move(postfix));
  std::string path = ipc_path_for_uid(uid, postfix);
  co_return co_await connect_checked(ms, std::move(path), std::move(postfix), uid);
}

Task<Result<IpcConnection>> connect_service_root(std::uint64_t ms) {
  auto conn = co_await connect(ms, std::string(kServicePostfix));
  if (!conn) co_return conn.err();
  const auto uid = peer_uid(conn->native_handle());
  if (!uid || *uid != 0) co_return Err("Trusted-device system service is not an authenticated root peer");
  co_return std::move(*conn);
}

// ---- listener ---------------------------------------------------------------------

struct Listener::Impl {
  Impl(local_stream::acceptor a, std::string p, std::string pf)
      : acceptor(std::move(a)), path(std::move(p)), postfix(std::move(pf)) {}
  local_stream::acceptor acceptor;
  // Root's own socket of a root-served channel, taken first.
  std::optional<local_stream::acceptor> root_only;
  std::string path;
  std::string postfix;
  bool ended = false;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

const std::string& Listener::path() const { return impl_->path; }
const std::string& Listener::postfix() const { return impl_->postfix; }
bool Listener::ended() const { return impl_->ended; }

Task<Result<IpcConnection>> Listener::accept() {
  // Root's own socket first: the shared one may be flooded.
  auto& first = impl_->root_only ? *impl_->root_only : impl_->acceptor;
  auto [ec, sock] = co_await vexo_common::cloexec::accept(first, impl_->root_only ? &impl_->acceptor : nullptr);
  if (ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) impl_->ended = true;
    co_return Err(ec.message());
  }
  IpcConnection conn(std::make_unique<IpcConnection::Impl>(std::move(sock)));
  if (is_service_scoped(impl_->postfix) || ::geteuid() == 0) conn.set_max_frame_length(kRootServedMaxFrame);
  co_return std::move(conn);
}

Task<bool> is_server_alive(std::string postfix) {
  auto conn = co_await connect(kDefaultTimeoutMs, postfix);
  if (!conn) co_return false;
  if (postfix != kServicePostfix) co_return true;
  const Data request = data::SyncConfig{};
  if (!co_await conn->send(request)) co_return false;
  auto answer = co_await conn->next_timeout(kDefaultTimeoutMs);
  if (!answer || !*answer) co_return false;
  const Data& d = **answer;
  if (auto* sync = std::get_if<data::SyncConfig>(&d)) co_return sync->value.has_value();
  co_return std::holds_alternative<data::SecurityConfigError>(d);
}

namespace {

// Removes the socket and pid file a dead server left behind.
Status clear_stale(const std::string& path, const std::string& postfix, bool repaired) {
  if (auto st = remove_stale_socket(path); !st) {
    NV_DEBUG(LOG_TARGET_FS, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
             st.error());
  }
  if (!repaired) return {};
  // The directory was someone else's or had a loose mode until now: nothing
  // found under our names in it can be trusted.
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (parent.empty()) return Err("invalid ipc path: " + path);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Err("failed to open ipc parent dir for scrub (no-follow): postfix=" + postfix +
               ", parent=" + parent.string() + ", err=" + os_error(errno));
  }
  Status st = remove_stale_entry(fd, parent.string(), "ipc" + postfix);
  if (st) st = remove_stale_entry(fd, parent.string(), "ipc" + postfix + ".pid");
  ::close(fd);
  return st;
}

}  // namespace

Task<Result<Listener>> new_listener(std::string postfix) {
  const std::string path = cfg::Config::ipc_path(postfix);
  if (path.empty()) co_return Err("invalid ipc path for postfix " + postfix);
  auto repaired = open_parent_dir(path, postfix);
  if (!repaired) co_return repaired.err();

  const std::string pid_path = path + ".pid";
  bool alive = false;
  if (const auto pid = read_pid_file(pid_path); pid && *pid > 0) {
    const std::string other = comm_of(std::to_string(*pid));
    const std::string own = comm_of("self");
    if (!other.empty() && !own.empty() && other == own) {
      alive = co_await is_server_alive(postfix);
    }
  }
  // A server of another program build may still hold the socket: ask again.
  if (!alive) alive = co_await is_server_alive(postfix);
  if (!alive) {
    if (auto st = clear_stale(path, postfix, *repaired); !st) co_return st.err();
  }

  auto ex = co_await asio::this_coro::executor;
  local_stream::acceptor acceptor(ex);
  try {
    if (auto ec = vexo_common::cloexec::open(acceptor, local_stream()); ec) throw boost::system::system_error(ec);
    acceptor.bind(local_stream::endpoint(path));
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    NV_ERROR(LOG_TARGET, "Failed to start ipc{} server at path {}: {}", postfix, path, e.code().message());
    co_return Err(e.code().message());
  }
  if (postfix == kServicePostfix) {
    NV_INFO(LOG_TARGET, "Started protected ipc service server: postfix={}", postfix);
  } else {
    NV_INFO(LOG_TARGET, "Started ipc{} server at path: {}", postfix, path);
  }
  if (::chmod(path.c_str(), expected_socket_mode(postfix)) != 0) {
    const std::string err = os_error(errno);
    NV_ERROR(LOG_TARGET, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, err);
    ::unlink(path.c_str());
    co_return Err(err);
  }
  if (auto st = write_pid_file(pid_path); !st) {
    NV_WARN(LOG_TARGET_FS, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
            st.error());
  }
  auto impl = std::make_unique<Listener::Impl>(std::move(acceptor), path, postfix);
  if (is_service_scoped(postfix)) impl->root_only = root_only_acceptor<local_stream::acceptor>(ex, path);
  co_return Listener(std::move(impl));
}

namespace drm {
std::string socket_path() {
  const stdfs::path parent = stdfs::path(cfg::Config::ipc_path(kServicePostfix)).parent_path();
  return ((parent.empty() ? stdfs::path("/tmp") : parent) / "ipc_drm").string();
}
}  // namespace drm

}  // namespace ipc
