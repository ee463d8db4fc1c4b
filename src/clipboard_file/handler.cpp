#include "clipboard_file/handler.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <cstring>

#include "clipboard_file/fuse_mount.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace clipboard_file {

using vexo_common::Err;

namespace {
constexpr const char* kServeTarget = "clipboard::platform::unix::serv_files";

vexo_common::Locked<std::map<std::int32_t, PeerSender>>& PEER_SENDERS() {
  static vexo_common::Locked<std::map<std::int32_t, PeerSender>> senders;
  return senders;
}
vexo_common::Locked<ClipboardFilesWriter>& FILES_WRITER() {
  static vexo_common::Locked<ClipboardFilesWriter> w;
  return w;
}

// One side's mount: the file system, the channel of the peer's answers, the
// connection whose list it shows.
struct FuseContext {
  std::shared_ptr<FuseServer::ReplyChannel> replies;
  std::shared_ptr<SharedFuseServer> server;
  std::unique_ptr<FuseMount> mount;
  std::int32_t conn_id = 0;
};
struct SideState {
  std::mutex lock;
  std::optional<FuseContext> ctx;
  std::optional<std::string> mount_point;
};
SideState& side_state(Side side) {
  static SideState host, client;
  return side == Side::Host ? host : client;
}

vexo_common::Status send_to_peer(std::int32_t conn_id, const ev::FileContentsRequest& req) {
  std::vector<PeerSender> targets;
  PEER_SENDERS().with([&](auto& m) {
    if (conn_id != 0) {
      if (auto it = m.find(conn_id); it != m.end()) targets.push_back(it->second);
    } else {
      for (auto& [id, s] : m) targets.push_back(s);
    }
  });
  if (conn_id != 0 && targets.empty()) return Err("invalid request: conn_id not found");
  for (auto& t : targets) t(req);
  return {};
}

vexo_common::Status mount_locked(Side side, SideState& st) {
  const std::string path = mount_point(side);
  if (st.ctx) {
    const auto state = check_mount_state(path);
    if (state == MountState::Active) return {};
    if (state == MountState::VerifyFailed) {
      NV_WARN(FUSE_MOUNT_LOG_TARGET, "failed to verify clipboard FUSE mount {}", path);
      return Err("failed to init cliprdr");
    }
    NV_WARN(FUSE_MOUNT_LOG_TARGET, "clipboard FUSE mount {} is disconnected, remounting", path);
    st.ctx.reset();
  }
  auto state = check_mount_state(path);
  if (state == MountState::Active) {
    NV_WARN(FUSE_MOUNT_LOG_TARGET, "clipboard FUSE mount {} is already active in another context", path);
    return Err("cliprdr occupied");
  }
  if (state == MountState::VerifyFailed) return Err("failed to init cliprdr");
  if (state == MountState::Stale) {
    NV_WARN(FUSE_MOUNT_LOG_TARGET, "clipboard FUSE mount {} is stale, cleaning up before remount", path);
    cleanup_stale_mount(path);
    switch (check_mount_state(path)) {
      case MountState::NotMounted:
        break;
      case MountState::Active:
        // Someone else mounted it while the stale one went away.
        NV_WARN(FUSE_MOUNT_LOG_TARGET, "clipboard FUSE mount {} is still active after stale cleanup", path);
        return Err("cliprdr occupied");
      case MountState::Stale:
        NV_WARN(FUSE_MOUNT_LOG_TARGET, "clipboard FUSE mount {} is still stale after cleanup", path);
        return Err("failed to init cliprdr");
      case MountState::VerifyFailed:
        NV_WARN(FUSE_MOUNT_LOG_TARGET, "failed to verify clipboard FUSE mount {} after cleanup", path);
        return Err("failed to init cliprdr");
    }
  }
  FuseContext ctx;
  ctx.replies = std::make_shared<FuseServer::ReplyChannel>();
  ctx.server = std::make_shared<SharedFuseServer>(ctx.replies, std::chrono::milliseconds(3000), send_to_peer);
  auto m = FuseMount::mount(path, ctx.server);
  if (!m) return m.err();
  ctx.mount = std::move(*m);
  st.ctx = std::move(ctx);
  return {};
}

void receive_file_list(Side side, const std::string& block, std::int32_t conn_id) {
  NV_DEBUG(LOG_TARGET, "parsing file descriptors");
  auto& st = side_state(side);
  std::vector<std::string> paths;
  {
    std::lock_guard lk(st.lock);
    if (auto m = mount_locked(side, st); !m) {
      NV_ERROR(LOG_TARGET, "failed to initialize clipboard FUSE context: {}", m.error());
      return;
    }
    auto files = parse_file_descriptors(block, conn_id);
    if (!files) {
      NV_ERROR(LOG_TARGET, "failed to parse file descriptors: {}", files.error());
      return;
    }
    std::lock_guard slk(st.ctx->server->lock);
    if (auto loaded = st.ctx->server->server.load(descriptions_of(*files)); !loaded) {
      NV_ERROR(LOG_TARGET, "failed to parse file descriptors: {}", loaded.error());
      return;
    }
    st.ctx->conn_id = conn_id;
    for (const auto& name : st.ctx->server->server.list_root_names())
      paths.push_back(st.ctx->mount->path() + "/" + name);
  }
  if (auto w = FILES_WRITER().get()) w(std::move(paths), side);
}

void receive_file_contents(Side side, ev::FileContentsResponse resp) {
  auto& st = side_state(side);
  std::lock_guard lk(st.lock);
  if (!st.ctx) {
    NV_ERROR(LOG_TARGET, "failed to handle file contents response: failed to init cliprdr");
    return;
  }
  if (st.ctx->replies->send(std::move(resp)) == vexo_common::SendResult::Closed) {
    NV_ERROR(LOG_TARGET, "failed to send file contents response to fuse: closed");
    NV_ERROR(LOG_TARGET, "failed to handle file contents response: failed to send file contents response to fuse: closed");
  }
}

}  // namespace

