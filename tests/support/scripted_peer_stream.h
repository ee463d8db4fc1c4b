// A byte stream whose far end is a script that answers what it is sent, for
// fuzz targets that play the peer of a reader that speaks first: the bytes
// written are cut into frames as on a TCP link and each one is handed to
// `heard`; reads hand out the bytes `say` returns, in pieces of at most
// `piece` bytes, and ask it again once they are all read (nothing more is
// the end of the stream). The script is asked only by a read that finds
// nothing left, so it has heard every frame written before that read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vexo_common/bytes_codec.h"
#include "vexo_common/tcp.h"

namespace norvalis_test {

class ScriptedPeerStream final : public vexo_common::tcp::ByteStream {
 public:
  using Heard = std::function<void(std::span<const std::uint8_t>)>;
  using Say = std::function<std::vector<std::uint8_t>()>;

  ScriptedPeerStream(Heard heard, Say say, std::size_t piece)
      : heard_(std::move(heard)), say_(std::move(say)), piece_(std::max<std::size_t>(piece, 1)) {}

  vexo_common::Task<vexo_common::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (closed_) co_return vexo_common::Err("closed");
    if (at_ == pending_.size()) {
      pending_ = say_();
      at_ = 0;
    }
    const std::size_t n = std::min({buf.size(), piece_, pending_.size() - at_});
    if (n > 0) std::memcpy(buf.data(), pending_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  vexo_common::Task<vexo_common::Status> write_all(std::span<const std::uint8_t> buf) override {
    if (closed_) co_return vexo_common::Err("closed");
    written_.append(buf);
    while (true) {
      auto frame = codec_.decode(written_);
      // What the far end cannot cut into frames it stops listening to.
      if (!frame || !*frame) break;
      heard_(**frame);
    }
    co_return vexo_common::Ok();
  }
  vexo_common::Result<vexo_common::SocketAddr> peer_addr() const override {
    return vexo_common::SocketAddr::v4({127, 0, 0, 1}, 21118);
  }
  void close() override { closed_ = true; }

 private:
  Heard heard_;
  Say say_;
  std::size_t piece_;
  std::vector<std::uint8_t> pending_;
  std::size_t at_ = 0;
  vexo_common::bytes_codec::BytesCodec codec_;
  vexo_common::bytes_codec::ByteBuffer written_;
  bool closed_ = false;
};

}  // namespace norvalis_test
