// The host connection's side of one connection to the connection manager's
// "_cm" socket, driven step by step by a test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipc/channel.h"
#include "vexo_common/async_util.h"

namespace cmtest {

using ipc::Data;
using vexo_common::async_util::block_on;

class HostPeer {
 public:
  bool connect() {
    auto c = block_on(io_, ipc::connect(1000, "_cm"));
    if (!c) return false;
    conn_.emplace(std::move(*c));
    return true;
  }
  void send(const Data& d) { ASSERT_TRUE(block_on(io_, conn_->send(d))); }
  void send_raw(std::vector<std::uint8_t> b) { ASSERT_TRUE(block_on(io_, conn_->send_raw(std::move(b)))); }
  // The next message; none on time-out or a closed connection. A peer
  // message comes with its bytes, which follow it as a raw frame.
  std::optional<Data> next(std::uint64_t ms = 5000) {
    auto r = block_on(io_, conn_->next_timeout(ms));
    if (!r || !*r) return std::nullopt;
    if (auto* raw = std::get_if<ipc::data::RawMessage>(&**r); raw && raw->value.empty()) {
      auto bytes = next_raw();
      if (!bytes) return std::nullopt;
      raw->value = std::move(*bytes);
    }
    return std::move(**r);
  }
  std::optional<std::vector<std::uint8_t>> next_raw() {
    auto r = block_on(io_, vexo_common::async_util::run_with_timeout(5000, conn_->next_raw()));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Whether the connection manager closed the connection.
  bool closed_by_server() {
    auto r = block_on(io_, conn_->next_timeout(5000));
    return !r && r.is(vexo_common::ErrorKind::Closed);
  }
  void drop() { conn_.reset(); }

 private:
  boost::asio::io_context io_;
  std::optional<ipc::IpcConnection> conn_;
};

}  // namespace cmtest
