// A copy for large blocks that does not go through the C library's memcpy.
// On some processors (several AMD server parts among them) glibc copies
// blocks past a few KiB with `rep movsb`, which runs at a fraction of the
// memory's speed when the two buffers sit at nearly the same offset within
// a page, as two heap blocks of the same size often do: a 64 KiB copy then
// costs as much as sealing the block. The forwarded data's hot paths copy
// with this instead.
#pragma once

#include <cstddef>

namespace vexo_common {

// Copies `n` bytes; the ranges must not overlap.
void copy_bytes(void* dst, const void* src, std::size_t n);

}  // namespace vexo_common
