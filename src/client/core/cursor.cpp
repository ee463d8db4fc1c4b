#include "client/core/cursor.h"

#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace client {

using vexo_common::Err;
using vexo_common::ErrorKind;

vexo_common::Result<jqb::CursorData> decompress_cursor(const jqb::CursorData& data) {
  const std::int32_t w = data.width(), h = data.height();
  if (w < 1 || w > kMaxCursorSide || h < 1 || h > kMaxCursorSide)
    return Err(ErrorKind::InvalidData, "invalid source size " + std::to_string(w) + "x" + std::to_string(h));
  if (data.hotx() < 0 || data.hotx() >= w || data.hoty() < 0 || data.hoty() >= h)
    return Err(ErrorKind::InvalidData, "hotspot (" + std::to_string(data.hotx()) + "," + std::to_string(data.hoty()) +
                                           ") is outside the cursor image");
  const std::size_t expected = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  const std::size_t bound = ZSTD_compressBound(expected);
  if (data.colors().size() > bound)
    return Err(ErrorKind::InvalidData, "compressed cursor data too large: " + std::to_string(data.colors().size()) +
                                           " bytes (limit " + std::to_string(bound) + ")");
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return Err(ErrorKind::OutOfMemory, ZSTD_getErrorString(ZSTD_error_memory_allocation));
  std::string rgba(expected, '\0');
  const std::size_t n = ZSTD_decompressDCtx(ctx.get(), rgba.data(), rgba.size(), data.colors().data(), data.colors().size());
  if (ZSTD_isError(n)) return Err(ErrorKind::InvalidData, ZSTD_getErrorName(n));
  if (n != expected)
    return Err(ErrorKind::InvalidData,
               "invalid RGBA length: expected " + std::to_string(expected) + ", got " + std::to_string(n));
  jqb::CursorData out = data;
  out.set_colors(std::move(rgba));
  return out;
}

std::uint64_t cursor_data_hash(const jqb::CursorData& data) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> st(XXH3_createState(), &XXH3_freeState);
  XXH3_64bits_reset(st.get());
  for (std::int32_t v : {data.width(), data.height(), data.hotx(), data.hoty()}) {
    const auto u = static_cast<std::uint32_t>(v);
    const std::array<unsigned char, 4> le = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                             static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    XXH3_64bits_update(st.get(), le.data(), le.size());
  }
  XXH3_64bits_update(st.get(), data.colors().data(), data.colors().size());
  return XXH3_64bits_digest(st.get());
}

jqb::CursorData new_cursor_entry(std::uint64_t key, const std::string& colors, std::int32_t hotx, std::int32_t hoty,
                                 std::int32_t width, std::int32_t height) {
  jqb::CursorData e;
  e.set_id(key);
  e.set_colors(colors);
  e.set_hotx(hotx);
  e.set_hoty(hoty);
  e.set_width(width);
  e.set_height(height);
  return e;
}

void CursorCache::insert(jqb::CursorData entry) {
  const std::uint64_t key = entry.id();
  entries_.write([&](Entries& e) {
    if (auto old = e.by_key.find(key); old != e.by_key.end()) {
      e.bytes -= old->second.data.colors().size();
      e.by_age.erase(old->second.seq);
      e.by_key.erase(old);
    }
    const std::uint64_t seq = e.next_seq++;
    e.bytes += entry.colors().size();
    e.by_key.emplace(key, Stored{std::move(entry), seq});
    e.by_age.emplace(seq, key);
    // The newest shape always stays: it is the one the windows show now.
    while (e.by_key.size() > 1 && (e.by_key.size() > kMaxCachedCursors || e.bytes > kMaxCachedCursorBytes)) {
      auto oldest = e.by_age.begin();
      auto gone = e.by_key.find(oldest->second);
      e.bytes -= gone->second.data.colors().size();
      e.by_key.erase(gone);
      e.by_age.erase(oldest);
    }
  });
}

std::optional<jqb::CursorData> CursorCache::get(std::uint64_t key) const {
  return entries_.read([&](const Entries& e) -> std::optional<jqb::CursorData> {
    auto it = e.by_key.find(key);
    if (it == e.by_key.end()) return std::nullopt;
    return it->second.data;
  });
}

std::size_t CursorCache::size() const {
  return entries_.read([](const Entries& e) { return e.by_key.size(); });
}

void CursorCache::clear() {
  entries_.write([](Entries& e) { e = Entries{}; });
}

}  // namespace client
