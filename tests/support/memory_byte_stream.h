// A byte stream over bytes in memory, for fuzz targets that drive a stream
// reader on given input without sockets: reads hand out the input in pieces
// of at most `piece` bytes and then report the end of the stream; writes are
// taken and counted, never kept. After close every read and write fails, as
// on a closed socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vexo_common/tcp.h"

namespace norvalis_test {

class MemoryByteStream final : public vexo_common::tcp::ByteStream {
 public:
  MemoryByteStream(std::vector<std::uint8_t> input, std::size_t piece)
      : input_(std::move(input)), piece_(std::max<std::size_t>(piece, 1)) {}

  vexo_common::Task<vexo_common::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return take(buf);
  }
  vexo_common::Task<vexo_common::Status> write_all(std::span<const std::uint8_t> buf) override {
    if (closed_) co_return vexo_common::Err("closed");
    written_ += buf.size();
    co_return vexo_common::Ok();
  }
  std::optional<vexo_common::Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf) override {
    return take(buf);
  }
  vexo_common::Result<vexo_common::SocketAddr> peer_addr() const override {
    return vexo_common::SocketAddr::v4({127, 0, 0, 1}, 21118);
  }
  void close() override { closed_ = true; }

  std::size_t written() const { return written_; }

 private:
  vexo_common::Result<std::size_t> take(std::span<std::uint8_t> buf) {
    if (closed_) return vexo_common::Err("closed");
    const std::size_t n = std::min({buf.size(), piece_, input_.size() - at_});
    if (n > 0) std::memcpy(buf.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }

  std::vector<std::uint8_t> input_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace norvalis_test
