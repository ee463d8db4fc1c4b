// The connection-manager link: connect or start the window's process, check
// who serves "_cm", then relay `Data` both ways.
#include "server/connection/cm_link.h"

#include <sodium.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "ipc/ipc_auth.h"
#include "platform/linux.h"
#include "server/connection/input_activity.h"
#include "server/connection/connection_policy.h"
#include "server/services/child_processes.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/thread.h"

namespace server::connection {

using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using DataQueue = vexo_common::Channel<ipc::Data>;

// ---- calls that wait for programs ---------------------------------------------

namespace {

// The calls a loop's links run off it, counted on the loop's context (an
// Asio service of it). A call ends by handing its result to a task of that
// loop, and the hand-over wakes the task through the context's timers: so
// when the context is destroyed (the host's context ends its link loop) it
// first waits for the calls still running, each bounded. Made after the
// context's timer service, it is shut down before it (services are shut
// down newest first), while the timers still work.
class OffLoopCalls final : public boost::asio::execution_context::service {
 public:
  struct Count {
    std::mutex mu;
    int running = 0;
    bool waited = false;                // the context's end waits for the last call
    vexo_common::Channel<bool> ended;   // the last call left while it waited
    void leave() {
      std::lock_guard lk(mu);
      if (--running == 0 && waited) (void)ended.send(true);
    }
  };
  static inline boost::asio::execution_context::id id;
  explicit OffLoopCalls(boost::asio::execution_context& ctx) : service(ctx) {}

  // The count of the loop `ex` runs on, with one more call in it.
  static std::shared_ptr<Count> enter(const boost::asio::any_io_executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    { boost::asio::steady_timer timers_first(ex); }  // the timer service comes first
    auto count = boost::asio::use_service<OffLoopCalls>(ctx).count_;
    std::lock_guard lk(count->mu);
    ++count->running;
    return count;
  }

