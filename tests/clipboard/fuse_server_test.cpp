// The clipboard file system's tree and reads, without a kernel mount: its
// reads go to the real offering side of the file clipboard over real files,
// the way the peer serves them.
#include <gtest/gtest.h>

#include <cerrno>

#include "clipboard_file/fuse_server.h"
#include "clipboard_file/handler.h"
#include "test_support.h"

using namespace clipboard_file;
using namespace std::chrono_literals;

namespace {

template <class T>
const T& ok(const FuseReply<T>& r) {
  EXPECT_TRUE(std::holds_alternative<T>(r)) << "errno " << (r.index() == 0 ? std::get<0>(r) : 0);
  static const T empty{};
  return std::holds_alternative<T>(r) ? std::get<T>(r) : empty;
}
template <class T>
int err(const FuseReply<T>& r) {
  return r.index() == 0 ? std::get<0>(r) : 0;
}
auto all_fit = [](const FuseDirEntry&) { return true; };

FileDescription desc(std::string path, bool dir, std::uint64_t size = 0) {
  FileDescription d;
  d.path = std::move(path);
  d.is_dir = dir;
  d.size = size;
  d.perm = dir ? 0755 : 0644;
  return d;
}

// The peer: the offering side of this process answering over a channel.
struct Peer {
  std::shared_ptr<FuseServer::ReplyChannel> replies = std::make_shared<FuseServer::ReplyChannel>();
  int requests = 0;
  std::function<void(ev::FileContentsRequest&)> tamper;  // changes a request on its way
  std::function<void(FileClipEvent&)> tamper_reply;
  FuseServer::Sender sender() {
    return [this](std::int32_t conn, const ev::FileContentsRequest& r) -> vexo_common::Status {
      ++requests;
      ev::FileContentsRequest req = r;
      if (tamper) tamper(req);
      for (auto& msg : handle_cliprdr(Side::Host, req, conn == 0 ? 1 : conn)) {
        if (!msg.has_cliprdr() || msg.cliprdr().has_files()) continue;
        auto e = message_to_event(msg.cliprdr());
        if (tamper_reply) tamper_reply(*e);
        replies->send(std::move(*e));
      }
      return {};
    };
  }
};

}  // namespace

TEST(FuseServerTree, LoadLookupGetattrAndReaddir) {
  Peer peer;
  FuseServer fs(peer.replies, 3000ms, peer.sender());
  // The root is there from the start: a mount is examinable before the
  // first list arrives.
  EXPECT_TRUE(ok(fs.getattr(1)).is_dir);
  EXPECT_EQ(err(fs.lookup(1, "x")), ENOENT);

  ASSERT_TRUE(fs.load({}));
  auto root = ok(fs.getattr(1));
  EXPECT_TRUE(root.is_dir);
  EXPECT_EQ(root.perm, 0755);
  EXPECT_EQ(root.nlink, 1u);
  auto fh = ok(fs.opendir(1));
  auto only_dot = ok(fs.readdir(1, fh, 0, all_fit));
  ASSERT_EQ(only_dot.size(), 1u);
  EXPECT_EQ(only_dot[0].name, ".");

  // "a/b.txt" before its folder hangs at the root; a file in a listed
  // folder goes inside it.
  ASSERT_TRUE(fs.load({desc("a/b.txt", false, 5), desc("a", true), desc("a/c", false, 9), desc("a/d", false, 1)}));
  EXPECT_EQ(fs.list_root_names(), (std::vector<std::string>{"b.txt", "a"}));
  EXPECT_EQ(fs.generation(), 2u);
  auto a = ok(fs.lookup(1, "a"));
  EXPECT_EQ(a.generation, 2u);
  auto dh = ok(fs.opendir(a.attr.ino));
  auto listing = ok(fs.readdir(a.attr.ino, dh, 0, all_fit));
  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[1].name, "..");
  EXPECT_EQ(listing[3].name, "d");
  EXPECT_EQ(listing[3].next_offset, 4);
  EXPECT_EQ(ok(fs.readdir(a.attr.ino, dh, 2, all_fit)).size(), 2u);
  EXPECT_TRUE(ok(fs.readdir(a.attr.ino, dh, 9, all_fit)).empty());
  EXPECT_EQ(err(fs.readdir(a.attr.ino, dh + 100, 0, all_fit)), EBADF);
  EXPECT_EQ(err(fs.lookup(ok(fs.lookup(1, "b.txt")).attr.ino, "x")), ENOTDIR);
  EXPECT_EQ(err(fs.lookup(1, std::string(256, 'n'))), ENAMETOOLONG);
  EXPECT_EQ(err(fs.lookup(1, std::string(255, 'n'))), ENOENT);
  EXPECT_EQ(err(fs.open(a.attr.ino)), EISDIR);
  EXPECT_EQ(err(fs.opendir(ok(fs.lookup(1, "b.txt")).attr.ino)), ENOTDIR);

  // A bad name fails the load as a whole; the old tree stays.
  auto handle = ok(fs.open(ok(fs.lookup(1, "b.txt")).attr.ino));
  EXPECT_FALSE(fs.load({desc("z", false), desc("q/..", false)}));
  EXPECT_EQ(fs.generation(), 2u);
  EXPECT_EQ(fs.list_root_names(), (std::vector<std::string>{"b.txt", "a"}));
  // A reload drops the handles of the old tree.
  ASSERT_TRUE(fs.load({desc("b.txt", false, 5)}));
  EXPECT_EQ(err(fs.read(2, handle, 0, 5)), EBADF);
  EXPECT_EQ(fs.release(2, handle), EBADF);

  // The statistics count each file's blocks as its attributes do: a file of
  // one byte over 4 MiB and one of 10 bytes are 2 + 1 blocks.
  EXPECT_EQ(FuseServer(peer.replies, 3000ms, peer.sender()).total_blocks(), 0u);
  ASSERT_TRUE(fs.load({desc("big", false, 4194305), desc("small", false, 10)}));
  EXPECT_EQ(fs.total_blocks(), 3u);
}

