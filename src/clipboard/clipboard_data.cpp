#include "clipboard/clipboard_data.h"

#include "vexo_common/common_helpers.h"
#include "vexo_common/compress.h"

namespace clipboard {

namespace {
using Kind = LocalClipboardFormat::Kind;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

const char* side_name(ClipboardSide side) { return side == ClipboardSide::Host ? "host" : "client"; }

const std::vector<LocalClipboardFormat>& CONTENT_FORMATS() {
  static const std::vector<LocalClipboardFormat> formats{
      {Kind::Text, {}},     {Kind::Html, {}},    {Kind::Rtf, {}},
      {Kind::ImageRgba, {}}, {Kind::ImagePng, {}}, {Kind::ImageSvg, {}},
      {Kind::FileUrl, {}},  {Kind::Special, "XML Spreadsheet"}, {Kind::Special, OWNER_MARKER_NAME}};
  return formats;
}

const std::vector<LocalClipboardFormat>& FILE_URL_FORMATS() {
  static const std::vector<LocalClipboardFormat> formats{{Kind::FileUrl, {}}, {Kind::Special, OWNER_MARKER_NAME}};
  return formats;
}

Special owner_marker(ClipboardSide side) {
  return Special{OWNER_MARKER_NAME, Bytes{static_cast<std::uint8_t>(static_cast<std::uint8_t>(side) + 1)}};
}

void add_owner_marker(std::vector<ClipboardData>& entries, ClipboardSide side) {
  entries.emplace_back(owner_marker(side));
}

bool is_marked(const std::vector<ClipboardData>& entries) {
  for (const auto& e : entries) {
    const auto* s = std::get_if<Special>(&e);
    if (s && s->name == OWNER_MARKER_NAME && !s->content.empty() && (s->content[0] & 3) != 0) return true;
  }
  return false;
}

void compress_clipboard_entry(jqb::Clipboard& entry, const Bytes& content) {
  auto packed = vexo_common::compress::compress(content);
  // An empty result is a failed compression: the content goes as it is.
  if (!packed.empty() && packed.size() < content.size()) {
    entry.set_compress(true);
    entry.set_content(packed.data(), packed.size());
  } else {
    entry.set_compress(false);
    entry.set_content(content.data(), content.size());
  }
}

std::optional<jqb::Clipboard> to_wire(const ClipboardData& data) {
  jqb::Clipboard c;
  if (const auto* t = std::get_if<Text>(&data)) {
    c.set_format(jqb::Text);
    compress_clipboard_entry(c, to_bytes(t->text));
  } else if (const auto* h = std::get_if<Html>(&data)) {
    c.set_format(jqb::Html);
    compress_clipboard_entry(c, to_bytes(h->html));
  } else if (const auto* r = std::get_if<Rtf>(&data)) {
    c.set_format(jqb::Rtf);
    compress_clipboard_entry(c, to_bytes(r->rtf));
  } else if (const auto* img = std::get_if<Image>(&data)) {
    if (const auto* rgba = std::get_if<ImageRgba>(&img->image)) {
      c.set_format(jqb::ImageRgba);
      c.set_width(static_cast<std::int32_t>(rgba->width));
      c.set_height(static_cast<std::int32_t>(rgba->height));
      compress_clipboard_entry(c, rgba->pixels);
    } else if (const auto* png = std::get_if<ImagePng>(&img->image)) {
      // PNG is compressed already: another pass only costs time.
      c.set_format(jqb::ImagePng);
      c.set_compress(false);
      c.set_content(png->png.data(), png->png.size());
    } else {
      c.set_format(jqb::ImageSvg);
      compress_clipboard_entry(c, to_bytes(std::get<ImageSvg>(img->image).svg));
    }
  } else if (const auto* s = std::get_if<Special>(&data)) {
    c.set_format(jqb::Special);
    c.set_special_name(s->name);
    compress_clipboard_entry(c, s->content);
  } else {
    return std::nullopt;
  }
  return c;
}

bool is_valid_utf8(const Bytes& b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> utf8_prefix(std::span<const std::uint8_t> content, std::size_t limit) {
  const std::size_t n = std::min(content.size(), limit);
  Bytes head(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(n));
  if (is_valid_utf8(head)) return std::string(head.begin(), head.end());
  if (n < content.size()) {
    // A character cut by the limit: its lead byte is among the last three.
    for (std::size_t cut = 1; cut <= 3 && cut < n; ++cut) {
      const std::uint8_t lead = head[n - cut];
      if ((lead & 0xC0) == 0x80) continue;
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need <= cut) break;
      head.resize(n - cut);
      if (is_valid_utf8(head)) return std::string(head.begin(), head.end());
      break;
    }
  }
  return std::nullopt;
}

std::vector<ClipboardData> clipboard_entries_from_msg(const std::vector<jqb::Clipboard>& entries) {
  std::vector<ClipboardData> out;
  for (const auto& e : entries) {
    Bytes content(e.content().begin(), e.content().end());
    if (e.compress()) {
      auto unpacked = vexo_common::compress::decompress(content);
      // Content that does not decompress is dropped (an empty content is
      // never sent compressed: its frame would be longer).
      if (unpacked.empty()) continue;
      content = std::move(unpacked);
    }
    switch (e.format()) {
      case jqb::Text:
        if (is_valid_utf8(content)) out.emplace_back(Text{to_string(content)});
        break;
      case jqb::Rtf:
        if (is_valid_utf8(content)) out.emplace_back(Rtf{to_string(content)});
        break;
      case jqb::Html:
        if (is_valid_utf8(content)) out.emplace_back(Html{to_string(content)});
        break;
      case jqb::ImageRgba: {
        if (e.width() <= 0 || e.height() <= 0) break;
        const auto w = static_cast<std::uint64_t>(e.width()), h = static_cast<std::uint64_t>(e.height());
        if (content.size() != w * h * 4) break;
        out.emplace_back(Image{ImageRgba{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                         std::move(content)}});
        break;
      }
      case jqb::ImagePng:
        out.emplace_back(Image{ImagePng{std::move(content)}});
        break;
      case jqb::ImageSvg:
        out.emplace_back(Image{ImageSvg{is_valid_utf8(content) ? to_string(content) : std::string()}});
        break;
      case jqb::Special:
        out.emplace_back(Special{e.special_name(), std::move(content)});
        break;
      default:
        break;
    }
  }
  return out;
}

bool is_support_multi_clipboard(const std::string& peer_version, const std::string& peer_platform) {
  using vexo_common::version_to_number;
  const auto v = version_to_number(peer_version);
  if (v < version_to_number("1.3.0")) return false;
  if (peer_platform.empty() || peer_platform == "iOS") return false;
  if (peer_platform == "Android") return v >= version_to_number("1.3.3");
  return true;
}

std::optional<jqb::Message> clipboard_msg_from_data(const std::string& peer_version, const std::string& peer_platform,
                                                    const jqb::MultiClipboards& data) {
  if (is_support_multi_clipboard(peer_version, peer_platform)) return std::nullopt;
  for (const auto& c : data.clipboards()) {
    if (c.format() != jqb::Text) continue;
    jqb::Message msg;
    *msg.mutable_clipboard() = c;
    return msg;
  }
  return std::nullopt;
}

}  // namespace clipboard