void register_peer_sender(std::int32_t conn_id, PeerSender send) {
  PEER_SENDERS().with([&](auto& m) { m[conn_id] = std::move(send); });
}
void unregister_peer_sender(std::int32_t conn_id) {
  PEER_SENDERS().with([&](auto& m) { m.erase(conn_id); });
}
void set_clipboard_files_writer(ClipboardFilesWriter writer) { FILES_WRITER().set(std::move(writer)); }

std::string mount_point(Side side) {
  auto& st = side_state(side);
  if (st.mount_point) return *st.mount_point;
  const auto ipc = std::filesystem::path(vexo_common::config::Config::ipc_path(""));
  return (ipc.parent_path() / (side == Side::Host ? "cliprdr-server" : "cliprdr-client")).string();
}
void set_mount_point_for_tests(Side side, std::string path) { side_state(side).mount_point = std::move(path); }

vexo_common::Status mount_clipboard_fuse(Side side) {
  auto& st = side_state(side);
  std::lock_guard lk(st.lock);
  return mount_locked(side, st);
}

bool unmount_clipboard_fuse_of(Side side, std::int32_t conn_id) {
  auto& st = side_state(side);
  std::optional<FuseContext> taken;
  {
    std::lock_guard lk(st.lock);
    if (!st.ctx || st.ctx->conn_id != conn_id) return false;
    taken = std::move(st.ctx);
    st.ctx.reset();
  }
  taken.reset();
  return true;
}

bool empty_file_list(Side side, std::int32_t conn_id) {
  auto& st = side_state(side);
  std::lock_guard lk(st.lock);
  if (!st.ctx || (conn_id != 0 && st.ctx->conn_id != conn_id)) return false;
  std::lock_guard slk(st.ctx->server->lock);
  (void)st.ctx->server->server.load({});
  return true;
}

void unmount_clipboard_fuse(Side side) {
  auto& st = side_state(side);
  std::optional<FuseContext> taken;
  {
    std::lock_guard lk(st.lock);
    taken = std::move(st.ctx);
    st.ctx.reset();
  }
  // The mount goes (and its thread is joined) without the side's lock.
  taken.reset();
}

OfferedFile::OfferedFile(OfferedFile&& o) noexcept
    : file(std::move(o.file)), fd(std::exchange(o.fd, -1)), position(o.position), ahead(std::move(o.ahead)),
      ahead_used(std::exchange(o.ahead_used, 0)) {}
