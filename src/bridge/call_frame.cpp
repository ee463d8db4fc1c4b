#include "bridge/call_frame.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "client/core/session.h"
#include "vexo_common/channel.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/thread.h"

namespace bridge {

static_assert(std::is_same_v<SessionIdArg::Bytes, client::SessionID>,
              "a decoded SessionID argument is the client's session view id");

namespace {

// Where a record of no elements points: never read, never freed.
alignas(8) uint8_t kEmptyBuffer[8];

std::atomic<WirePostFunction>& post_function() {
  static std::atomic<WirePostFunction> fn{nullptr};
  return fn;
}

void* checked_alloc(size_t count, size_t size) {
  void* p = std::calloc(count == 0 ? 1 : count, size);
  if (!p) {
    // Out of memory while building a value for the UI: nothing sensible is
    // left to do.
    std::fputs("norvalis: out of memory in the bridge\n", stderr);
    std::abort();
  }
  return p;
}

void fill(WireValue& out, const Value& value) {
  std::memset(&out, 0, sizeof out);
  struct Visitor {
    WireValue& w;
    void operator()(std::monostate) const { w.kind = WIRE_VALUE_NULL; }
    void operator()(bool b) const {
      w.kind = WIRE_VALUE_BOOL;
      w.as.boolean = b;
    }
    void operator()(int32_t i) const {
      w.kind = WIRE_VALUE_INT32;
      w.as.int32 = i;
    }
    void operator()(int64_t i) const {
      w.kind = WIRE_VALUE_INT64;
      w.as.int64 = i;
    }
    void operator()(double d) const {
      w.kind = WIRE_VALUE_DOUBLE;
      w.as.float64 = d;
    }
    void operator()(const std::string& s) const {
      w.kind = WIRE_VALUE_TEXT;
      w.len = s.size();
      w.as.text = static_cast<char*>(checked_alloc(s.size() + 1, 1));
      std::memcpy(w.as.text, s.data(), s.size());
    }
    void operator()(const Value::List& l) const {
      w.kind = WIRE_VALUE_LIST;
      w.len = l.size();
      if (l.empty()) return;
      w.as.list = static_cast<WireValue*>(checked_alloc(l.size(), sizeof(WireValue)));
      for (size_t i = 0; i < l.size(); ++i) fill(w.as.list[i], l[i]);
    }
    void operator()(const std::vector<int32_t>& l) const {
      w.kind = WIRE_VALUE_INT32_LIST;
      w.len = l.size();
      if (l.empty()) return;
      w.as.int32s = static_cast<int32_t*>(checked_alloc(l.size(), sizeof(int32_t)));
      std::memcpy(w.as.int32s, l.data(), l.size() * sizeof(int32_t));
    }
    void operator()(const std::vector<uint8_t>& l) const {
      w.kind = WIRE_VALUE_BYTES;
      w.len = l.size();
      if (l.empty()) return;
      w.as.bytes = static_cast<uint8_t*>(checked_alloc(l.size(), 1));
      std::memcpy(w.as.bytes, l.data(), l.size());
    }
  };
  std::visit(Visitor{out}, value.v);
}

// Frees what `w` holds (not `w` itself).
void release_contents(WireValue& w) {
  switch (w.kind) {
    case WIRE_VALUE_TEXT:
      std::free(w.as.text);
      break;
    case WIRE_VALUE_LIST:
      for (uint64_t i = 0; i < w.len; ++i) release_contents(w.as.list[i]);
      std::free(w.as.list);
      break;
    case WIRE_VALUE_INT32_LIST:
      std::free(w.as.int32s);
      break;
    case WIRE_VALUE_BYTES:
      std::free(w.as.bytes);
      break;
    default:
      break;
  }
  std::memset(&w, 0, sizeof w);
}

void release_box(WireValue* w) {
  if (!w) return;
  release_contents(*w);
  std::free(w);
}

Value error_message(const char* code, std::string text) {
  return Value(Value::List{Value(1), Value(code), Value(std::move(text)), Value()});
}

// ---- the worker pool --------------------------------------------------------------

// Set once the pool is gone (the process is ending): a job is then dropped.
std::atomic<bool> g_pool_gone{false};

class Pool {
 public:
  static constexpr int kWorkers = 4;

