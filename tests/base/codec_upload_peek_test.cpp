// The count of an upload request's files read from its bytes, checked
// against what decoding the same bytes gives: the count may be taken in
// place of the decode only if the two agree on every well-formed message,
// and malformed or truncated bytes give no count at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fs/listing.h"
#include "base/protos/messages.h"
#include "base/protos/upload_request_peek.h"
#include "codec_wire.h"

using namespace codec_test;

namespace {

// Message.file_action(17) > FileAction.receive(3) > request fields.
std::string file_entry(const std::string& name) { return vi(1, 4) + ld(2, name) + vi(4, 10); }
// An int32 as protobuf writes it (a negative one sign-extended to 64 bits).
std::string int32_field(std::uint32_t number, std::int32_t v) {
  return vi(number, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
std::string request(std::int32_t id, std::int32_t file_num, std::uint64_t files, const std::string& extra = {}) {
  std::string r = int32_field(1, id) + ld(2, "/in");
  for (std::uint64_t i = 0; i < files; ++i) r += ld(3, file_entry("f" + std::to_string(i)));
  return r + int32_field(4, file_num) + vi(5, 1000) + extra;
}
std::string upload(const std::string& req) { return ld(17, ld(3, req)); }

}  // namespace

TEST(UploadRequestPeek, CountsAsTheDecoderDoes) {
  const auto limit = base::fs::kMaxFilesPerRequest;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"three files", upload(request(7, 2, 3))},
      {"none", upload(request(1, 0, 0))},
      {"a negative id", upload(request(-5, -1, 1))},
      {"fields of other kinds skipped", upload(request(3, 0, 2, tag(9, 5) + "abcd" + tag(10, 1) + "12345678"))},
      {"two requests: the last one replaces the first", upload(request(1, 1, 5)) + upload(request(9, 4, 3))},
      {"two requests in one action", ld(17, ld(3, request(1, 1, 5)) + ld(3, request(9, 4, 2)))},
      {"a field no schema knows after it", upload(request(3, 0, 2)) + vi(999, 1)},
      {"exactly the limit", upload(request(4, 0, limit))},
      {"one over the limit", upload(request(4, 0, limit + 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peek = base::protos::peek_upload_request(c.bytes);
    auto msg = base::protos::decode_message(c.bytes);
    ASSERT_TRUE(msg) << msg.error();
    ASSERT_TRUE(msg->file_action().has_receive());
    const auto& r = msg->file_action().receive();
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->files, static_cast<std::uint64_t>(r.files_size()));
    EXPECT_EQ(peek->id, r.id());
    EXPECT_EQ(peek->file_num, r.file_num());
  }
}

TEST(UploadRequestPeek, GivesNothingForOtherOrBrokenBytes) {
  const std::string good = upload(request(7, 2, 3));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no upload request", ld(17, ld(1, ld(1, "/home")))},
      {"a request replaced by a listing request", upload(request(1, 0, 3)) + ld(17, ld(1, ld(1, "/home")))},
      {"a request replaced inside its action", ld(17, ld(3, request(1, 0, 3)) + ld(1, ld(1, "/home")))},
      {"a request replaced by another kind of message", upload(request(1, 0, 3)) + ld(18, "")},
      {"an upload field of the wrong kind", vi(17, 3)},
      {"the request field of the wrong kind", ld(17, vi(3, 1))},
      {"a length past the end", tag(17, 2) + varint(200) + ld(3, request(1, 0, 1))},
      {"a request whose own length runs past its action", ld(17, tag(3, 2) + varint(50) + "x")},
      {"field number zero", tag(0, 0) + varint(1) + good},
      {"a group", tag(5, 3) + good},
      {"an unknown wire kind", good + tag(6, 7)},
      {"a varint that never ends", good + tag(1, 0) + std::string(11, '\xff')},
      {"a fixed64 cut short", good + tag(2, 1) + "1234"},
      {"broken inside a file name", ld(17, ld(3, vi(1, 1) + tag(3, 2) + varint(9) + "ab"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(base::protos::peek_upload_request(c.bytes));
  }
  // Cut anywhere inside the request (past the action's header), the bytes
  // no longer hold a complete field: nothing is counted.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(base::protos::peek_upload_request(std::string_view(good).substr(0, cut)));
  }
}
