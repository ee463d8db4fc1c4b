#include "ui_cm_interface/cm_ipc.h"

#include "vexo_common/async_util.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "event_hub/global_events.h"
#include "ipc/pa_server.h"
#include "ui_cm_interface/cm_write_jobs.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace ui_cm_interface {
namespace {

namespace asio = boost::asio;
namespace data = ipc::data;
using vexo_common::Result;
using vexo_common::Task;

// The next frame, wrapped so that it can be one result of a parallel group.
Task<std::optional<Result<std::optional<ipc::Data>>>> next_frame(ipc::IpcConnection& conn) {
  co_return co_await conn.next();
}

Task<bool> queue_ready(DataSender q) { co_return co_await q->ready(); }

// The most of a chat message's text handed on to the window, which keeps far
// less: a flood of large messages must not queue megabytes for it. Its whole
// size goes with it ("size"), for the window's note on what it cut.
constexpr std::size_t kChatTextToWindow = 64 * 1024;
Task<bool> log_ready(std::shared_ptr<JobLogQueue> q) { co_return co_await q->ready(); }

// One host connection. It lives in passes: a pass ends when the connection
// logs in, when Authorize was written (the host connection now serves its
// peer), or for good on Close, Disconnected, a read error or a write error.
class CmConnectionTask {
 public:
  explicit CmConnectionTask(ipc::IpcConnection conn) : conn_(std::move(conn)) {}

  Task<void> run_all() {
    NV_DEBUG(LOG_TARGET, "ipc task begin");
    auto ticker_alive = std::make_shared<bool>(true);  // read jobs handed over
    asio::co_spawn(co_await asio::this_coro::executor, read_job_ticker(read_jobs_, tx_, conn_id_, ticker_alive),
                   asio::detached);
    while (running_) co_await run();
    *ticker_alive = false;
    tx_->close();
    job_log_->close();
    if (conn_id_ > 0) end_connection(conn_id_, close_);
    NV_DEBUG(LOG_TARGET, "ipc task end");
  }

