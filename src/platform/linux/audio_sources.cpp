#include "platform/linux/audio_sources.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <functional>
#include <memory>

#include "vexo_common/log.h"

namespace platform::linux {

namespace {

constexpr const char* kAudioSourcesLogTarget = "libnorvalis::platform::linux";

// One short connection to the user's sound server on a main loop of its own,
// iterated on the caller's thread.
class PaConnection {
 public:
  explicit PaConnection(const char* app_name) {
    loop_ = pa_mainloop_new();
    if (!loop_) {
      error_ = "cannot create a main loop";
      return;
    }
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), app_name);
    if (!ctx_) {
      error_ = "cannot create a context";
      return;
    }
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error_ = pa_strerror(pa_context_errno(ctx_));
      return;
    }
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) {
        error_ = pa_strerror(pa_context_errno(ctx_));
        return;
      }
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        error_ = "main loop failed";
        return;
      }
    }
  }
  ~PaConnection() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  PaConnection(const PaConnection&) = delete;
  PaConnection& operator=(const PaConnection&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  pa_context* context() { return ctx_; }

  // Runs the loop until the operation is done; false when it failed or the
  // connection broke.
  bool wait(pa_operation* op) {
    if (!op) return false;
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        ok = false;
        break;
      }
    }
    if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) ok = false;
    pa_operation_unref(op);
    return ok;
  }
  std::string last_error() { return pa_strerror(pa_context_errno(ctx_)); }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
  std::string error_;
};

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

struct ServerInfo {
  bool answered = false;
  std::string default_source;
  std::string default_sink;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* out = static_cast<ServerInfo*>(userdata);
  if (!info) return;
  out->answered = true;
  out->default_source = text_or_empty(info->default_source_name);
  out->default_sink = text_or_empty(info->default_sink_name);
}

bool query_server_info(PaConnection& pa, ServerInfo& out) {
  return pa.wait(pa_context_get_server_info(pa.context(), on_server_info, &out)) && out.answered;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> get_pa_sources() {
  PaConnection pa("SourceController");
  if (!pa.ready()) {
    NV_ERROR(kAudioSourcesLogTarget, "Failed to get_pa_sources: {}", pa.error());
    return {};
  }
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Collect {
    List list;
    bool failed = false;
  } collect;
  auto cb = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* c = static_cast<Collect*>(userdata);
    if (eol < 0) c->failed = true;
    if (eol != 0 || !info) return;
    c->list.emplace_back(text_or_empty(info->name), text_or_empty(info->description));
  };
  if (!pa.wait(pa_context_get_source_info_list(pa.context(), cb, &collect)) || collect.failed) return {};
  return std::move(collect.list);
}

std::optional<std::string> get_pa_source() {
  PaConnection pa("SourceController");
  if (!pa.ready()) {
    NV_ERROR(kAudioSourcesLogTarget, "Failed to get_pa_source: {}", pa.error());
    return std::nullopt;
  }
  ServerInfo info;
  if (!query_server_info(pa, info) || info.default_source.empty()) return std::nullopt;
  struct Found {
    std::optional<std::string> description;
  } found;
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
    if (eol != 0 || !i) return;
    static_cast<Found*>(userdata)->description = text_or_empty(i->description);
  };
  if (!pa.wait(pa_context_get_source_info_by_name(pa.context(), info.default_source.c_str(), cb, &found)))
    return std::nullopt;
  return found.description;
}

SinkMonitor get_default_sink_monitor() {
  SinkMonitor out;
  PaConnection pa("SinkController");
  if (!pa.ready()) {
    out.failure = SinkMonitor::Failure::Connect;
    out.error = pa.error();
    return out;
  }
  ServerInfo info;
  if (!query_server_info(pa, info)) {
    out.failure = SinkMonitor::Failure::ServerInfo;
    out.error = pa.last_error();
    return out;
  }
  if (info.default_sink.empty()) return out;
  out.sink = info.default_sink;
  struct Found {
    bool answered = false;
    std::optional<std::string> monitor;
  } found;
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    if (eol != 0 || !i) return;
    auto* f = static_cast<Found*>(userdata);
    f->answered = true;
    if (i->monitor_source_name && *i->monitor_source_name) f->monitor = i->monitor_source_name;
  };
  if (!pa.wait(pa_context_get_sink_info_by_name(pa.context(), info.default_sink.c_str(), cb, &found)) ||
      !found.answered) {
    out.failure = SinkMonitor::Failure::SinkInfo;
    out.error = pa.last_error();
    return out;
  }
  out.monitor = std::move(found.monitor);
  return out;
}

}  // namespace platform::linux
