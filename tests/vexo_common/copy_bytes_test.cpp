// The large-block copy: every byte lands, at every size around its block
// and threshold edges and at the page offsets that slow the C library down.
#include "vexo_common/copy_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(CopyBytes, CopiesEveryByteAtEverySizeAndOffset) {
  const std::size_t sizes[] = {0, 1, 63, 2047, 2048, 2049, 2048 + 63, 4096 + 17, 65536, 65536 + 13};
  const std::size_t offsets[] = {0, 1, 16, 48, 4095};
  std::vector<std::uint8_t> src(70000 + 4096), dst(70000 + 8192);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (auto n : sizes) {
    for (auto off : offsets) {
      SCOPED_TRACE(std::to_string(n) + " bytes at offset " + std::to_string(off));
      std::fill(dst.begin(), dst.end(), 0xee);
      vexo_common::copy_bytes(dst.data() + off, src.data() + 3, n);
      EXPECT_TRUE(std::equal(src.begin() + 3, src.begin() + 3 + static_cast<std::ptrdiff_t>(n),
                             dst.begin() + static_cast<std::ptrdiff_t>(off)));
      // Nothing around the target is touched.
      if (off > 0) {
        EXPECT_EQ(dst[off - 1], 0xee);
      }
      EXPECT_EQ(dst[off + n], 0xee);
    }
  }
}

}  // namespace
