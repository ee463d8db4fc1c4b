#include "base/protos/upload_request_peek.h"

#include "base/protos/wire_format.h"
#include "message.pb.h"

namespace base::protos {

namespace {

using namespace detail;

// Message.file_action = 17, FileAction.receive = 3, and in
// FileTransferReceiveRequest id = 1, files = 3, file_num = 4.
constexpr std::uint32_t kFileAction = 17;
constexpr std::uint32_t kReceive = 3;
constexpr std::uint32_t kId = 1;
constexpr std::uint32_t kFiles = 3;
constexpr std::uint32_t kFileNum = 4;

struct Field {
  std::uint32_t number = 0;
  std::uint32_t type = 0;
  std::uint64_t value = 0;   // a varint's value
  std::string_view bytes;    // a delimited field's content
};

// Reads the field at `p`; false at the end or on a malformed field (groups
// included: none of these messages has one).
bool next_field(const std::uint8_t*& p, const std::uint8_t* end, Field& f, bool& bad) {
  bad = false;
  if (p == end) return false;
  std::uint64_t tag = 0;
  if (read_varint64(p, end, tag) != ReadStatus::Ok || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) {
    bad = true;
    return false;
  }
  f.number = static_cast<std::uint32_t>(tag >> 3);
  f.type = static_cast<std::uint32_t>(tag & 7);
  switch (f.type) {
    case kVarint:
      if (read_varint64(p, end, f.value) == ReadStatus::Ok) return true;
      break;
    case kFixed64:
    case kFixed32: {
      const std::size_t n = f.type == kFixed64 ? 8 : 4;
      if (static_cast<std::size_t>(end - p) >= n) {
        p += n;
        return true;
      }
      break;
    }
    case kDelimited: {
      std::uint64_t n = 0;
      if (read_varint64(p, end, n) == ReadStatus::Ok && n <= static_cast<std::uint64_t>(end - p)) {
        f.bytes = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
        return true;
      }
      break;
    }
    default:
      break;
  }
  bad = true;
  return false;
}

// Calls `fn` with each field of `bytes`; false when they are malformed.
template <class Fn>
bool each_field(std::string_view bytes, Fn&& fn) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  Field f;
  bool bad = false;
  while (next_field(p, end, f, bad))
    if (!fn(f)) return false;
  return !bad;
}

}  // namespace

std::optional<UploadRequestPeek> peek_upload_request(std::string_view bytes) {
  // Both the message and its file action are unions: as in decoding, a
  // later member of one replaces an earlier one, so only the last request
  // counts, and only if nothing came after it. Fields the schema does not
  // know replace nothing.
  const auto* message = jqb::Message::descriptor();
  const auto* file_action = jqb::FileAction::descriptor();
  std::optional<UploadRequestPeek> last;
  const bool ok = each_field(bytes, [&](const Field& member) {
    if (!message->FindFieldByNumber(static_cast<int>(member.number))) return true;
    last.reset();
    if (member.number != kFileAction || member.type != kDelimited) return true;
    return each_field(member.bytes, [&](const Field& action) {
      if (!file_action->FindFieldByNumber(static_cast<int>(action.number))) return true;
      last.reset();
      if (action.number != kReceive || action.type != kDelimited) return true;
      UploadRequestPeek peek;
      const bool well_formed = each_field(action.bytes, [&](const Field& f) {
        if (f.number == kFiles && f.type == kDelimited) {
          ++peek.files;
        } else if (f.number == kId && f.type == kVarint) {
          peek.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
        } else if (f.number == kFileNum && f.type == kVarint) {
          peek.file_num = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
        }
        return true;
      });
      if (well_formed) last = peek;
      return well_formed;
    });
  });
  if (!ok) return std::nullopt;
  return last;
}

}  // namespace base::protos