  Pool() {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back("bridge-worker", [this] { work(); });
  }
  // Only at a normal exit: the UI ends by quick_exit, which keeps the
  // workers (and whatever job they are in) to the end. The workers finish
  // the jobs queued, then end and are joined.
  ~Pool() {
    g_pool_gone.store(true);
    jobs_.close();
    workers_.clear();
  }

  void push(std::unique_ptr<detail::Job> job) { (void)jobs_.send(std::move(job)); }

 private:
  void work() {
    while (auto job = jobs_.receive_blocking()) {
      // A job posts its own faults; anything escaping it is logged and the
      // worker goes on.
      try {
        (*job)->run();
        job->reset();
      } catch (...) {
        NV_ERROR(FRAME_LOG_TARGET, "bridge job failed: {}", detail::current_fault_text());
      }
    }
  }

  vexo_common::Channel<std::unique_ptr<detail::Job>> jobs_;
  std::vector<vexo_common::Thread> workers_;  // after the queue: joined before it goes
};

Pool& pool() {
  static Pool p;
  return p;
}

// Takes a byte record: its bytes, the record and its buffer freed.
std::string take_raw(wire_uint_8_list* list) {
  if (!list) return {};
  std::string bytes;
  if (list->len > 0 && list->ptr) {
    bytes.assign(reinterpret_cast<const char*>(list->ptr), static_cast<size_t>(list->len));
    std::free(list->ptr);
  }
  std::free(list);
  return bytes;
}

}  // namespace

// ---- posting --------------------------------------------------------------------

WireValue* box(const Value& value) {
  auto* w = static_cast<WireValue*>(checked_alloc(1, sizeof(WireValue)));
  fill(*w, value);
  return w;
}

bool post(int64_t port, Value value) {
  WirePostFunction fn = post_function().load(std::memory_order_acquire);
  if (!fn) return false;
  WireValue* w = box(value);
  if (fn(port, w)) return true;
  release_box(w);
  return false;
}

bool StreamSink::add(Value item) const {
  return post(port_, Value(Value::List{Value(0), std::move(item)}));
}

struct Reply::State {
  explicit State(int64_t p) : port(p) {}
  ~State() {
    if (!done.exchange(true))
      bridge::post(port, error_message(PANIC_ERROR, "the operation ended without a reply"));
  }
  // Whether this call is the one that replies.
  bool claim() { return !done.exchange(true); }
  int64_t port;
  std::atomic<bool> done{false};
};

Reply::Reply(int64_t port) : state_(std::make_shared<State>(port)) {}

void Reply::post(Value value) const {
  if (state_->claim()) bridge::post(state_->port, Value(Value::List{Value(0), std::move(value)}));
}

void Reply::error(std::string text) const {
  if (state_->claim()) bridge::post(state_->port, error_message(RESULT_ERROR, std::move(text)));
}

void Reply::fault(std::string text) const {
  if (state_->claim()) bridge::post(state_->port, error_message(PANIC_ERROR, std::move(text)));
}

bool Reply::done() const { return state_->done.load(); }
int64_t Reply::port() const { return state_->port; }

// ---- argument takers ----------------------------------------------------------------

std::string take_text(wire_uint_8_list* list) {
  if (!list) return {};
  std::string text;
  if (list->len > 0 && list->ptr) {
    // One copy: valid text as it is, otherwise the repaired text.
    const std::string_view bytes(reinterpret_cast<const char*>(list->ptr), static_cast<size_t>(list->len));
    text = vexo_common::password_security::is_valid_utf8(bytes) ? std::string(bytes)
                                                               : vexo_common::password_security::utf8_lossy(bytes);
    std::free(list->ptr);
  }
  std::free(list);
  return text;
}

std::optional<std::string> take_opt_text(wire_uint_8_list* list) {
  if (!list) return std::nullopt;
  return take_text(list);
}

std::vector<uint8_t> take_bytes(wire_uint_8_list* list) {
  std::string raw = take_raw(list);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

std::vector<int32_t> take_int_list(wire_int_32_list* list) {
  if (!list) return {};
  std::vector<int32_t> out;
  if (list->len > 0 && list->ptr) {
    out.assign(list->ptr, list->ptr + list->len);
    std::free(list->ptr);
  }
  std::free(list);
  return out;
}

std::vector<std::string> take_string_list(wire_StringList* list) {
  if (!list) return {};
  std::vector<std::string> out;
  if (list->len > 0 && list->ptr) {
    out.reserve(static_cast<size_t>(list->len));
    for (int32_t i = 0; i < list->len; ++i) out.push_back(take_text(list->ptr[i]));
    std::free(list->ptr);
  }
  std::free(list);
  return out;
}

const SessionIdArg::Bytes& SessionIdArg::get() const {
  if (!bytes_) throw Fault("invalid uuid slice");
  return *bytes_;
}

SessionIdArg take_session_id(wire_uint_8_list* list) {
  std::string raw = take_raw(list);
  if (raw.size() != 16) return SessionIdArg();
  SessionIdArg::Bytes bytes;
  std::memcpy(bytes.data(), raw.data(), 16);
  return SessionIdArg(bytes);
}

// ---- running operations ----------------------------------------------------------------

namespace detail {

std::string current_fault_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    if (*e.what()) return e.what();
  } catch (...) {
  }
  return "the operation failed without a message";
}

WireSyncReturn* sync_return(Outcome&& outcome) {
  if (outcome.ok) return box(Value(Value::List{std::move(outcome.value), Value(true)}));
  return box(Value(Value::List{Value(std::string(outcome.code) + ": " + outcome.text), Value(false)}));
}

void post_outcome(int64_t port, Outcome&& outcome) {
  if (outcome.ok) {
    post(port, Value(Value::List{Value(0), std::move(outcome.value)}));
  } else {
    post(port, error_message(outcome.code, std::move(outcome.text)));
  }
}

void post_failure(int64_t port, Outcome&& outcome) {
  if (!outcome.ok) post(port, error_message(outcome.code, std::move(outcome.text)));
}

void enqueue(std::unique_ptr<Job> job) {
  // Past the pool's end the job is dropped: its reply says it ended without one.
  if (g_pool_gone.load()) return;
  pool().push(std::move(job));
}

}  // namespace detail
}  // namespace bridge

// ---- the frame's own exports ------------------------------------------------------------

namespace {

template <class Record, class Element>
Record* new_record(int32_t len) {
  if (len < 0) return nullptr;
  auto* record = static_cast<Record*>(bridge::checked_alloc(1, sizeof(Record)));
  record->len = len;
  record->ptr = len == 0 ? reinterpret_cast<Element*>(bridge::kEmptyBuffer)
                         : static_cast<Element*>(bridge::checked_alloc(static_cast<size_t>(len), sizeof(Element)));
  return record;
}

}  // namespace

WIRE_EXPORT wire_uint_8_list* new_uint_8_list_0(int32_t len) { return new_record<wire_uint_8_list, uint8_t>(len); }

WIRE_EXPORT wire_int_32_list* new_int_32_list_0(int32_t len) { return new_record<wire_int_32_list, int32_t>(len); }

WIRE_EXPORT wire_StringList* new_StringList_0(int32_t len) {
  return new_record<wire_StringList, wire_uint_8_list*>(len);
}

WIRE_EXPORT void free_WireSyncReturn(WireSyncReturn* value) { bridge::release_box(value); }

WIRE_EXPORT void norvalis_set_post_function(WirePostFunction post) {
  bridge::post_function().store(post, std::memory_order_release);
}
