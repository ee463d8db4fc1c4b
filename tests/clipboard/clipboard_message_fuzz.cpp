// Fuzz target: a peer message carrying clipboard content or a file-clipboard
// request, decoded as the host and the client do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clipboard/clipboard_data.h"
#include "clipboard_file/clipboard_file.h"
#include "base/protos/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  std::vector<jqb::Clipboard> entries;
  if (msg->has_clipboard()) entries.push_back(msg->clipboard());
  if (msg->has_multi_clipboards())
    entries.assign(msg->multi_clipboards().clipboards().begin(), msg->multi_clipboards().clipboards().end());
  for (const auto& e : clipboard::clipboard_entries_from_msg(entries)) {
    if (const auto* t = std::get_if<clipboard::Text>(&e)) {
      if (!clipboard::is_valid_utf8(clipboard::Bytes(t->text.begin(), t->text.end()))) std::abort();
    }
    if (const auto* img = std::get_if<clipboard::Image>(&e)) {
      if (const auto* rgba = std::get_if<clipboard::ImageRgba>(&img->image)) {
        if (rgba->pixels.size() != static_cast<std::uint64_t>(rgba->width) * rgba->height * 4) std::abort();
      }
    }
  }
  if (msg->has_cliprdr()) {
    if (auto ev = clipboard_file::message_to_event(msg->cliprdr())) {
      if (auto* r = std::get_if<clipboard_file::ev::FormatDataResponse>(&*ev))
        (void)clipboard_file::parse_file_descriptors(r->format_data, 1);
    }
  }
  return 0;
}