OfferedFile& OfferedFile::operator=(OfferedFile&& o) noexcept {
  if (this != &o) {
    close();
    file = std::move(o.file);
    fd = std::exchange(o.fd, -1);
    position = o.position;
    ahead = std::move(o.ahead);
    ahead_used = std::exchange(o.ahead_used, 0);
  }
  return *this;
}
OfferedFile::~OfferedFile() { close(); }
void OfferedFile::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  position = 0;
  std::vector<char>().swap(ahead);
  ahead_used = 0;
}

vexo_common::config::LogThrottle& FILE_CONTENTS_FAILURE_LOG_THROTTLE() {
  static vexo_common::config::LogThrottle t(std::chrono::seconds(5));
  return t;
}

vexo_common::Locked<FileListOffer>& LOCAL_FILE_OFFER() {
  static vexo_common::Locked<FileListOffer> offer;
  return offer;
}
vexo_common::Locked<std::deque<FileListOffer>>& SENT_FILE_LISTS() {
  static vexo_common::Locked<std::deque<FileListOffer>> lists;
  return lists;
}

vexo_common::Status build_local_file_list(const std::vector<std::string>& paths) {
  auto files = list_local_files(paths);
  if (!files) return files.err();
  auto block = build_file_descriptors(*files);
  if (!block) return block.err();
  auto& offer = LOCAL_FILE_OFFER();
  std::lock_guard lk(offer.lock);
  // The same paths with the same metadata give the same block.
  if (offer.value.paths == paths && offer.value.plain == *block) return {};
  FileListOffer fresh;
  fresh.paths = paths;
  fresh.plain = *block;
  fresh.descriptors = std::move(*block);
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!(*files)[i].is_dir && fresh.first_file_index == UINT64_MAX) fresh.first_file_index = i;
    fresh.files.emplace_back(std::move((*files)[i]));
  }
  // Random bytes in the first descriptor's reserved field make every list's
  // hash, its ID, new: a peer cannot guess the ID of a list it was never sent.
  if (fresh.descriptors.size() >= 24) randombytes_buf(fresh.descriptors.data() + 8, 16);
  fresh.list_id = static_cast<std::int32_t>(fnv1a(fresh.descriptors));
  // Only a list some peer fetched can still be asked for: it is kept among
  // the older ones (its files not being read are closed); one nobody fetched
  // goes at once, so it pushes no fetched list out.
  if (!offer.value.fetched_by.empty()) {
    for (auto& f : offer.value.files)
      if (f.position == 0) f.close();
    auto& sent = SENT_FILE_LISTS();
    std::lock_guard slk(sent.lock);
    sent.value.push_back(std::move(offer.value));
    while (sent.value.size() > 4) sent.value.pop_front();
  }
  offer.value = std::move(fresh);
  return {};
}