TEST(FuseServerRead, ReadsFetchTheBytesFromThePeerAndGiveUpCleanly) {
  testsupport::TempDir dir("nv-clip-fuse");
  std::string content(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  testsupport::write_file(dir.path() / "data.bin", content);
  ASSERT_TRUE(build_local_file_list({(dir.path() / "data.bin").string()}));
  // The peer's list as this side receives it.
  auto block = handle_cliprdr(Side::Host, ev::FormatDataRequest{kFileDescriptorFormatId}, 1);
  ASSERT_EQ(block.size(), 1u);
  auto parsed = parse_file_descriptors(block[0].cliprdr().format_data_response().format_data(), 1);
  ASSERT_TRUE(parsed) << parsed.error();

  Peer peer;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  FuseServer fs(peer.replies, 3000ms, peer.sender(), clock);
  ASSERT_TRUE(fs.load(descriptions_of(*parsed)));
  auto entry = ok(fs.lookup(1, "data.bin"));
  EXPECT_EQ(entry.attr.size, content.size());
  auto fh = ok(fs.open(entry.attr.ino));

  // Whole file in kernel-sized reads.
  std::string got;
  for (std::int64_t off = 0; off < static_cast<std::int64_t>(content.size()); off += 131072) {
    auto part = ok(fs.read(entry.attr.ino, fh, off, 131072));
    ASSERT_FALSE(part.empty());
    got += part;
  }
  EXPECT_TRUE(got == content);
  const int after_whole = peer.requests;

  // A stale answer of another read is skipped.
  peer.replies->send(ev::FileContentsResponse{1, 424242, "stale"});
  EXPECT_EQ(ok(fs.read(entry.attr.ino, fh, 10, 4)), content.substr(10, 4));

  // Failures are asked again three times, then the read gives EIO.
  peer.requests = 0;
  peer.tamper = [](ev::FileContentsRequest& r) { r.list_index = 99; };
  EXPECT_EQ(err(fs.read(entry.attr.ino, fh, 0, 4)), EIO);
  EXPECT_EQ(peer.requests, 4);
  peer.tamper = {};

  // A peer that does not answer: the wait ends after its time-out.
  FuseServer silent(peer.replies, 3000ms, [](std::int32_t, const ev::FileContentsRequest&) { return vexo_common::Status(); },
                    clock);
  ASSERT_TRUE(silent.load(descriptions_of(*parsed)));
  auto sfh = ok(silent.open(2));
  const auto before = clock->now();
  EXPECT_EQ(err(silent.read(2, sfh, 0, 4)), EIO);
  EXPECT_GE(clock->now() - before, 3000ms);

  // A read past 4 GiB names the high half of the offset.
  std::optional<ev::FileContentsRequest> seen;
  FuseServer probe(peer.replies, 3000ms,
                   [&](std::int32_t, const ev::FileContentsRequest& r) {
                     seen = r;
                     return vexo_common::Status(vexo_common::Err("conn_id not found"));
                   },
                   clock);
  ASSERT_TRUE(probe.load(descriptions_of(*parsed)));
  auto pfh = ok(probe.open(2));
  EXPECT_EQ(err(probe.read(2, pfh, 0x100000010LL, 4)), EIO);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->n_position_high, 1);
  EXPECT_EQ(seen->n_position_low, 16);
  EXPECT_TRUE(seen->have_clip_data_id);
  EXPECT_GT(after_whole, 0);
  EXPECT_EQ(fs.release(entry.attr.ino, fh), 0);
  EXPECT_EQ(fs.release(entry.attr.ino, fh), EBADF);
}
