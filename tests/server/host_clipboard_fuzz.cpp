// libFuzzer target over the host's clipboard feature: what a logged-in peer
// sends of `cliprdr` (the file clipboard's protocol), `clipboard` and
// `multi_clipboards`, handed in order to one connection's clipboard feature
// behind a stand-in of its connection. The first input byte is the session:
// bit 0 the clipboard permission, bit 1 the file permission, bit 2 the
// peer's "disable-clipboard", bit 3 its "enable-file-transfer", bit 4 a file
// transfer session rather than a remote desktop, bit 5 a peer older than the
// file clipboard; the rest is a list of records (each a 16-bit big-endian
// length and a `Message`'s bytes). The host offers a few local files of the
// target's own for the peer to fetch and read; a peer's file list is mounted
// as the host's clipboard file system (in a mount namespace of the target's
// own, so no mount outlives it), whose tree is walked after the records.
// Contents go to a desktop clipboard held in memory. After each input the
// connection closes, the mount goes and the target waits for the
// clipboard's writer, so no thread of an input is left at work when the
// next begins.
//
// Stops on crashes, sanitizer reports and leaks, when something written to
// the clipboard is not well formed (see memory_clipboard.h), and when a path
// the host would put on its clipboard for the peer's files is not a name
// directly below its mount.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "clipboard_file/handler.h"
#include "clipboard_mount_check.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "memory_clipboard.h"
#include "message.pb.h"
#include "server/features/clipboard.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"

namespace ft = server::features;
namespace cf = clipboard_file;

namespace {

constexpr std::int32_t kConn = 5;

class StandInHost final : public ft::FeatureHost {
 public:
  std::int32_t conn_id() const override { return kConn; }
  ft::ConnType conn_type() const override { return type; }
  const jqb::LoginRequest& login_request() const override { return login; }
  const vexo_common::Permissions& permissions() const override { return granted; }
  const ft::PeerOptions& peer_options() const override { return options; }
  server::ConnHandle handle() const override { return {kConn, nullptr}; }
  vexo_common::Task<void> send(const jqb::Message&) override { co_return; }
  vexo_common::Task<void> send_encoded(std::vector<std::uint8_t>) override { co_return; }
  vexo_common::Task<void> end_session(std::string) override { co_return; }
  void send_to_cm(ipc::Data) override {}
  const server::WeakServer& server() const override { return server_; }
  vexo_common::Clock& clock() const override { return clock_; }
  void note_peer_activity() override {}
  bool closed() const override { return false; }
  bool queue_file_pump() override { return true; }
  void post_file_audit(std::uint8_t, const std::string&, std::vector<std::pair<std::string, std::int64_t>>) override {}

  ft::ConnType type = ft::ConnType::Remote;
  jqb::LoginRequest login;
  vexo_common::Permissions granted;
  ft::PeerOptions options;

 private:
  server::WeakServer server_;
  mutable vexo_common::ManualClock clock_;
};

std::string& mount_path() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& home = norvalis_test::own_home("host_clipboard_fuzz");
  norvalis_test::own_mount_namespace();
  mount_path() = home + "/cliprdr-server";
  cf::set_mount_point_for_tests(cf::Side::Host, mount_path());
  cf::set_clipboard_files_writer([](std::vector<std::string> paths, cf::Side side) {
    if (side != cf::Side::Host) std::abort();
    // The paths the host would put on its clipboard for the peer's files.
    norvalis_test::check_pasted_below(mount_path(), paths);
  });
  norvalis_test::MemoryClipboard::instance().install();
  // What the host offers: a file, a folder with two files in it.
  const std::string offered = home + "/offered";
  std::filesystem::create_directories(offered + "/folder");
  std::ofstream(offered + "/a.txt") << "hello";
  std::ofstream(offered + "/folder/b.bin") << std::string(70000, 'b');
  std::ofstream(offered + "/folder/c") << "";
  if (!cf::build_local_file_list({offered + "/a.txt", offered + "/folder"})) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  StandInHost host;
  host.granted.set(vexo_common::Permission::Clipboard, data[0] & 1);
  host.granted.set(vexo_common::Permission::File, data[0] & 2);
  host.options.disable_clipboard = data[0] & 4;
  host.options.enable_file_transfer = data[0] & 8;
  host.type = (data[0] & 16) ? ft::ConnType::FileTransfer : ft::ConnType::Remote;
  host.login.set_version((data[0] & 32) ? "1.3.7" : "1.4.2");
  boost::asio::io_context io;
  {
    ft::ClipboardFeature feature(host);
    for (auto r : norvalis_test::length_prefixed(data + 1, size - 1, 32)) {
      jqb::Message msg;
      if (!msg.ParseFromArray(r.data(), static_cast<int>(r.size()))) continue;
      (void)vexo_common::async_util::block_on(io, feature.on_message(msg));
    }
    int budget = 256;
    norvalis_test::walk_mounted_tree(mount_path(), budget);
    auto& clip = norvalis_test::MemoryClipboard::instance();
    const std::uint64_t reads = clip.reads();
    // A mount showing this peer's files goes with the connection, and a
    // thread then reads the clipboard to stop offering them: the same test
    // as the close's (its emptying of the tree is undone by the unmount).
    const bool mounted = cf::empty_file_list(cf::Side::Host, kConn);
    feature.on_close();
    if (mounted) clip.wait_for_reads(reads + 1);
    // A mount the close left (one whose list never loaded) goes as well, as
    // at the host's end: no serving thread of one input is at work in the
    // next, where the leak check would not see what it holds.
    cf::unmount_clipboard_fuse(cf::Side::Host);
    clip.settle(clipboard::ClipboardSide::Host);
  }
  return 0;
}