namespace {

std::string file_error(const OfferedFile& f, const std::string& why) {
  return "failure to read file metadata or content, path: " + f.file.local_path.string() + ", err: " + why;
}

vexo_common::Status open_file(OfferedFile& f) {
  if (f.file.is_dir || f.fd >= 0) return {};
  f.fd = ::open(f.file.local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Err(file_error(f, std::strerror(errno)));
  f.position = 0;
  return {};
}

// The read-ahead bytes of `f` go (the next read at its position reads the
// file again).
void drop_read_ahead(OfferedFile& f) {
  std::vector<char>().swap(f.ahead);
  f.ahead_used = 0;
}

// The files that last filled a read-ahead, oldest first, by list ID and
// index (at most kReadAheadFiles; guarded by the LOCAL_FILE_OFFER lock). An
// entry may name a file that has been closed or a list that is gone since.
std::deque<std::pair<std::int32_t, std::size_t>>& READ_AHEAD_HOLDERS() {
  static std::deque<std::pair<std::int32_t, std::size_t>> holders;
  return holders;
}

// Room for the read-ahead of file `index` of list `list_id`: the file that
// filled one longest ago gives its bytes up when kReadAheadFiles others may
// hold some.
void make_room_for_read_ahead(FileListOffer& current, std::deque<FileListOffer>& older, std::int32_t list_id,
                              std::size_t index) {
  auto& holders = READ_AHEAD_HOLDERS();
  const std::pair<std::int32_t, std::size_t> me{list_id, index};
  std::erase(holders, me);
  while (holders.size() >= kReadAheadFiles) {
    const auto [id, at] = holders.front();
    holders.pop_front();
    FileListOffer* offer = current.list_id == id ? &current : nullptr;
    for (auto& o : older)
      if (!offer && o.list_id == id) offer = &o;
    if (offer && at < offer->files.size()) drop_read_ahead(offer->files[at]);
  }
  holders.push_back(me);
}

// Reads `n` bytes of `f` at `offset`. A read at the position where the last
// one ended is served from the read-ahead (refilled in steps of
// kReadAheadBytes); any other offset discards it. The file is closed once it
// has been read to its listed end, and after a failed read.
vexo_common::Result<std::string> read_at(OfferedFile& f, std::uint64_t offset, std::uint64_t n,
                                         const std::function<void()>& before_fill) {
  if (f.file.is_dir) return Err(file_error(f, "file handle not found"));
  if (auto st = open_file(f); !st) return st.err();
  if (offset != f.position) {
    drop_read_ahead(f);
    f.position = offset;
  }
  std::string out;
  out.reserve(n);
  // pread at `at` until `len` bytes are in `dst`, or the error.
  auto pread_all = [&](char* dst, std::uint64_t at, std::uint64_t len, bool whole) -> vexo_common::Result<std::uint64_t> {
    std::uint64_t got = 0;
    while (got < len) {
      const auto r = ::pread(f.fd, dst + got, len - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Err(file_error(f, std::strerror(errno)));
      if (r == 0) break;
      got += static_cast<std::uint64_t>(r);
      if (!whole) break;
    }
    if (got == 0 && len > 0) return Err(file_error(f, "failed to fill whole buffer"));
    return got;
  };
  while (out.size() < n) {
    const std::uint64_t at = f.position + out.size();
    const std::uint64_t want = n - out.size();
    if (f.ahead_used < f.ahead.size()) {
      const auto take = std::min<std::uint64_t>(want, f.ahead.size() - f.ahead_used);
      out.append(f.ahead.data() + f.ahead_used, take);
      f.ahead_used += take;
      continue;
    }
    if (want >= kReadAheadBytes) {
      // Past what a read-ahead would hold: straight into the answer.
      const std::size_t had = out.size();
      out.resize(n);
      auto got = pread_all(out.data() + had, at, want, true);
      if (!got || *got < want) {
        auto err = got ? Err(file_error(f, "failed to fill whole buffer")) : got.err();
        f.close();
        return err;
      }
      break;
    }
    if (f.ahead.capacity() == 0) before_fill();
    const std::uint64_t left = f.file.size > at ? f.file.size - at : 0;
    f.ahead.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(left, want, kReadAheadBytes)));
    f.ahead_used = 0;
    auto got = pread_all(f.ahead.data(), at, f.ahead.size(), false);
    if (!got) {
      f.close();
      return got.err();
    }
    f.ahead.resize(static_cast<std::size_t>(*got));
  }
  // The read-ahead's unread bytes (from `ahead_used` on) start at the new
  // position.
  f.position = offset + n;
  if (f.position >= f.file.size) f.close();
  return out;
}

// The offer a request reads from, under both locks.
vexo_common::Result<FileListOffer*> choose_offer(FileListOffer& current, std::deque<FileListOffer>& older,
                                                 const ev::FileContentsRequest& req, std::int32_t conn_id) {
  auto fetched = [&](const FileListOffer& o) {
    return std::find(o.fetched_by.begin(), o.fetched_by.end(), conn_id) != o.fetched_by.end();
  };
  if (req.have_clip_data_id) {
    if (req.clip_data_id == current.list_id) return &current;
    for (auto it = older.rbegin(); it != older.rend(); ++it)
      if (it->list_id == req.clip_data_id && fetched(*it)) return &*it;
    return Err("invalid request: file list Some(" + std::to_string(req.clip_data_id) +
               ") is not available to conn: " + std::to_string(conn_id));
  }
  if (fetched(current)) return &current;
  for (auto it = older.rbegin(); it != older.rend(); ++it)
    if (fetched(*it)) return &*it;
  return &current;
}

vexo_common::Result<std::vector<FileClipEvent>> serve_contents(const ev::FileContentsRequest& req,
                                                               std::int32_t conn_id) {
  const bool size_request = req.dw_flags == 1;
  if (req.dw_flags != 1 && req.dw_flags != 2)
    return Err("invalid request: got invalid FileContentsRequest, dw_flats: " + std::to_string(req.dw_flags));
  const std::uint64_t offset = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(req.n_position_high)) << 32) |
                               static_cast<std::uint32_t>(req.n_position_low);
  auto& offer_lock = LOCAL_FILE_OFFER();
  auto& sent_lock = SENT_FILE_LISTS();
  std::lock_guard lk(offer_lock.lock);
  std::lock_guard slk(sent_lock.lock);
  auto chosen = choose_offer(offer_lock.value, sent_lock.value, req, conn_id);
  if (!chosen) return chosen.err();
  FileListOffer& offer = **chosen;
  const std::string conn = std::to_string(conn_id);
  if (req.list_index < 0 || static_cast<std::size_t>(req.list_index) >= offer.files.size()) {
    const std::string why = "invalid file index " + std::to_string(req.list_index) + " requested from conn: " + conn;
    NV_ERROR(kServeTarget, "{}", why);
    return Err("invalid request: " + why);
  }
  const auto index = static_cast<std::size_t>(req.list_index);
  OfferedFile& f = offer.files[index];
  if (&offer != &offer_lock.value && !size_request && !f.file.is_dir) {
    // An older list: its file must still be what was listed.
    if (auto st = open_file(f); !st) return st.err();
    struct stat now {};
    if (::fstat(f.fd, &now) != 0 || static_cast<std::uint64_t>(now.st_size) != f.file.size ||
        now.st_mtim.tv_sec != f.file.mtime_sec || static_cast<std::uint32_t>(now.st_mtim.tv_nsec) != f.file.mtime_nsec)
      return Err("invalid request: file " + f.file.name + " changed since its list was sent");
  }
  std::vector<FileClipEvent> out;
  std::string data;
  if (size_request) {
    NV_DEBUG(kServeTarget, "file contents (size) requested from conn: {}", conn_id);
    NV_DEBUG(kServeTarget, "conn {} requested file-{}: {}", conn_id, index, f.file.name);
    data.resize(8);
    for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>((f.file.size >> (8 * i)) & 0xFF);
  } else {
    if (index == offer.first_file_index && offset == 0) {
      ev::Files summary;
      for (const auto& o : offer.files) {
        struct stat st {};
        if (::stat(o.file.local_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          summary.files.emplace_back(o.file.local_path.string(), o.file.size);
      }
      out.emplace_back(std::move(summary));
    }
    NV_DEBUG(kServeTarget, "file contents (range from {} length {}) request from conn: {}", offset, req.cb_requested,
             conn_id);
    NV_DEBUG(kServeTarget, "conn {} requested file-{}: {}", conn_id, index, f.file.name);
    if (f.file.size < offset) {
      const std::string why = "invalid reading offset requested from conn: " + conn;
      NV_ERROR(kServeTarget, "{}", why);
      return Err("invalid request: " + why);
    }
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint32_t>(req.cb_requested), f.file.size - offset);
    if (n > kMaxContentsAnswer)
      return Err("invalid request: file contents request of " + std::to_string(n) + " bytes exceeds the " +
                 std::to_string(kMaxContentsAnswer) + " byte limit, conn: " + conn);
    auto bytes =
        read_at(f, offset, n, [&] { make_room_for_read_ahead(offer_lock.value, sent_lock.value, offer.list_id, index); });
    if (!bytes) return bytes.err();
    data = std::move(*bytes);
  }
  NV_DEBUG(kServeTarget, "file contents sent to conn: {}", conn_id);
  out.emplace_back(ev::FileContentsResponse{kResponseOk, req.stream_id, std::move(data)});
  // The next file is opened now, so that its first request finds it ready.
  for (std::size_t next = index + 1; next < offer.files.size(); ++next) {
    if (offer.files[next].file.is_dir) continue;
    if (auto st = open_file(offer.files[next]); !st) NV_TRACE(kServeTarget, "failed to preload the next file: {}", st.error());
    break;
  }
  return out;
}

}  // namespace

