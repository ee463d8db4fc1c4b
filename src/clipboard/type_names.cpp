#include "clipboard/type_names.h"

#include <algorithm>

#include "clipboard/access.h"

namespace clipboard::type_names {

namespace {

using Kind = LocalClipboardFormat::Kind;

// X11 programs name UTF-8 text by its atom first; Wayland programs by MIME.
constexpr const char* kX11Text[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};
constexpr const char* kWaylandText[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// The X11 text names whose content is UTF-8; the others carry Latin-1.
constexpr const char* kX11Utf8Text[] = {"UTF8_STRING", "text/plain;charset=utf-8"};
constexpr const char* kHtml[] = {"text/html"};
constexpr const char* kRtf[] = {"text/rtf", "application/rtf"};
constexpr const char* kPng[] = {"image/png"};
constexpr const char* kSvg[] = {"image/svg+xml"};
constexpr const char* kUri[] = {"text/uri-list"};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::span<const char* const> names(Kind kind, Desktop desktop) {
  switch (kind) {
    case Kind::Text: return desktop == Desktop::X11 ? std::span<const char* const>(kX11Text) : kWaylandText;
    case Kind::Html: return kHtml;
    case Kind::Rtf: return kRtf;
    case Kind::ImagePng: return kPng;
    case Kind::ImageSvg: return kSvg;
    case Kind::FileUrl: return kUri;
    case Kind::ImageRgba:  // programs offer encoded images only
    case Kind::Special: break;
  }
  return {};
}

std::optional<std::string> choose(const LocalClipboardFormat& format, Desktop desktop,
                                  const std::function<bool(const std::string&)>& offered) {
  if (format.kind == Kind::Special) {
    if (!format.special_name.empty() && offered(format.special_name)) return format.special_name;
    return std::nullopt;
  }
  for (const char* name : names(format.kind, desktop))
    if (offered(name)) return std::string(name);
  if (format.kind == Kind::FileUrl && offered(kGnomeFiles)) return std::string(kGnomeFiles);
  return std::nullopt;
}

std::optional<ClipboardData> to_data(const LocalClipboardFormat& format, const std::string& name, Bytes b) {
  switch (format.kind) {
    case Kind::Text: return Text{name == "STRING" ? latin1_to_utf8(b) : std::string(b.begin(), b.end())};
    case Kind::Html: return Html{std::string(b.begin(), b.end())};
    case Kind::Rtf: return Rtf{std::string(b.begin(), b.end())};
    case Kind::ImagePng: return Image{ImagePng{std::move(b)}};
    case Kind::ImageSvg: return Image{ImageSvg{std::string(b.begin(), b.end())}};
    case Kind::FileUrl: {
      std::string list(b.begin(), b.end());
      if (name == kGnomeFiles) {
        // "copy" or "cut" first, then the URIs one a line.
        const auto nl = list.find('\n');
        list = nl == std::string::npos ? std::string() : list.substr(nl + 1);
      }
      return FileUrl{x11::uri_list_to_paths(list)};
    }
    case Kind::Special: return Special{format.special_name, std::move(b)};
    case Kind::ImageRgba: break;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, SharedBytes>> offer(const SharedEntries& entries, Desktop desktop) {
  std::vector<std::pair<std::string, SharedBytes>> out;
  auto put = [&](const std::string& name, const SharedBytes& data) {
    if (name.empty()) return;
    for (const auto& [taken, _] : out)
      if (taken == name) return;
    out.emplace_back(name, data);
  };
  // A view of content held by the entries, and a buffer of its own.
  auto view = [&](const auto& content) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(content.data());
    return std::make_shared<const ByteView>(ByteView{entries, {p, content.size()}});
  };
  auto own = [](Bytes b) {
    auto held = std::make_shared<const Bytes>(std::move(b));
    return std::make_shared<const ByteView>(ByteView{held, {held->data(), held->size()}});
  };
  for (const auto& e : *entries) {
    if (const auto* t = std::get_if<Text>(&e)) {
      const SharedBytes utf8 = view(t->text);
      if (desktop == Desktop::Wayland) {
        for (const char* name : kWaylandText) put(name, utf8);
        continue;
      }
      for (const char* name : kX11Utf8Text) put(name, utf8);
      // ASCII reads the same in Latin-1.
      const bool ascii = std::all_of(utf8->begin(), utf8->end(), [](std::uint8_t c) { return c < 0x80; });
      SharedBytes l1 = ascii ? utf8 : nullptr;
      if (!ascii)
        if (auto converted = utf8_to_latin1(t->text)) l1 = own(std::move(*converted));
      if (l1)
        for (const char* name : kX11Text)
          if (std::string_view(name) != kX11Utf8Text[0] && std::string_view(name) != kX11Utf8Text[1]) put(name, l1);
    } else if (const auto* h = std::get_if<Html>(&e)) {
      put(kHtml[0], view(h->html));
    } else if (const auto* r = std::get_if<Rtf>(&e)) {
      const SharedBytes rtf = view(r->rtf);
      for (const char* name : kRtf) put(name, rtf);
    } else if (const auto* img = std::get_if<Image>(&e)) {
      if (const auto* png = std::get_if<ImagePng>(&img->image)) {
        put(kPng[0], view(png->png));
      } else if (const auto* rgba = std::get_if<ImageRgba>(&img->image)) {
        auto png_bytes = encode_png(*rgba);
        if (!png_bytes.empty()) put(kPng[0], own(std::move(png_bytes)));
      } else {
        put(kSvg[0], view(std::get<ImageSvg>(img->image).svg));
      }
    } else if (const auto* s = std::get_if<Special>(&e)) {
      put(s->name, view(s->content));
    } else if (const auto* f = std::get_if<FileUrl>(&e)) {
      const std::string list = x11::paths_to_uri_list(f->paths);
      put(kUri[0], own(bytes_of(list)));
      put(kGnomeFiles, own(bytes_of("copy\n" + list)));
    }
  }
  return out;
}

std::string latin1_to_utf8(const Bytes& b) {
  std::string out;
  for (std::uint8_t ch : b) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::optional<Bytes> utf8_to_latin1(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto ch = static_cast<std::uint8_t>(s[i]);
    if (ch < 0x80) {
      out.push_back(ch);
    } else if ((ch == 0xC2 || ch == 0xC3) && i + 1 < s.size()) {
      out.push_back(static_cast<std::uint8_t>(((ch & 0x03) << 6) | (static_cast<std::uint8_t>(s[++i]) & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace clipboard::type_names
