// libFuzzer target over a peer's cursor shapes: the input is a `CursorData`
// message as it arrives, checked and unpacked the way a session does before
// it caches and shows the shape. Besides crashes and sanitizer reports it
// stops when an image comes out that is not width x height RGBA pixels or
// whose sides or hotspot lie outside the accepted bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/core/cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jqb::CursorData in;
  if (!in.ParseFromArray(data, static_cast<int>(size))) return 0;
  (void)client::cursor_data_hash(in);
  auto out = client::decompress_cursor(in);
  if (!out) return 0;
  const std::int32_t w = out->width(), h = out->height();
  if (w < 1 || h < 1 || w > client::kMaxCursorSide || h > client::kMaxCursorSide) std::abort();
  if (out->hotx() < 0 || out->hotx() >= w || out->hoty() < 0 || out->hoty() >= h) std::abort();
  if (out->colors().size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) std::abort();
  return 0;
}
