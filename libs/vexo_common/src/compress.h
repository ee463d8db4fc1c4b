// zstd compression of byte buffers (file-transfer blocks, cursor images,
// terminal output, cache files) and decompression with an output limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexo_common::compress {

inline constexpr const char* LOG_TARGET = "vexo_common::compress";

// Largest output decompress accepts (256 MiB).
inline constexpr std::size_t DECOMPRESS_LIMIT = 268435456;

// One zstd frame (level 3, content size in the header, no checksum), made with
// a compression context kept per thread. Empty on failure.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data);

// Every frame of `data`, decoded in order. Empty when the input is empty,
// is not valid zstd, ends inside a frame, or expands past DECOMPRESS_LIMIT.
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data);

// The same into `out` with a limit of the caller's (at most DECOMPRESS_LIMIT).
// `out` is allocated once, at its final size: from the frame headers when
// every frame declares its size (a declared size past the limit costs
// nothing), else from a first decoding pass that keeps nothing. False (and
// `out` empty) on the failures above.
bool decompress_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::size_t limit);
bool decompress_into(std::span<const std::uint8_t> data, std::string& out, std::size_t limit);

}  // namespace vexo_common::compress