std::vector<jqb::Message> handle_cliprdr(Side side, FileClipEvent event, std::int32_t conn_id) {
  NV_DEBUG(LOG_TARGET, "got clipfile from client peer");
  std::vector<jqb::Message> out;
  if (auto* n = std::get_if<ev::NotifyCallback>(&event)) {
    NV_DEBUG(LOG_TARGET, "notify callback: type: {}, title: {}, text: {}", n->type, n->title, n->text);
  } else if (std::holds_alternative<ev::MonitorReady>(event)) {
    NV_DEBUG(LOG_TARGET, "client is ready for clipboard");
  } else if (auto* list = std::get_if<ev::FormatList>(&event)) {
    auto named = [&](const char* name) {
      return std::find_if(list->formats.begin(), list->formats.end(), [&](const auto& f) { return f.second == name; });
    };
    if (named(kFileContentsFormatName) == list->formats.end()) {
      NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), LOG_TARGET, "no file contents format found");
    } else if (auto d = named(kFileDescriptorFormatName); d == list->formats.end()) {
      NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), LOG_TARGET, "no file descriptor format found");
    } else {
      out.push_back(event_to_message(ev::FormatDataRequest{d->first}));
    }
  } else if (auto* req = std::get_if<ev::FormatDataRequest>(&event)) {
    NV_DEBUG(LOG_TARGET, "requested format id: {}", req->requested_format_id);
    std::string block;
    LOCAL_FILE_OFFER().with([&](FileListOffer& o) {
      if (o.descriptors.empty()) return;
      if (std::find(o.fetched_by.begin(), o.fetched_by.end(), conn_id) == o.fetched_by.end())
        o.fetched_by.push_back(conn_id);
      block = o.descriptors;
    });
    out.push_back(event_to_message(block.empty() ? ev::FormatDataResponse{kResponseFail, {}}
                                                 : ev::FormatDataResponse{kResponseOk, std::move(block)}));
  } else if (auto* resp = std::get_if<ev::FormatDataResponse>(&event)) {
    NV_DEBUG(LOG_TARGET, "format data response: msg_flags: {}", resp->msg_flags);
    if (resp->msg_flags != kResponseOk) {
      NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), LOG_TARGET, "peer reported clipboard format data failure: {}",
                         resp->msg_flags);
    } else {
      receive_file_list(side, resp->format_data, conn_id);
    }
  } else if (auto* creq = std::get_if<ev::FileContentsRequest>(&event)) {
    NV_DEBUG(LOG_TARGET,
             "file contents request: stream_id: {}, list_index: {}, dw_flags: {}, n_position_low: {}, "
             "n_position_high: {}, cb_requested: {}",
             creq->stream_id, creq->list_index, creq->dw_flags, creq->n_position_low, creq->n_position_high,
             creq->cb_requested);
    auto served = serve_contents(*creq, conn_id);
    if (served) {
      for (auto& e : *served) out.push_back(event_to_message(std::move(e)));
    } else {
      // A peer's requests fail alike, many at a time: one line per period.
      if (auto [emit, n] = FILE_CONTENTS_FAILURE_LOG_THROTTLE().tick(); emit)
        NV_ERROR(LOG_TARGET, "{}",
                 vexo_common::config::with_repeat_count("failed to read file contents: " + served.error(), n));
      out.push_back(event_to_message(ev::FileContentsResponse{kResponseFail, creq->stream_id, {}}));
    }
  } else if (auto* cresp = std::get_if<ev::FileContentsResponse>(&event)) {
    NV_DEBUG(LOG_TARGET, "file contents response: msg_flags: {}, stream_id: {}", cresp->msg_flags, cresp->stream_id);
    receive_file_contents(side, std::move(*cresp));
  } else if (std::holds_alternative<ev::TryEmpty>(event)) {
    // The peer's files are gone: neither the tree nor the desktop clipboard
    // offers them any more.
    if (empty_file_list(side, conn_id))
      if (auto w = FILES_WRITER().get()) w({}, side);
  } else {
    NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), LOG_TARGET, "unsupported clipboard file type");
  }
  return out;
}

}  // namespace clipboard_file