 private:
  // One pass; true from a handler ends it.
  Task<void> run() {
    running_ = false;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // One flat group: the queue branches only wait (they take nothing), so
      // a frame that the read branch already took is never lost to another
      // branch's win.
      auto [order, frame_ex, frame, queue_ex, queue_ok, log_ex, log_ok] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, next_frame(conn_), asio::deferred),
                                                           asio::co_spawn(ex, queue_ready(tx_), asio::deferred),
                                                           asio::co_spawn(ex, log_ready(job_log_), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)queue_ex;
      (void)queue_ok;
      (void)log_ex;
      (void)log_ok;
      if (frame_ex || !frame) co_return;
      // A frame read before the group was cancelled counts too; a failure of
      // the read branch counts only when it finished first (otherwise it is
      // the cancellation).
      if (frame->ok()) {
        if (**frame) {
          const bool end = co_await handle_frame(std::move(***frame));
          if (end) co_return;
        }
      } else if (order[0] == 0) {
        NV_INFO(LOG_TARGET, "cm ipc connection closed: {}", frame->error());
        co_return;
      }
      if (auto item = tx_->try_receive()) {
        const bool end = co_await write(std::move(*item));
        if (end) co_return;
      }
      if (auto text = job_log_->try_receive())
        event_hub::push_cm_event("cm_file_transfer_log", {{"transfer", std::move(*text)}});
    }
  }

  Task<bool> write(ipc::Data item) {
    if (auto* raw = std::get_if<data::RawMessage>(&item)) {
      // The peer message follows as a raw frame: inside the JSON its bytes
      // would be a text four times their size (a listing's, hundreds of
      // MiB) on both ends of the channel.
      ipc::Bytes bytes = std::move(raw->value);
      raw->value.clear();
      auto st = co_await conn_.send(item);
      if (st) st = co_await conn_.send_raw(std::move(bytes));
      if (!st) {
        NV_ERROR(LOG_TARGET, "error encountered in IPC task, quitting: {}", st.error());
        co_return true;
      }
      co_return false;
    }
    if (auto* block = std::get_if<data::FileBlockFromCM>(&item)) {
      ipc::Bytes bytes = std::move(block->data);
      block->data.clear();
      auto st = co_await conn_.send(item);
      if (!st) {
        NV_ERROR(LOG_TARGET, "error sending FileBlockFromCM metadata: {}", st.error());
        co_return true;
      }
      st = co_await conn_.send_raw(std::move(bytes));
      if (!st) {
        NV_ERROR(LOG_TARGET, "error sending FileBlockFromCM data: {}", st.error());
        co_return true;
      }
      co_return false;
    }
    const bool authorize = std::holds_alternative<data::Authorize>(item);
    auto st = co_await conn_.send_taken(std::move(item));
    if (!st) {
      NV_ERROR(LOG_TARGET, "error encountered in IPC task, quitting: {}", st.error());
      co_return true;
    }
    if (authorize) {
      running_ = true;
      co_return true;
    }
    co_return false;
  }

  Task<bool> handle_frame(ipc::Data msg) {
    if (auto* login = std::get_if<data::Login>(&msg)) {
      NV_DEBUG(LOG_TARGET, "conn_id: {}", login->id);
      add_connection(*login, tx_);
      conn_id_ = login->id;
      running_ = true;
      co_return true;
    }
    if (auto* chat = std::get_if<data::ChatMessage>(&msg)) {
      const std::size_t size = chat->text.size();
      if (size > kChatTextToWindow) chat->text.resize(kChatTextToWindow);
      event_hub::EventFields fields{{"id", std::to_string(conn_id_)},
                                    {"text", std::move(chat->text)},
                                    {"size", std::to_string(size)}};
      // What the host connection's rate dropped before this text (or, with
      // no text, lately), for the window's note.
      if (chat->dropped) fields.emplace_back("dropped", std::to_string(*chat->dropped));
      event_hub::push_cm_event("chat_server_mode", fields);
    } else if (auto* perm = std::get_if<data::SwitchPermission>(&msg)) {
      if (perm->name == "privacy_mode") set_privacy_mode(conn_id_, perm->enabled);
    } else if (auto* click = std::get_if<data::ClickTime>(&msg)) {
      // Keep the latest click of all connections: the window asks every
      // connected peer before it trusts a click, and the answers may come
      // in any order.
      auto& latest = CLICK_TIME();
      std::int64_t seen = latest.load();
      while (click->value > seen && !latest.compare_exchange_weak(seen, click->value)) {
      }
    } else if (std::holds_alternative<data::Close>(msg)) {
      NV_INFO(LOG_TARGET, "cm ipc connection closed from connection request");
      co_return true;
    } else if (std::holds_alternative<data::Disconnected>(msg)) {
      close_ = false;
      NV_INFO(LOG_TARGET, "cm ipc connection disconnect");
      co_return true;
    } else if (auto* fs = std::get_if<data::FS>(&msg)) {
      co_await handle_fs_request(std::move(fs->value));
    } else if (auto* theme = std::get_if<data::Theme>(&msg)) {
      event_hub::push_cm_event("theme", {{"dark", theme->value}});
    } else if (auto* lang = std::get_if<data::Language>(&msg)) {
      vexo_common::config::LocalConfig::set_option("lang", lang->value);
      event_hub::push_cm_event("language", {});
    } else if (auto* portable = std::get_if<data::DataPortableService>(&msg)) {
      if (auto* show = std::get_if<ipc::portable::CmShowElevation>(&portable->value))
        event_hub::push_cm_event("show_elevation", {{"show", show->value ? "true" : "false"}});
    } else if (std::holds_alternative<data::VoiceCallIncoming>(msg)) {
      mark_voice_call(conn_id_, VoiceCallMark::Incoming);
    } else if (std::holds_alternative<data::StartVoiceCall>(msg)) {
      mark_voice_call(conn_id_, VoiceCallMark::Started);
    } else if (std::holds_alternative<data::CloseVoiceCall>(msg)) {
      mark_voice_call(conn_id_, VoiceCallMark::Closed);
    } else if (auto* log = std::get_if<data::FileTransferLog>(&msg)) {
      event_hub::push_cm_event("cm_file_transfer_log", {{log->name, log->value}});
    }
    co_return false;
  }

  Task<void> handle_fs_request(ipc::FS request) {
    bool dropped = false;
    if (auto* block = std::get_if<ipc::fs_request::WriteBlock>(&request)) {
      // The block's bytes follow as the next frame.
      auto raw = co_await conn_.next_raw();
      if (raw)
        block->data = std::move(*raw);
      else
        dropped = true;
    }
    if (!dropped) co_await handle_fs(std::move(request), write_jobs_, read_jobs_, tx_, job_log_.get());
    event_hub::push_cm_event("cm_file_transfer_log", {{"transfer", transfer_jobs_to_json(write_jobs_)}});
  }

  ipc::IpcConnection conn_;
  DataSender tx_ = std::make_shared<DataQueue>();
  std::shared_ptr<JobLogQueue> job_log_ = std::make_shared<JobLogQueue>();
  // Kept across passes: accepting the connection must not drop an upload
  // that is under way.
  WriteJobs write_jobs_;
  std::int32_t conn_id_ = 0;
  // file transfer: read jobs a host connection handed over
  ReadJobs read_jobs_;
  bool close_ = true;
  bool running_ = true;
};

}  // namespace

Task<void> serve_cm_connection(ipc::IpcConnection conn) {
  CmConnectionTask task(std::move(conn));
  co_await task.run_all();
}

Task<void> start_ipc() {
  auto listener = co_await ipc::new_listener("_cm");
  if (!listener) {
    NV_ERROR(LOG_TARGET, "Failed to start cm ipc server: {}", listener.error());
    quit_cm();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  while (!listener->ended()) {
    auto conn = co_await listener->accept();
    if (!conn) {
      if (listener->ended()) break;
      NV_ERROR(LOG_TARGET, "Couldn't get cm client: {}", conn.error());
      continue;
    }
    NV_DEBUG(LOG_TARGET, "Got new connection");
    asio::co_spawn(ex, serve_cm_connection(std::move(*conn)), asio::detached);
  }
  quit_cm();
}

vexo_common::LoopThread start_cm_ipc() { return vexo_common::LoopThread("cm-ipc", start_ipc); }

void cm_init() {
  // One "_cm" server per process: a second listener on the same socket would
  // fail and end the process.
  // The server's loop is the process's: stopped and joined at a normal exit
  // (the connection manager's own end, quit_cm, is a quick_exit).
  static std::once_flag once;
  static vexo_common::LoopThread cm_ipc;
  std::call_once(once, [] {
    ipc::spawn_pa_server();
    cm_ipc = start_cm_ipc();
  });
}

}  // namespace ui_cm_interface
