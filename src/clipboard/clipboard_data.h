// The clipboard content model shared by both sides of a session, and its
// mapping to and from the peer's `Clipboard` entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "message.pb.h"

namespace clipboard {

inline constexpr const char* LOG_TARGET = "libnorvalis::clipboard";

using Bytes = std::vector<std::uint8_t>;

// The side an operation acts for; the numbers are those written in the
// owner marker (plus one).
enum class ClipboardSide : std::uint8_t { Host = 0, Client = 1 };
const char* side_name(ClipboardSide side);  // "host", "client"

// The private format that marks content this system wrote for a peer. Other
// programs do not know it; its one byte is the side plus one.
inline constexpr const char* OWNER_MARKER_NAME = "org.norvalis.clipowner";
static_assert(std::char_traits<char>::length(OWNER_MARKER_NAME) == 22);

struct ImageRgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // 4 bytes a pixel, R G B A
  bool operator==(const ImageRgba&) const = default;
};
struct ImagePng {
  Bytes png;
  bool operator==(const ImagePng&) const = default;
};
struct ImageSvg {
  std::string svg;
  bool operator==(const ImageSvg&) const = default;
};
using ClipboardImage = std::variant<ImageRgba, ImagePng, ImageSvg>;

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Html {
  std::string html;
  bool operator==(const Html&) const = default;
};
struct Rtf {
  std::string rtf;
  bool operator==(const Rtf&) const = default;
};
struct Image {
  ClipboardImage image;
  bool operator==(const Image&) const = default;
};
// A format carried without being interpreted.
struct Special {
  std::string name;
  Bytes content;
  bool operator==(const Special&) const = default;
};
struct FileUrl {
  std::vector<std::string> paths;
  bool operator==(const FileUrl&) const = default;
};
using ClipboardData = std::variant<Text, Html, Rtf, Image, Special, FileUrl>;
// Entries written to the desktop clipboard, shared with the backend that
// serves them: a large content is held once, however many names offer it.
using SharedEntries = std::shared_ptr<const std::vector<ClipboardData>>;

// A kind asked for when reading.
struct LocalClipboardFormat {
  enum class Kind { Text, Html, Rtf, ImageRgba, ImagePng, ImageSvg, FileUrl, Special } kind;
  std::string special_name;  // for Special
  bool operator==(const LocalClipboardFormat&) const = default;
};

// What the content loops read, in this order.
const std::vector<LocalClipboardFormat>& CONTENT_FORMATS();
const std::vector<LocalClipboardFormat>& FILE_URL_FORMATS();

// The marker entry for the side.
Special owner_marker(ClipboardSide side);
// Appends the marker entry.
void add_owner_marker(std::vector<ClipboardData>& entries, ClipboardSide side);
// Whether the entries carry a marker of either side.
bool is_marked(const std::vector<ClipboardData>& entries);

// One entry as sent to a peer; none for file lists (they go by the file
// clipboard). Contents are compressed when that makes them shorter; PNG
// never is.
std::optional<jqb::Clipboard> to_wire(const ClipboardData& data);
// The compression rule alone: compressed when shorter, else as is. A failed
// compression sends the content uncompressed.
void compress_clipboard_entry(jqb::Clipboard& entry, const Bytes& content);
// What the usable entries of one received message may hold in all, decoded:
// each entry keeps the 256 MiB limit of its own, and together they stay
// within this, so a small message cannot make the host hold gigabytes.
inline constexpr std::size_t MAX_CLIPBOARD_MESSAGE_BYTES = 256u * 1024 * 1024;

// The received entries that are usable, in order; the others are dropped
// (bad UTF-8 text, an RGBA image whose size does not match, unknown
// formats, content that does not decompress, content past what is left of
// MAX_CLIPBOARD_MESSAGE_BYTES, with a line in the log).
// Each entry's content is moved out of the message where it can be (plain
// text) and let go as soon as it is decoded, so the message and its decoded
// form are not both held whole.
std::vector<ClipboardData> clipboard_entries_from_msg(std::vector<jqb::Clipboard> entries);
// Whether one of the entries may give content, as far as can be told without
// decoding: a compressed entry is judged only once decoded.
bool may_give_content(const std::vector<jqb::Clipboard>& entries);

// Whether the peer understands `multi_clipboards`: 1.3.0 or later, a known
// platform other than iOS, Android from 1.3.3.
bool is_support_multi_clipboard(const std::string& peer_version, const std::string& peer_platform);
// For a peer without multi-clipboards: its single text entry as a
// `clipboard` message (none without text). None for peers that take the
// list as it is.
std::optional<jqb::Message> clipboard_msg_from_data(const std::string& peer_version, const std::string& peer_platform,
                                                    const jqb::MultiClipboards& data);

// The UTF-8 check used for received texts.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// At most the first `limit` bytes as text: a character cut by the limit is
// left out; none when the bytes are not UTF-8.
std::optional<std::string> utf8_prefix(std::span<const std::uint8_t> content, std::size_t limit);

}  // namespace clipboard
