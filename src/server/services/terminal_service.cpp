#include "server/services/terminal_service.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>

#include "server/services/uuid.h"
#include "vexo_common/compress.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/log_throttle.h"

namespace server::terminal_service {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;

namespace {
constexpr const char* TERMINAL_SERVICE_LOG_TARGET = "libnorvalis::server::terminal_service";

std::mutex& clock_mu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<vexo_common::Clock>& clock_slot() {
  static auto* clock = new std::shared_ptr<vexo_common::Clock>(vexo_common::system_clock());
  return *clock;
}
std::shared_ptr<vexo_common::Clock> clock() {
  std::lock_guard lk(clock_mu());
  return clock_slot();
}

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<TerminalService>> services;
};
// The process-wide records are never destroyed: the cleanup thread and the
// shells' threads may still use them while the process exits.
Registry& TERMINAL_SERVICES() {
  static Registry* r = new Registry;
  return *r;
}
struct PendingChildren {
  std::mutex mu;
  std::vector<std::unique_ptr<Child>> children;
};
PendingChildren& PENDING_CHILDREN() {
  static PendingChildren* p = new PendingChildren;
  return *p;
}
// The cleanup thread, started with the first service. Unlike the records
// above it is destroyed at exit, which stops and joins the thread before the
// process ends (the records it sweeps are never destroyed).
struct CleanupThread {
  std::mutex mu;
  std::optional<vexo_common::Thread> thread;
};
CleanupThread& TERMINAL_CLEANUP_THREAD() {
  static CleanupThread t;
  return t;
}

std::string pid_text(const Child& c) {
  auto pid = c.pid();
  return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

void cleanup_idle(const vexo_common::StopToken& stop) {
  NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Started cleanup task");
  auto last_sweep = clock()->now();
  for (;;) {
    reap_pending_children();
    if (clock()->now() - last_sweep > std::chrono::seconds(300)) {
      sweep_idle(clock()->now());
      last_sweep = clock()->now();
    }
    // The machine's pause, not the service clock's: a test's clock must not
    // be moved by this thread.
    if (stop.wait_for(*vexo_common::system_clock(), std::chrono::milliseconds(100))) return;
  }
}

std::uint16_t cut16(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }

// Moves queued output into the replay buffer (and to `out`): at most
// `at_most` chunks, and none once `bytes` have been taken. The bytes taken.
std::size_t drain_into_buffer(TerminalSession& s, std::size_t at_most, std::size_t bytes,
                              std::vector<std::string>* out) {
  std::size_t taken = 0;
  if (!s.output_rx) return taken;
  for (std::size_t i = 0; i < at_most && taken < bytes; ++i) {
    auto chunk = s.output_rx->try_receive();
    if (!chunk) break;
    taken += chunk->size();
    s.output_buffer.append(*chunk);
    if (out) out->push_back(std::move(*chunk));
  }
  return taken;
}

jqb::TerminalResponse opened(std::int32_t id, const std::string& message, std::uint32_t pid,
                             const std::string& service_id, const std::vector<std::int32_t>& others, bool replay) {
  jqb::TerminalResponse r;
  auto* o = r.mutable_opened();
  o->set_terminal_id(id);
  o->set_success(true);
  o->set_message(message);
  o->set_pid(pid);
  o->set_service_id(service_id);
  for (auto other : others) o->add_persistent_sessions(other);
  o->set_replay_terminal_output(replay);
  return r;
}

// The other sessions' ids for the first open after an attach, clearing the
// flag; empty otherwise. Service locked.
std::vector<std::int32_t> take_persistent_sessions(TerminalService& svc, std::int32_t except) {
  std::vector<std::int32_t> ids;
  if (!svc.reconnect_pending) return ids;
  for (const auto& [id, s] : svc.sessions)
    if (id != except) ids.push_back(id);
  svc.reconnect_pending = false;
  return ids;
}

Result<jqb::TerminalResponse> reattach(TerminalService& svc, std::int32_t id, TerminalSession& s) {
  std::lock_guard lk(s.mu);
  drain_into_buffer(s, CHANNEL_CAPACITY, SIZE_MAX, nullptr);
  std::string replay = s.output_buffer.recent();
  const bool has_replay = !replay.empty();
  PostOpen po;
  po.redraw_phase = 1;
  po.redraw_attempts_left = 3;
  if (has_replay) po.pending_replay = std::move(replay);
  s.post_open = std::move(po);
  auto others = take_persistent_sessions(svc, id);
  return opened(id,
                has_replay ? "Reconnected to existing terminal with pending output" : "Reconnected to existing terminal",
                s.pid, svc.service_id, others, has_replay);
}

Result<jqb::TerminalResponse> create_terminal(TerminalService& svc, const jqb::OpenTerminal& req) {
  const std::int32_t id = req.terminal_id();
  NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Creating new terminal {} for service {}", id, svc.service_id);
  auto session = std::make_shared<TerminalSession>();
  session->rows = cut16(req.rows());
  session->cols = cut16(req.cols());
  NV_DEBUG(TERMINAL_SERVICE_LOG_TARGET, "Opening PTY with size: {}x{}", req.rows(), req.cols());
  auto pty = Pty::open(session->rows, session->cols);
  if (!pty) {
    NV_DEBUG(TERMINAL_SERVICE_LOG_TARGET, "openpty: {}", pty.error());
    return Err("Failed to open PTY");
  }
  const std::string shell = choose_shell();
  NV_DEBUG(TERMINAL_SERVICE_LOG_TARGET, "Using shell: {}", shell);
  NV_DEBUG(TERMINAL_SERVICE_LOG_TARGET, "Spawning shell process...");
  auto child = spawn_on(*pty, shell);
  if (!child) {
    NV_DEBUG(TERMINAL_SERVICE_LOG_TARGET, "spawn {}: {}", shell, child.error());
    return Err("Failed to spawn command");
  }
  // Only the shell holds the slave side from here on: the master reports the
  // end of the stream once the shell has let go of it.
  pty->close_slave();
  auto writer_fd = pty->dup_master();
  if (!writer_fd) {
    (void)(*child)->kill();
    push_pending_child(std::move(*child));
    return Err("Failed to get writer");
  }
  auto reader_fd = pty->dup_master();
  if (!reader_fd) {
    ::close(*writer_fd);
    (void)(*child)->kill();
    push_pending_child(std::move(*child));
    return Err("Failed to get reader");
  }
  // Both threads use the master without blocking (the flag belongs to the
  // open file, shared by the duplicates). Set here, before either starts: a
  // writer that began a blocking write before the reader set it would wait
  // for ever on a shell that stopped reading, and the close with it.
  ::fcntl(*writer_fd, F_SETFL, ::fcntl(*writer_fd, F_GETFL) | O_NONBLOCK);
  session->pid = (*child)->pid().value_or(0);
  auto input = make_chunk_queue();
  auto output = make_chunk_queue();
  session->writer_thread.emplace(writer_loop, id, input, *writer_fd);
  session->reader_thread.emplace(reader_loop, id, output, *reader_fd, session->stop);
  session->pty.emplace(std::move(*pty));
  session->child = std::move(*child);
  session->input_tx = input;
  session->output_rx = output;
  session->post_open = PostOpen{};
  auto others = take_persistent_sessions(svc, id);
  NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Terminal {} opened successfully with PID {}", id, session->pid);
  const std::uint32_t pid = session->pid;
  svc.sessions[id] = std::move(session);
  return opened(id, "Terminal opened", pid, svc.service_id, others, false);
}

std::shared_ptr<TerminalSession> find_session(TerminalService& svc, std::int32_t id) {
  std::lock_guard lk(svc.mu);
  auto it = svc.sessions.find(id);
  return it == svc.sessions.end() ? nullptr : it->second;
}
}  // namespace

void set_clock_for_tests(std::shared_ptr<vexo_common::Clock> c) {
  std::lock_guard lk(clock_mu());
  clock_slot() = c ? std::move(c) : vexo_common::system_clock();
}

// ---- sessions

TerminalSession::~TerminalSession() { close(); }

bool TerminalSession::reader_finished() const { return output_rx && output_rx->closed(); }

void TerminalSession::close() {
  post_open.reset();
  stop->store(true);
  if (input_tx) {
    // Not waited for: a shell that stopped reading would keep the close
    // (and the connection that asks for it) waiting for ever.
    switch (input_tx->send("\r\n")) {
      case vexo_common::SendResult::Sent:
      case vexo_common::SendResult::ReplacedOldest: break;
      case vexo_common::SendResult::Full:
        NV_WARN(TERMINAL_SERVICE_LOG_TARGET, "Failed to send final newline to the terminal: the input queue is full");
        break;
      case vexo_common::SendResult::Closed:
        NV_WARN(TERMINAL_SERVICE_LOG_TARGET, "Failed to send final newline to the terminal: sending on a closed channel");
        break;
    }
    input_tx->close();
    input_tx.reset();
  }
  if (output_rx) {
    output_rx->close();
    output_rx->clear();
    output_rx.reset();
  }
  pty.reset();
  if (reader_thread && reader_thread->joinable()) reader_thread->join();
  reader_thread.reset();
  if (writer_thread && writer_thread->joinable()) writer_thread->join();
  writer_thread.reset();
  if (child) {
    (void)child->kill();
    push_pending_child(std::move(child));
  }
}

// ---- the registry

std::optional<std::shared_ptr<TerminalService>> get_terminal_service(const std::string& service_id) {
  auto& reg = TERMINAL_SERVICES();
  std::lock_guard lk(reg.mu);
  auto it = reg.services.find(service_id);
  if (it == reg.services.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<TerminalService>> get_or_create_service(const std::string& service_id, bool persistent,
                                                              const std::string& peer_id) {
  auto& reg = TERMINAL_SERVICES();
  std::lock_guard lk(reg.mu);
  auto it = reg.services.find(service_id);
  if (it == reg.services.end()) {
    if (reg.services.size() >= MAX_TERMINAL_SERVICES)
      return Err(fmt::format("Maximum number of terminal services ({}) reached", MAX_TERMINAL_SERVICES));
    NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Creating new terminal service: {} (persistent: {})", service_id, persistent);
    auto svc = std::make_shared<TerminalService>();
    svc->service_id = service_id;
    svc->owner_peer_id = peer_id;
    svc->persistent = persistent;
    svc->last_activity = clock()->now();
    it = reg.services.emplace(service_id, std::move(svc)).first;
  } else if (it->second->owner_peer_id != peer_id) {
    // Another peer's shells are never handed over by naming their service.
    return Err(ErrorKind::PermissionDenied, "Terminal service " + service_id + " belongs to another peer");
  }
  {
    auto& ct = TERMINAL_CLEANUP_THREAD();
    std::lock_guard clk(ct.mu);
    if (!ct.thread) ct.thread.emplace("term-cleanup", cleanup_idle);
  }
  auto svc = it->second;
  std::lock_guard slk(svc->mu);
  svc->persistent = persistent;
  svc->reconnect_pending = true;
  for (auto& [id, s] : svc->sessions) {
    std::lock_guard sl(s->mu);
    s->post_open.reset();
  }
  return svc;
}

void remove_service(const std::string& service_id) {
  auto& reg = TERMINAL_SERVICES();
  std::lock_guard lk(reg.mu);
  auto it = reg.services.find(service_id);
  if (it == reg.services.end()) return;
  auto svc = it->second;
  reg.services.erase(it);
  NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Removed service: {}", service_id);
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  {
    std::lock_guard slk(svc->mu);
    for (auto& [id, s] : svc->sessions) sessions.push_back(s);
  }
  for (auto& s : sessions) {
    std::lock_guard sl(s->mu);
    s->close();
  }
}

void push_pending_child(std::unique_ptr<Child> child) {
  if (!child) return;
  auto& p = PENDING_CHILDREN();
  std::lock_guard lk(p.mu);
  p.children.push_back(std::move(child));
}

std::uint64_t session_count() {
  std::uint64_t n = 0;
  {
    auto& reg = TERMINAL_SERVICES();
    std::lock_guard lk(reg.mu);
    n += reg.services.size();
  }
  auto& p = PENDING_CHILDREN();
  std::lock_guard lk(p.mu);
  return n + p.children.size();
}

std::optional<bool> update_persistent(const std::string& service_id, jqb::OptionMessage::BoolOption value) {
  bool flag;
  if (value == jqb::OptionMessage::Yes) flag = true;
  else if (value == jqb::OptionMessage::No) flag = false;
  else return std::nullopt;
  if (auto svc = get_terminal_service(service_id)) {
    std::lock_guard lk((*svc)->mu);
    (*svc)->persistent = flag;
  }
  return flag;
}

void reap_pending_children() {
  auto& p = PENDING_CHILDREN();
  std::lock_guard lk(p.mu);
  for (std::size_t i = 0; i < p.children.size();) {
    auto st = p.children[i]->try_wait();
    if (st && !*st) {
      ++i;
      continue;
    }
    if (st) NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Process exited: {}", pid_text(*p.children[i]));
    else NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Process exited with error: {}, err: {}", pid_text(*p.children[i]), st.error());
    p.children.erase(p.children.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::vector<std::string> sweep_idle(vexo_common::Instant now) {
  std::vector<std::string> ids;
  {
    auto& reg = TERMINAL_SERVICES();
    std::lock_guard lk(reg.mu);
    for (auto& [id, svc] : reg.services) {
      std::lock_guard slk(svc->mu);
      const auto idle = now - svc->last_activity;
      if (!svc->persistent && idle > std::chrono::seconds(3600)) {
        NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Cleaning up idle non-persistent service: {}", id);
        ids.push_back(id);
      } else if (svc->persistent && svc->sessions.empty() && idle > std::chrono::seconds(7200)) {
        NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Cleaning up empty persistent service: {}", id);
        ids.push_back(id);
      }
    }
  }
  for (const auto& id : ids) remove_service(id);
  return ids;
}

// ---- actions

Result<std::optional<jqb::TerminalResponse>> handle_action(const std::string& service_id,
                                                           const jqb::TerminalAction& action) {
  auto found = get_terminal_service(service_id);
  if (!found) {
    jqb::TerminalResponse r;
    r.mutable_error()->set_terminal_id(0);
    r.mutable_error()->set_message("Terminal service " + service_id + " not found");
    return std::optional<jqb::TerminalResponse>(std::move(r));
  }
  auto svc = *found;
  {
    std::lock_guard lk(svc->mu);
    svc->last_activity = clock()->now();
  }
  switch (action.union_case()) {
    case jqb::TerminalAction::kOpen: {
      const auto& req = action.open();
      const std::int32_t id = req.terminal_id();
      std::lock_guard lk(svc->mu);
      auto it = svc->sessions.find(id);
      if (it == svc->sessions.end() && svc->reconnect_pending && !svc->sessions.empty()) {
        auto oldest = svc->sessions.begin();
        NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "Remapping persistent session {} -> {} for reconnection", oldest->first, id);
        auto s = oldest->second;
        svc->sessions.erase(oldest);
        it = svc->sessions.emplace(id, std::move(s)).first;
      }
      Result<jqb::TerminalResponse> r =
          it != svc->sessions.end() ? reattach(*svc, id, *it->second) : create_terminal(*svc, req);
      if (!r) return r.err();
      return std::optional<jqb::TerminalResponse>(std::move(*r));
    }
    case jqb::TerminalAction::kData: {
      const auto& d = action.data();
      auto s = find_session(*svc, d.terminal_id());
      if (!s) return std::optional<jqb::TerminalResponse>{};
      std::shared_ptr<ChunkQueue> tx;
      {
        std::lock_guard lk(s->mu);
        tx = s->input_tx;
      }
      if (tx && tx->send_waiting(d.data()) != vexo_common::SendResult::Sent)
        NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), TERMINAL_SERVICE_LOG_TARGET,
                           "Failed to send data to terminal {}: sending on a closed channel", d.terminal_id());
      return std::optional<jqb::TerminalResponse>{};
    }
    case jqb::TerminalAction::kResize: {
      const auto& rz = action.resize();
      auto s = find_session(*svc, rz.terminal_id());
      if (!s) return std::optional<jqb::TerminalResponse>{};
      std::lock_guard lk(s->mu);
      s->rows = cut16(rz.rows());
      s->cols = cut16(rz.cols());
      if (s->pty) {
        auto st = s->pty->resize(s->rows, s->cols);
        if (!st) return st.err();
      }
      return std::optional<jqb::TerminalResponse>{};
    }
    case jqb::TerminalAction::kClose: {
      const std::int32_t id = action.close().terminal_id();
      std::shared_ptr<TerminalSession> s;
      std::unique_ptr<Child> child;
      {
        std::lock_guard lk(svc->mu);
        auto it = svc->sessions.find(id);
        if (it == svc->sessions.end()) return std::optional<jqb::TerminalResponse>{};
        s = it->second;
        svc->sessions.erase(it);
        std::lock_guard sl(s->mu);
        child = std::move(s->child);
      }
      jqb::TerminalResponse r;
      r.mutable_closed()->set_terminal_id(id);
      if (child) {
        if (auto st = child->kill(); !st) return st.err();
        push_pending_child(std::move(child));
        r.mutable_closed()->set_exit_code(-1);
      } else {
        r.mutable_closed()->set_exit_code(0);
      }
      return std::optional<jqb::TerminalResponse>(std::move(r));
    }
    default:
      return std::optional<jqb::TerminalResponse>{};
  }
}

// ---- the service loop

jqb::TerminalResponse data_message(std::int32_t terminal_id, const std::string& bytes) {
  jqb::TerminalResponse r;
  auto* d = r.mutable_data();
  d->set_terminal_id(terminal_id);
  if (bytes.size() > COMPRESS_ABOVE) {
    auto packed = vexo_common::compress::compress(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // A failed compression (empty result) sends the bytes as they are.
    if (!packed.empty() && packed.size() < bytes.size()) {
      d->set_data(std::string(packed.begin(), packed.end()));
      d->set_compressed(true);
      return r;
    }
  }
  d->set_data(bytes);
  d->set_compressed(false);
  return r;
}

namespace {
// Passes (30 ms each) that an exited shell's terminal waits for its reader
// to deliver the last output; a background process that keeps the terminal
// open does not hold the end report back longer than that.
constexpr int kExitGracePasses = 34;

void redraw_step(std::int32_t id, TerminalSession& s) {
  auto& po = *s.post_open;
  if (po.redraw_phase == 0) return;
  const bool temp = po.redraw_phase == 1;
  if (po.redraw_attempts_left == 0) {
    if (temp)
      NV_WARN(TERMINAL_SERVICE_LOG_TARGET, "Terminal {} SIGWINCH phase 1 (temp resize) failed after {} attempts, giving up", id, 3);
    else
      NV_WARN(TERMINAL_SERVICE_LOG_TARGET, "Terminal {} SIGWINCH phase 2 (restore) failed after {} attempts, giving up", id, 3);
    po.redraw_phase = 0;
    return;
  }
  --po.redraw_attempts_left;
  if (s.rows == 0 || s.cols == 0 || !s.pty) return;
  const std::uint16_t temp_rows = s.rows < 3 ? s.rows + 1 : s.rows - 1;
  auto st = s.pty->resize(temp ? temp_rows : s.rows, s.cols);
  if (!st) {
    NV_WARN(TERMINAL_SERVICE_LOG_TARGET, "Terminal {} SIGWINCH {} failed: {}", id, temp ? "temp resize" : "restore", st.error());
    return;
  }
  if (temp) {
    po.redraw_phase = 2;
    po.redraw_attempts_left = 3;
  } else {
    po.redraw_phase = 0;
  }
}
}  // namespace

std::vector<jqb::TerminalResponse> run_pass(const std::string& service_id, std::size_t room) {
  std::vector<jqb::TerminalResponse> out;
  auto found = get_terminal_service(service_id);
  if (!found) return out;
  auto svc = *found;
  std::vector<std::pair<std::int32_t, std::shared_ptr<TerminalSession>>> snapshot;
  {
    std::lock_guard lk(svc->mu);
    snapshot.assign(svc->sessions.begin(), svc->sessions.end());
  }
  std::vector<std::int32_t> ended;
  for (auto& [id, s] : snapshot) {
    std::lock_guard lk(s->mu);
    if (!s->exited) {
      // The end is reported once the reader has delivered everything the
      // terminal held, not when the shell's exit is first seen, and once the
      // peer has been sent all of it.
      bool done = !s->output_rx || (s->reader_finished() && (!s->post_open || s->output_rx->empty()));
      if (!done && s->child) {
        auto st = s->child->try_wait();
        if (!st) NV_WARN(TERMINAL_SERVICE_LOG_TARGET, "Terminal {} child wait error: {}", id, st.error());
        else if (*st && ++s->passes_since_child_exit > kExitGracePasses) done = true;
      }
      if (done) {
        s->exited = true;
        ended.push_back(id);
      }
    }
    if (!s->post_open) {
      // Only the replay buffer, of a bounded size, takes what nobody watches.
      drain_into_buffer(*s, CHANNEL_CAPACITY, SIZE_MAX, nullptr);
      continue;
    }
    // What the peer is sent is read no faster than the connection takes it;
    // the rest waits in the terminal's bounded queue and then in the
    // pseudo-terminal, which holds the shell back.
    std::vector<std::string> chunks;
    room -= std::min(room, drain_into_buffer(*s, CHANNEL_CAPACITY, room, &chunks));
    auto replay = std::move(s->post_open->pending_replay);
    s->post_open->pending_replay.reset();
    if (replay && !replay->empty()) out.push_back(data_message(id, *replay));
    redraw_step(id, *s);
    for (auto& c : chunks) out.push_back(data_message(id, c));
  }
  if (!ended.empty()) {
    for (std::int32_t id : ended) {
      std::shared_ptr<TerminalSession> s;
      {
        std::lock_guard lk(svc->mu);
        auto it = svc->sessions.find(id);
        if (it != svc->sessions.end()) {
          s = it->second;
          svc->sessions.erase(it);
        }
      }
      int code = 0;
      if (s) {
        std::lock_guard sl(s->mu);
        if (auto child = std::move(s->child)) {
          auto st = child->try_wait();
          if (st && *st) code = **st;
          push_pending_child(std::move(child));
        }
      }
      jqb::TerminalResponse r;
      r.mutable_closed()->set_terminal_id(id);
      r.mutable_closed()->set_exit_code(code);
      out.push_back(std::move(r));
    }
  }
  return out;
}

SharedMessage QueuedOutput::track(jqb::Message msg) {
  const std::size_t size = msg.ByteSizeLong();
  bytes_->fetch_add(size);
  return SharedMessage(new jqb::Message(std::move(msg)), [bytes = bytes_, size](const jqb::Message* m) {
    delete m;
    bytes->fetch_sub(size);
  });
}

Attached start_service(std::string service_id, bool persistent, const std::string& peer_id, ConnHandle conn) {
  if (service_id.empty()) service_id = "ts_" + uuid_v4();
  auto svc = get_or_create_service(service_id, persistent, peer_id);
  if (!svc && svc.err().is(ErrorKind::PermissionDenied)) {
    NV_INFO(TERMINAL_SERVICE_LOG_TARGET, "{}; a new service is made for this connection", svc.error());
    service_id = "ts_" + uuid_v4();
    svc = get_or_create_service(service_id, persistent, peer_id);
  }
  // Passed over: the connection still serves its terminal under the id.
  if (!svc) vexo_common::log::ignored_failure(TERMINAL_SERVICE_LOG_TARGET, svc.error());
  auto core = CoreService::start(service_id, false, [service_id](std::shared_ptr<ServiceCore> c) -> vexo_common::Status {
    QueuedOutput queued;
    while (c->ok()) {
      const std::size_t held = queued.bytes();
      for (auto& r : run_pass(service_id, held < MAX_QUEUED_OUTPUT ? MAX_QUEUED_OUTPUT - held : 0)) {
        jqb::Message msg;
        *msg.mutable_terminal_response() = std::move(r);
        c->broadcast(queued.track(std::move(msg)));
      }
      vexo_common::system_clock()->sleep_for(std::chrono::milliseconds(30));
    }
    end_attach(service_id);
    // What a busy terminal's output took (its messages, the shells' buffers)
    // goes back to the system with the session.
    malloc_trim(0);
    return vexo_common::Ok();
  });
  core->on_subscribe(std::move(conn));
  return Attached{std::move(service_id), std::move(core)};
}

void end_attach(const std::string& service_id) {
  auto s = get_terminal_service(service_id);
  if (!s) return;
  bool persistent_now;
  {
    std::lock_guard lk((*s)->mu);
    persistent_now = (*s)->persistent;
  }
  if (!persistent_now) remove_service(service_id);
}

}  // namespace server::terminal_service