 private:
  void shutdown() override {
    {
      std::lock_guard lk(count_->mu);
      if (count_->running == 0) return;
      count_->waited = true;
    }
    (void)count_->ended.receive_blocking();
  }
  const std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// Runs `call` on a background thread of its own and waits for its result
// without holding up the task's thread. None when the call could not end.
template <class T, class F>
Task<std::optional<T>> off_the_loop(std::string_view name, F call) {
  auto count = OffLoopCalls::enter(co_await boost::asio::this_coro::executor);
  auto [promise, result] = vexo_common::one_shot<T>();
  struct Leave {
    std::shared_ptr<OffLoopCalls::Count> count;
    ~Leave() { count->leave(); }
  };
  try {
    vexo_common::run_in_background(name, [count, p = std::move(promise), call = std::move(call)]() mutable {
      const Leave leave{count};  // once the promise below is set or dropped
      auto promise = std::move(p);
      promise.set(call());
    });
  } catch (...) {
    count->leave();
    throw;
  }
  co_return co_await result.get();
}

}  // namespace

// ---- who serves "_cm" -----------------------------------------------------------

uid_t expected_cm_uid() {
  const uid_t own = ::geteuid();
  if (own != 0) return own;
  // A root host starts the window as the desktop user.
  if (auto active = ipc::active_user_uid(); active && *active != 0) return static_cast<uid_t>(*active);
  return own;
}

Status check_cm_peer(int fd, uid_t expected_uid) {
  const ipc::PeerCred cred = ipc::peer_cred(fd);
  if (!cred.uid) return Err("the peer's credentials cannot be read");
  if (*cred.uid != expected_uid) {
    return Err("the peer runs as uid " + std::to_string(*cred.uid) + ", expected " + std::to_string(expected_uid));
  }
  if (!cred.pid) return Err("the peer's process id cannot be read");
  return ipc::check_peer_exe(*cred.pid, CM_POSTFIX);
}

Task<Result<ipc::IpcConnection>> connect_cm(std::uint64_t ms) {
  // Finding the desktop user of a root host asks the session manager.
  const uid_t uid = (co_await off_the_loop<uid_t>("cm-user", expected_cm_uid)).value_or(::geteuid());
  auto conn = co_await ipc::connect_for_uid(ms, CM_POSTFIX, uid);
  if (!conn) co_return conn.err();
  // Whoever serves "_cm" may accept sessions without a password: only this
  // program, run by the expected user, is taken as the connection manager.
  if (auto checked = check_cm_peer(conn->native_handle(), uid); !checked) {
    NV_WARN(LOG_TARGET, "Refused the process serving ipc{} as connection manager: {}", CM_POSTFIX, checked.error());
    co_return Err(ErrorKind::PermissionDenied, "connection manager refused: " + checked.error());
  }
  co_return std::move(*conn);
}

// ---- starting the window --------------------------------------------------------

namespace {

Result<std::optional<pid_t>> default_start_process() {
  if (platform::linux::current_username() == "root") return platform::linux::run_as_user({"--cm"});
  auto exe = platform::linux::current_exe();
  if (!exe) return exe.err();
  auto pid = platform::linux::spawn_program(exe->string(), {"--cm"});
  if (!pid) return pid.err();
  return std::optional<pid_t>(*pid);
}

ChildProcess child_of(pid_t pid) {
  ChildProcess child;
  child.pid = pid;
  return child;
}


// Starts the connection manager: a root host tries up to ten times, a second
// apart, as the desktop user; any other host once. A root host without a
// desktop user starts nothing and says so: no window can come up to connect to.
Task<Status> start_cm_process(const CmLinkDeps& deps) {
  if (platform::linux::current_username() == "root") {
    Status last;
    for (int attempt = 0; attempt < CM_START_TRIES_AS_ROOT; ++attempt) {
      NV_DEBUG(LOG_TARGET, "Start cm");
      auto started = (co_await off_the_loop<Result<std::optional<pid_t>>>("cm-start", deps.start_process))
                         .value_or(Err("the start of the connection manager did not end"));
      if (started) {
        if (!*started) co_return Err(CM_NO_DESKTOP_USER);
        add_child_process(child_of(**started));
        co_return Status{};
      }
      NV_ERROR(LOG_TARGET, "Failed to run cm: {:?}", started.error());
      last = started.err();
      co_await vexo_common::sleep(deps.clock, 1000ms);
    }
    co_return last;
  }
  NV_DEBUG(LOG_TARGET, "Start cm");
  // The child is listed before the reaper can look for it.
  auto start_listed = [start = deps.start_process]() -> Result<std::optional<pid_t>> {
    auto& children = CHILD_PROCESSES();
    std::lock_guard lk(children.lock);
    auto started = start();
    if (started && *started) children.value.push_back(child_of(**started));
    return started;
  };
  Result<std::optional<pid_t>> started =
      (co_await off_the_loop<Result<std::optional<pid_t>>>("cm-start", std::move(start_listed)))
          .value_or(Err("the start of the connection manager did not end"));
  if (!started) co_return started.err();
  if (*started) wake_child_reaper();
  co_return Status{};
}

Task<Result<ipc::IpcConnection>> connect_or_start(const CmLinkDeps& deps) {
  while ((co_await off_the_loop<bool>("cm-login-screen", deps.nologin_shell)).value_or(false)) {
    co_await vexo_common::sleep(deps.clock, 1000ms);
  }
  auto conn = co_await connect_cm(CM_CONNECT_TIMEOUT_MS);
  if (conn) co_return conn;
  // A process of another program or user is not replaced by a started one.
  if (conn.is(ErrorKind::PermissionDenied)) co_return conn.err();
  if (auto started = co_await start_cm_process(deps); !started) co_return started.err();
  for (int attempt = 0; attempt < CM_CONNECT_TRIES_AFTER_START; ++attempt) {
    co_await vexo_common::sleep(deps.clock, 300ms);
    auto again = co_await connect_cm(CM_CONNECT_TIMEOUT_MS);
    if (again) co_return again;
    if (again.is(ErrorKind::PermissionDenied)) co_return again.err();
  }
  co_return Err("Failed to connect to connection manager");
}

// ---- relaying ----------------------------------------------------------------

// Writes one item of the connection to the window; the error of a failed write.
Task<std::optional<std::string>> to_cm(ipc::IpcConnection& conn, ipc::Data item) {
  if (auto* fs = std::get_if<ipc::data::FS>(&item)) {
    if (auto* block = std::get_if<ipc::fs_request::WriteBlock>(&fs->value)) {
      // The block's bytes follow as a raw frame rather than inside the JSON.
      ipc::Bytes bytes = std::move(block->data);
      block->data.clear();
      if (auto st = co_await conn.send(item); !st) co_return st.error();
      if (auto st = co_await conn.send_raw(std::move(bytes)); !st) co_return st.error();
      co_return std::nullopt;
    }
  }
  if (auto st = co_await conn.send(item); !st) co_return st.error();
  co_return std::nullopt;
}

// Handles one frame from the window; the error that ends the link.
Task<std::optional<std::string>> from_cm(ipc::IpcConnection& conn, Result<std::optional<ipc::Data>> frame,
                                         const CmSink& sink) {
  if (!frame) co_return frame.error();
  if (!*frame) co_return std::nullopt;  // not a message
  ipc::Data data = std::move(**frame);
  if (std::holds_alternative<ipc::data::ClickTime>(data)) {
    const ipc::Data answer = ipc::data::ClickTime{LAST_CLICK_TIME_MS().load()};
    if (auto st = co_await conn.send(answer); !st) co_return st.error();
    co_return std::nullopt;
  }
  if (auto* block = std::get_if<ipc::data::FileBlockFromCM>(&data)) {
    auto bytes = co_await conn.next_raw();
    if (!bytes) co_return bytes.error();
    block->data = std::move(*bytes);
  }
  // A peer message's bytes follow it as a raw frame.
  if (auto* raw = std::get_if<ipc::data::RawMessage>(&data); raw && raw->value.empty()) {
    auto bytes = co_await conn.next_raw();
    if (!bytes) co_return bytes.error();
    raw->value = std::move(*bytes);
  }
  if (!sink(std::move(data))) co_return std::string("send failed because receiver is gone");
  co_return std::nullopt;
}

Task<std::string> relay(ipc::IpcConnection& conn, DataQueue& rx_to_cm, const CmSink& sink) {
  using namespace vexo_common::async_util::operators;
  for (;;) {
    // Every other round, on a coin's throw, the connection's queue is served
    // before the channel is read, so that neither side starves the other.
    if (randombytes_uniform(2) == 0) {
      if (auto item = rx_to_cm.try_receive()) {
        if (auto failed = co_await to_cm(conn, std::move(*item))) co_return *failed;
        continue;
      }
    }
    // The channel read goes first: a frame already buffered wins the round.
    // The queue branch only waits and takes nothing, so losing it drops nothing.
    auto which = co_await (conn.next() || rx_to_cm.ready());
    if (which.index() == 0) {
      if (auto failed = co_await from_cm(conn, std::move(std::get<0>(which)), sink)) co_return *failed;
      continue;
    }
    auto item = rx_to_cm.try_receive();
    if (!item) co_return std::string(CM_LINK_EXPECTED_END);  // closed and drained: the connection has ended
    if (auto failed = co_await to_cm(conn, std::move(*item))) co_return *failed;
  }
}

// Ends once the connection has closed its queue.
Task<void> until_closed(DataQueue& rx) {
  auto waiter = rx.watch(co_await boost::asio::this_coro::executor);
  while (!rx.closed()) co_await waiter.wait();
}

}  // namespace

Task<std::string> cm_link_task(std::shared_ptr<DataQueue> rx_to_cm, CmSink tx_from_cm, CmLinkDeps deps) {
  using namespace vexo_common::async_util::operators;
  if (!deps.clock) deps.clock = vexo_common::system_clock();
  if (!deps.nologin_shell) deps.nologin_shell = platform::linux::active_user_has_nologin_shell;
  if (!deps.start_process) deps.start_process = default_start_process;
  std::string ended;
  {
    // A connection that ends while its link still waits for a desktop user,
    // connects or starts the window ends the link too: nobody is left to
    // show, and the link's waits would otherwise outlive the connection by
    // up to half a minute (or, on a clock that stops, for good).
    // (an optional: what crosses the select must be default-constructible)
    auto connecting = [](const CmLinkDeps& d) -> Task<std::optional<Result<ipc::IpcConnection>>> {
      co_return co_await connect_or_start(d);
    };
    auto reached = co_await (connecting(deps) || until_closed(*rx_to_cm));
    if (reached.index() == 1) {
      ended = std::string(CM_LINK_EXPECTED_END);
    } else if (auto& conn = *std::get<0>(reached); !conn) {
      ended = conn.error();
    } else {
      ended = co_await relay(*conn, *rx_to_cm, tx_from_cm);
    }
  }
  NV_WARN(LOG_TARGET, "{}{}", CM_LINK_ENDED_LOG, ended);
  // Later items of the connection have nobody to go to.
  rx_to_cm->close();
  rx_to_cm->clear();
  co_return ended;
}

void CmQueue::send(ipc::Data data) {
  if (error_) return;
  (void)items_->send(std::move(data));
}

void CmQueue::start(const boost::asio::any_io_executor& ex, CmSink sink, std::function<void(std::string)> ended,
                    CmLinkDeps deps) {
  if (std::exchange(started_, true)) return;
  auto link = [](std::shared_ptr<DataQueue> rx, CmSink to_conn, CmLinkDeps deps,
                 std::function<void(std::string)> ended) -> Task<void> {
    ended(co_await cm_link_task(std::move(rx), std::move(to_conn), std::move(deps)));
  };
  boost::asio::co_spawn(ex, link(items_, std::move(sink), std::move(deps), std::move(ended)), boost::asio::detached);
}

}  // namespace server::connection
