// A scripted connection manager: listens on the real "_cm" socket of the
// test's private IPC directory, on a runtime thread of its own, and lets the
// test take the connections of host links and read and write their frames.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "vexo_common/async_util.h"

namespace servertest {

class ScriptedCm {
 public:
  ScriptedCm() : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    auto listener = run(ipc::new_listener("_cm"));
    if (listener) listener_ = std::make_unique<ipc::Listener>(std::move(*listener));
  }
  ~ScriptedCm() {
    run_void([this]() -> vexo_common::Task<void> {
      conn_.reset();
      listener_.reset();
      co_return;
    }());
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool listening() const { return listener_ != nullptr; }

  // Takes the next link's connection (within 5 s).
  bool accept() {
    auto conn = run([this]() -> vexo_common::Task<vexo_common::Result<ipc::IpcConnection>> {
      co_return co_await vexo_common::async_util::run_with_timeout(5000, listener_->accept());
    }());
    if (!conn) return false;
    conn_ = std::make_unique<ipc::IpcConnection>(std::move(*conn));
    return true;
  }
  // The next frame as a message (none: not a message), or the read error.
  vexo_common::Result<std::optional<ipc::Data>> next(std::uint64_t ms = 5000) {
    return run([this, ms]() -> vexo_common::Task<vexo_common::Result<std::optional<ipc::Data>>> {
      co_return co_await conn_->next_timeout(ms);
    }());
  }
  // The next message of type M, skipping others (none within 5 s).
  template <class M>
  std::optional<M> expect() {
    for (;;) {
      auto n = next();
      if (!n) return std::nullopt;
      if (*n) {
        if (auto* m = std::get_if<M>(&**n)) return *m;
      }
    }
  }
  vexo_common::Result<std::vector<std::uint8_t>> next_raw() {
    return run([this]() -> vexo_common::Task<vexo_common::Result<std::vector<std::uint8_t>>> {
      co_return co_await vexo_common::async_util::run_with_timeout(5000, conn_->next_raw());
    }());
  }
  vexo_common::Status send(ipc::Data data) {
    return run([this, data = std::move(data)]() -> vexo_common::Task<vexo_common::Status> {
      co_return co_await conn_->send(data);
    }());
  }
  vexo_common::Status send_raw(std::vector<std::uint8_t> bytes) {
    return run([this, bytes = std::move(bytes)]() -> vexo_common::Task<vexo_common::Status> {
      co_return co_await conn_->send_raw(bytes);
    }());
  }
  // Drops the current connection (the link reads the end of its stream).
  void drop() {
    run_void([this]() -> vexo_common::Task<void> {
      conn_.reset();
      co_return;
    }());
  }

 private:
  template <class T>
  T run(vexo_common::Task<T> op) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    boost::asio::co_spawn(
        io_,
        [op = std::move(op), done]() mutable -> vexo_common::Task<void> { done->set_value(co_await std::move(op)); },
        boost::asio::detached);
    return fut.get();
  }
  void run_void(vexo_common::Task<void> op) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    boost::asio::co_spawn(
        io_,
        [op = std::move(op), done]() mutable -> vexo_common::Task<void> {
          co_await std::move(op);
          done->set_value();
        },
        boost::asio::detached);
    fut.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<ipc::IpcConnection> conn_;
};

}  // namespace servertest
