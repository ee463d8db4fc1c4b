// The codec libraries' zero fills of their large buffers, which leave the
// pages that hold nothing yet as they are.
//
// libvpx and libaom zero each buffer they allocate, most sized for the worst
// case: a 1080p VP9 encoder's creation wrote zeros over a 100 MB token buffer
// and its first frame over some 130 MB more, all of it resident until the
// pages were found zeroed and given back; at 3840x2160 the creation alone
// touched about 430 MB. A fresh page of private anonymous memory reads as
// zeros already, so writing zeros to it only makes it resident.
#pragma once

#include <cstddef>

namespace scrap::vpxcodec {

// Points libvpx's and libaom's calls of memset at zero_fill_leaving_unbacked
// for fills of zeros of at least kLeastUnbackedFill bytes (any other fill goes
// to memset as before). Done once per process; true when both libraries
// were reached. Not in sanitizer builds, whose memset checks what it writes.
bool keep_codec_zero_fills_unbacked();
inline constexpr size_t kLeastUnbackedFill = size_t(1) << 20;

// memset(dst, 0, n), except that whole pages of private anonymous memory
// that are neither resident nor swapped out (they read as zeros) are left
// unwritten, and so not resident. Memory of any other kind (a file's, a
// shared mapping's, whose pages hold what their object holds) and every page
// with content is written as memset writes it; so is everything when the
// kernel's page map cannot be read.
void* zero_fill_leaving_unbacked(void* dst, size_t n);

// Gives back the whole pages of [p, p + n), which the caller knows to hold
// zeros, of memory this process allocated (private anonymous memory): they
// read as zeros again when touched. Pages at either end that the range holds
// only in part stay. Returns the bytes given back.
size_t release_zeroed_range(void* p, size_t n);

// For tests: whether the codec libraries' hooked fills leave untouched pages
// so (on by default), to measure the libraries' plain behaviour beside it.
void set_codec_zero_fills_unbacked(bool on);

}  // namespace scrap::vpxcodec
