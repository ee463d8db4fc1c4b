// zstd frames that expand far past their own size, made in pieces so that
// the test never holds what they decode to. The program linking this links
// libzstd.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

// One frame of `head` followed by `fill` bytes up to `size` bytes in all; its
// header declares the size when `declared`.
inline std::string zstd_frame_of(std::string_view head, char fill, std::size_t size, bool declared) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (declared) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size);
  const std::string fills(1024 * 1024, fill);
  std::string out, buf(ZSTD_CStreamOutSize(), '\0');
  for (std::size_t done = 0; done < size;) {
    const std::string_view piece =
        done == 0 && !head.empty() ? head.substr(0, size) : std::string_view(fills).substr(0, size - done);
    done += piece.size();
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    const auto mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
    for (bool finished = false; !finished;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx.get(), &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buf.data(), ob.pos);
      finished = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
    }
  }
  return out;
}

}  // namespace testsupport
