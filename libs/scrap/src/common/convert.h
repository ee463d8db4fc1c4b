// Colour conversion of captured frames into the planar layout an encoder asks
// for (libyuv, BT.601 limited range).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scrap/common/codec.h"
#include "scrap/common/frame.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace scrap::convert {

// A fixed set of worker threads that split one job into bands: `run` calls
// the job once per band, on the workers and on the calling thread, and
// returns when every band is done. One caller at a time.
class RowBands {
 public:
  // `bands` in total, the caller's included: bands - 1 workers (none for 0 or 1).
  explicit RowBands(unsigned bands);
  ~RowBands();
  RowBands(const RowBands&) = delete;
  RowBands& operator=(const RowBands&) = delete;

  unsigned bands() const { return bands_; }
  // Calls job(band) for band 0 .. bands() - 1 and waits for all of them.
  void run(const std::function<void(unsigned band)>& job);

 private:
  using Job = const std::function<void(unsigned)>*;
  struct Worker {
    vexo_common::Channel<Job> jobs;  // closed: the worker ends
    vexo_common::Thread thread;
  };
  unsigned bands_;
  // Each worker reports its band's end here.
  vexo_common::Channel<unsigned> done_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Converts `frame` into `dst` laid out as `layout` (the encoder's YuvFormat).
// `mid` holds an intermediate 4-byte-per-pixel copy when a pair needs two
// steps. Both buffers are kept by the caller from frame to frame and only
// resized. Returns the size of the encoder input (the first bytes of `dst`).
// With `bands`, the rows are split into that many bands converted at once
// (the result is the same). With `keep_unchanged_rows`, the caller vouches
// that `dst` holds the conversion of the capturer's previous frame into the
// same layout: only the frame's changed rows are converted again (all of
// them when `dst` does not have the layout's size).
vexo_common::Result<size_t> convert_to_yuv(const PixelBuffer& frame, const codec::YuvFormat& layout,
                                           std::vector<uint8_t>& dst, std::vector<uint8_t>& mid,
                                           RowBands* bands = nullptr, bool keep_unchanged_rows = false);

}  // namespace scrap::convert
