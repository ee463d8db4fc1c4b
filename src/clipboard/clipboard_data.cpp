#include "clipboard/clipboard_data.h"

#include <algorithm>
#include <type_traits>

#include "vexo_common/common_helpers.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/utf8.h"

namespace clipboard {

namespace {
using Kind = LocalClipboardFormat::Kind;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// An entry past what is left of the message's room, or one that does not
// decompress: a peer can send these in a loop, so the line is held back.
void drop_entry_note(const jqb::Clipboard& e, std::size_t sent, std::size_t limit) {
  NV_WARN_THROTTLED(vexo_common::log::shared_throttle(), LOG_TARGET,
                    "Clipboard entry dropped: it does not decompress or holds more than the {} bytes left of the {} "
                    "bytes one message may hold in all (format {}, {} bytes sent)",
                    limit, MAX_CLIPBOARD_MESSAGE_BYTES, static_cast<int>(e.format()), sent);
}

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

bool is_valid_utf8(std::span<const std::uint8_t> b) {
  return vexo_common::is_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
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

namespace {

bool is_text_format(jqb::ClipboardFormat f) {
  return f == jqb::Text || f == jqb::Rtf || f == jqb::Html || f == jqb::ImageSvg;
}

// The entry's content, decoded into the buffer it is kept in, when it holds at
// most `limit` bytes; none when it is larger or does not decompress. `Out` is
// std::string or Bytes.
// The entry's content is let go of in every case: what it held is either
// in the result or not wanted.
template <class Out>
std::optional<Out> entry_content(jqb::Clipboard& e, std::size_t limit) {
  std::string raw = std::move(*e.mutable_content());
  e.clear_content();
  if (!e.compress()) {
    if (raw.size() > limit) return std::nullopt;
    if constexpr (std::is_same_v<Out, std::string>) {
      return raw;
    } else {
      return Out(raw.begin(), raw.end());
    }
  }
  Out out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
  if (!vexo_common::compress::decompress_into({p, raw.size()}, out, limit)) return std::nullopt;
  // Content that does not decompress is dropped (an empty content is never
  // sent compressed: its frame would be longer).
  if (out.empty()) return std::nullopt;
  return out;
}

bool entry_may_give_content(const jqb::Clipboard& e) {
  const auto& raw = e.content();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  switch (e.format()) {
    case jqb::Text:
    case jqb::Rtf:
    case jqb::Html: return e.compress() || is_valid_utf8(bytes);
    case jqb::ImageSvg:
    case jqb::ImagePng:
    case jqb::Special: return true;
    case jqb::ImageRgba:
      if (e.width() <= 0 || e.height() <= 0) return false;
      return e.compress() ||
             raw.size() == static_cast<std::uint64_t>(e.width()) * static_cast<std::uint64_t>(e.height()) * 4;
    default: return false;
  }
}

}  // namespace

bool may_give_content(const std::vector<jqb::Clipboard>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const jqb::Clipboard& e) { return entry_may_give_content(e); });
}

std::vector<ClipboardData> clipboard_entries_from_msg(std::vector<jqb::Clipboard> entries) {
  std::vector<ClipboardData> out;
  // What the entries of one message may hold in all once decoded: each is
  // decoded within what the earlier ones left.
  std::size_t left = MAX_CLIPBOARD_MESSAGE_BYTES;
  for (auto& e : entries) {
    const std::size_t sent = e.content().size();
    const std::size_t limit = std::min(left, vexo_common::compress::DECOMPRESS_LIMIT);
    if (is_text_format(e.format())) {
      auto text = entry_content<std::string>(e, limit);
      if (!text) {
        drop_entry_note(e, sent, limit);
        continue;
      }
      if (!is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))) {
        if (e.format() != jqb::ImageSvg) continue;
        text->clear();
      }
      left -= text->size();
      switch (e.format()) {
        case jqb::Text: out.emplace_back(Text{std::move(*text)}); break;
        case jqb::Rtf: out.emplace_back(Rtf{std::move(*text)}); break;
        case jqb::Html: out.emplace_back(Html{std::move(*text)}); break;
        default: out.emplace_back(Image{ImageSvg{std::move(*text)}}); break;
      }
      continue;
    }
    if (e.format() != jqb::ImageRgba && e.format() != jqb::ImagePng && e.format() != jqb::Special) continue;
    auto content = entry_content<Bytes>(e, limit);
    if (!content) {
      drop_entry_note(e, sent, limit);
      continue;
    }
    switch (e.format()) {
      case jqb::ImageRgba: {
        if (e.width() <= 0 || e.height() <= 0) break;
        const auto w = static_cast<std::uint64_t>(e.width()), h = static_cast<std::uint64_t>(e.height());
        if (content->size() != w * h * 4) break;
        left -= content->size();
        out.emplace_back(Image{ImageRgba{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                         std::move(*content)}});
        break;
      }
      case jqb::ImagePng:
        left -= content->size();
        out.emplace_back(Image{ImagePng{std::move(*content)}});
        break;
      default:
        left -= content->size();
        out.emplace_back(Special{e.special_name(), std::move(*content)});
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
