// libFuzzer target over the client's handling of a host's clipboard: after
// a login answer of the target's own, the host's `cliprdr` (the file
// clipboard's protocol), `clipboard` and `multi_clipboards` messages are
// handed in order to one session's io loop until it ends the session. The
// first input byte is the session: bit 0 the host's keyboard permission,
// bit 1 its file transfer permission, bit 2 its clipboard permission, bit 3
// the user's "enable-file-copy-paste", bit 4 "disable-clipboard", bit 5
// "view-only", bit 6 a host older than the file clipboard, bit 7 the user
// working in another session's window; the rest is a list of records (each
// a 16-bit big-endian length and a `Message`'s bytes; other kinds are left
// out). A host's file list is mounted as the client's clipboard file system
// (in a mount namespace of the target's own, so no mount outlives it), whose
// tree is walked after the records, and is unmounted after each input as
// at a session's end; contents go to a desktop clipboard held in memory,
// and the target waits for the clipboard's writer before the next input.
//
// Stops on crashes, sanitizer reports and leaks, when something written to
// the clipboard is not well formed (see memory_clipboard.h), and when a path
// the client would put on its clipboard for the host's files is not a name
// directly below its mount.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/core/session_registry.h"
#include "client/features/clipboard_loop.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/session_runner.h"
#include "clipboard_file/handler.h"
#include "clipboard_mount_check.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "memory_byte_stream.h"
#include "memory_clipboard.h"
#include "message.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;
namespace cf = clipboard_file;

namespace {

const char* const kPeer = "123456789";

std::string& mount_path() {
  static std::string path;
  return path;
}

// The paths the client would paste for the host's files.
void check_pasted(const std::vector<std::string>& paths, cf::Side side) {
  if (side != cf::Side::Client) std::abort();
  norvalis_test::check_pasted_below(mount_path(), paths);
}

std::vector<std::uint8_t> bytes_of(const jqb::Message& m) {
  const std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

// The host's answer to the login: its information, a version before or
// after the file clipboard.
jqb::Message logged_in(bool older) {
  jqb::Message m;
  auto* info = m.mutable_login_response()->mutable_peer_info();
  info->set_version(older ? "1.3.7" : "1.4.2");
  info->set_platform("Linux");
  info->set_username("fuzz");
  info->set_hostname("host");
  return m;
}

}  // namespace

// The peer records the session keeps go to a configuration of the fuzzer's
// own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& home = norvalis_test::own_home("client_clipboard_fuzz");
  norvalis_test::own_mount_namespace();
  mount_path() = home + "/cliprdr-client";
  cf::set_mount_point_for_tests(cf::Side::Client, mount_path());
  norvalis_test::MemoryClipboard::instance().install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::vector<std::uint8_t>> frames;
  for (auto r : norvalis_test::length_prefixed(data + 1, size - 1, 32)) {
    jqb::Message m;
    if (m.ParseFromArray(r.data(), static_cast<int>(r.size())) &&
        (m.has_cliprdr() || m.has_clipboard() || m.has_multi_clipboards()))
      frames.push_back(bytes_of(m));
  }
  boost::asio::io_context io;
  client::Session session =
      client::Session::add(client::make_client_context(), {kPeer, client::DEFAULT_CONN, "pw", false, {}, {}, ""});
  session.ui_handler().add_window({1}, client::SessionHandler{});
  client::insert_session(session);
  client::set_cur_session_id((flags & 0x80) ? client::SessionID{2} : client::SessionID{1});
  session.server_keyboard_enabled().set(flags & 1);
  session.server_file_transfer_enabled().set(flags & 2);
  session.server_clipboard_enabled().set(flags & 4);
  {
    auto& lc = session.login_context();
    std::unique_lock lk(lc->lock);
    lc->value.config.enable_file_copy_paste = flags & 8;
    lc->value.config.disable_clipboard = flags & 16;
    lc->value.config.view_only = flags & 32;
  }
  auto channel = std::make_shared<client::CommandChannel>();
  {
    client::io_loop::IoLoop loop(session, channel);
    vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
        std::make_unique<norvalis_test::MemoryByteStream>(std::vector<std::uint8_t>{}, 1),
        vc::SocketAddr::v4({127, 0, 0, 1}, 21118)));
    bool going = vc::async_util::block_on(io, loop.handle_msg_from_peer(bytes_of(logged_in(flags & 64)), stream));
    // The login installs the product's writer of pasted files; the target
    // checks what it would write instead.
    cf::set_clipboard_files_writer(check_pasted);
    for (std::size_t i = 0; going && i < frames.size(); ++i)
      going = vc::async_util::block_on(io, loop.handle_msg_from_peer(frames[i], stream));
    int budget = 256;
    norvalis_test::walk_mounted_tree(mount_path(), budget);
    stream.close();
  }
  // As at the end of the last session: the mount and the clipboard loop go.
  client::clipboard_loop::stop_client_clipboard_loop();
  cf::unmount_clipboard_fuse(cf::Side::Client);
  norvalis_test::MemoryClipboard::instance().settle(clipboard::ClipboardSide::Client);
  client::remove_session(kPeer, client::DEFAULT_CONN);
  client::set_cur_session_id({});
  return 0;
}
