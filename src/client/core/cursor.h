// Cursor shapes from the peer: the check and unpacking of a `CursorData`
// image (zstd-compressed RGBA), the session's cache of shapes by key, and for
// peers older than 1.5.0 the map that merges identical images sent under
// different ids by their content hash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "message.pb.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace client {

// Largest width and height of a cursor image.
inline constexpr std::int32_t kMaxCursorSide = 512;

// Checks the geometry and the compressed size, then unpacks the image: the
// message with `colors` replaced by width x height x 4 RGBA bytes.
vexo_common::Result<jqb::CursorData> decompress_cursor(const jqb::CursorData& data);

// XXH3-64 over width, height, hotx, hoty (32-bit little-endian each) and the
// compressed bytes.
std::uint64_t cursor_data_hash(const jqb::CursorData& data);

// The cache entry of an accepted shape: the compressed bytes as received.
jqb::CursorData new_cursor_entry(std::uint64_t key, const std::string& colors, std::int32_t hotx, std::int32_t hoty,
                                 std::int32_t width, std::int32_t height);

// What one session's cache keeps at most: a desktop's shapes number in the
// tens, and a peer that sends ever new ones must not make this side keep
// them all (each may be about 1 MiB compressed).
inline constexpr std::size_t kMaxCachedCursors = 512;
inline constexpr std::size_t kMaxCachedCursorBytes = 64u << 20;

// The session's shapes by key (the peer's id, or the content hash for older
// peers). Shared with the UI bridge, which unpacks a shape again on demand.
// Beyond the limits above the shapes stored longest ago give way.
class CursorCache {
 public:
  void insert(jqb::CursorData entry);
  std::optional<jqb::CursorData> get(std::uint64_t key) const;
  std::size_t size() const;
  void clear();

 private:
  struct Stored {
    jqb::CursorData data;
    std::uint64_t seq = 0;  // when it was stored: the key in `by_age`
  };
  struct Entries {
    std::map<std::uint64_t, Stored> by_key;
    std::map<std::uint64_t, std::uint64_t> by_age;  // seq -> key, oldest first
    std::size_t bytes = 0;                          // compressed bytes held
    std::uint64_t next_seq = 0;
  };
  vexo_common::RwLocked<Entries> entries_;
};

// Peer ids to content hashes, and the hashes accepted before (older peers).
struct CursorIdMap {
  std::map<std::uint64_t, std::uint64_t> ids;
  std::set<std::uint64_t> known;
  void insert(std::uint64_t id, std::uint64_t hash) {
    ids[id] = hash;
    known.insert(hash);
  }
  std::uint64_t remap(std::uint64_t id) const {
    auto it = ids.find(id);
    return it == ids.end() ? id : it->second;
  }
};

}  // namespace client
