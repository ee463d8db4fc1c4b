// The Wayland clipboard backend over data-control. One connection a handle,
// served by a thread of its own: it keeps the seat's current selection offer
// (with its MIME types) and serves what this handle wrote, so a handle can
// read back its own content while the caller waits on the pipe. Requests
// are run on that thread; the caller only reads pipes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard/access.h"
#include "clipboard/type_names.h"
#include "clipboard/wayland/data_control.h"
#include "vexo_common/log.h"

namespace clipboard::wayland {

using vexo_common::Err;
using vexo_common::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

// How long an owner may go without writing while it sends one type.
constexpr auto kWaylandAccessAnswerLimit = std::chrono::milliseconds(1500);
// How long the compositor may take to confirm a new selection.
constexpr auto kSyncLimit = std::chrono::milliseconds(2000);
constexpr std::size_t kWriteChunk = 64 * 1024;



using Content = std::map<std::string, type_names::SharedBytes>;

class WaylandClipboard final : public ClipboardAccess {
 public:
  ~WaylandClipboard() override {
    if (thread_.joinable()) {
      quit_ = true;
      wake();
      thread_.join();
    }
    for (auto& w : writes_) ::close(w.fd);
    for (auto& [offer, types] : offers_) offer_destroy(globals_->protocol, offer);
    for (auto& [source, content] : sources_) source_destroy(globals_->protocol, source);
    if (device_) device_destroy(globals_->protocol, device_);
    globals_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (display_) wl_display_disconnect(display_);
  }

  vexo_common::Status init(const std::string& name) {
    display_ = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display_) return Err(ErrorKind::ConnectionRefused, "cannot connect to the Wayland compositor");
    globals_ = std::make_unique<Globals>();
    if (auto st = bind_globals(display_, nullptr, *globals_); !st) return st;
    device_ = get_data_device(*globals_);
    if (!device_) return Err("cannot create the data-control device");
    add_device_listener(device_, &kDeviceListener, this);
    // The compositor names the current selection right away.
    if (wl_display_roundtrip(display_) < 0) return Err(ErrorKind::Closed, "the Wayland connection is lost");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Err(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  vexo_common::Result<std::vector<std::optional<ClipboardData>>> get(
      const std::vector<LocalClipboardFormat>& formats) override {
    std::vector<std::optional<ClipboardData>> out(formats.size());
    auto offered = on_thread<std::optional<std::vector<std::string>>>([this]() -> std::optional<std::vector<std::string>> {
      if (!selection_) return std::vector<std::string>{};
      return offers_[selection_];
    });
    if (!offered || !*offered) return Err(ErrorKind::Closed, lost_text());
    const auto& types = **offered;
    auto offered_name = [&](const std::string& name) {
      return std::find(types.begin(), types.end(), name) != types.end();
    };
    for (std::size_t i = 0; i < formats.size(); ++i) {
      auto type = type_names::choose(formats[i], type_names::Desktop::Wayland, offered_name);
      if (!type) continue;
      auto data = receive(*type);
      if (!data) return data.err();
      if (!*data) continue;  // the selection went away meanwhile
      if ((*data)->empty()) continue;
      out[i] = type_names::to_data(formats[i], *type, std::move(**data));
    }
    return out;
  }

  using ClipboardAccess::set;
  vexo_common::Status set(SharedEntries entries, Selection which) override {
    auto content = std::make_shared<Content>();
    std::vector<std::string> order;
    for (auto& [type, data] : type_names::offer(entries, type_names::Desktop::Wayland)) {
      (*content)[type] = std::move(data);
      order.push_back(type);
    }
    auto done = std::make_shared<std::promise<void>>();
    auto confirmed = done->get_future();
    auto started = on_thread<std::optional<std::string>>([&]() -> std::optional<std::string> {
      if (finished_) return "the data-control device finished";
      if (which == Selection::Primary && globals_->protocol == Protocol::Wlr &&
          wl_proxy_get_version(device_) < 2)
        return "the compositor has no primary selection for data-control";
      wl_proxy* source = create_data_source(*globals_);
      if (!source) return "cannot create a data source";
      add_source_listener(source, &kSourceListener, this);
      for (const auto& type : order) source_offer(globals_->protocol, source, type.c_str());
      sources_[source] = content;
      if (which == Selection::Clipboard) {
        device_set_selection(globals_->protocol, device_, source);
      } else {
        device_set_primary_selection(globals_->protocol, device_, source);
      }
      // Done once the compositor has handled the request (and told this
      // device of the new selection), so a read right after sees it.
      auto* cb = wl_display_sync(display_);
      pending_syncs_[cb] = done;
      wl_callback_add_listener(cb, &kSyncListener, this);
      return std::nullopt;
    });
    if (!started) return Err(ErrorKind::Closed, lost_text());
    if (*started) return Err(finished_ ? ErrorKind::Closed : ErrorKind::Other, **started);
    if (confirmed.wait_for(kSyncLimit) != std::future_status::ready)
      return Err(ErrorKind::Timeout, "the compositor did not confirm the new selection");
    return {};
  }

  void release() override {
    // Destroying a source ends the selection it serves; writes under way
    // keep their part until they are done.
    on_thread<bool>([this] {
      for (auto& [source, content] : sources_) source_destroy(globals_->protocol, source);
      sources_.clear();
      return true;
    });
  }

 private:
  struct Write {
    int fd;
    type_names::SharedBytes data;
    std::size_t offset = 0;
  };

  std::string lost_text() const {
    return finished_ ? "the data-control device finished" : "the Wayland connection is lost";
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // Runs `f` on the serving thread and waits for its result; none when the
  // thread has ended.
  template <class R>
  std::optional<R> on_thread(std::function<R()> f) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lk(tasks_mu_);
      if (ended_) return std::nullopt;
      tasks_.push_back([task] { (*task)(); });
    }
    wake();
    return result.get();
  }

  void run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }

  // A pipe whose read end gets the selection's data of `type`; none when
  // there is no selection any more.
  vexo_common::Result<std::optional<Bytes>> receive(const std::string& type) {
    auto fd = on_thread<int>([&]() -> int {
      if (!selection_) return -1;
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return -2;
      offer_receive(globals_->protocol, selection_, type.c_str(), p[1]);
      ::close(p[1]);
      return p[0];
    });
    if (!fd) return Err(ErrorKind::Closed, lost_text());
    if (*fd == -1) return std::optional<Bytes>{};
    if (*fd < 0) return Err(std::string("pipe: ") + std::strerror(errno));
    Bytes data;
    const int rfd = *fd;
    std::uint8_t buf[65536];
    while (true) {
      pollfd p{rfd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(kWaylandAccessAnswerLimit.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(rfd);
        return Err(ErrorKind::WouldBlock, "the clipboard owner did not answer");
      }
      const ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.insert(data.end(), buf, buf + n);
    }
    ::close(rfd);
    return std::optional<Bytes>(std::move(data));
  }

  void serve() {
    // A reader that goes away gives EPIPE, never a signal.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (!quit_) {
      run_tasks();
      bool dead = false;
      while (!dead && wl_display_prepare_read(display_) != 0) dead = wl_display_dispatch_pending(display_) < 0;
      if (dead) break;
      bool want_out = false;
      if (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN) {
          wl_display_cancel_read(display_);
          break;
        }
        want_out = true;
      }
      std::vector<pollfd> fds;
      fds.push_back({wl_display_get_fd(display_), static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0});
      fds.push_back({wake_fd_, POLLIN, 0});
      for (const auto& w : writes_) fds.push_back({w.fd, POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        wl_display_cancel_read(display_);
        break;
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(display_) < 0) break;
      } else {
        wl_display_cancel_read(display_);
      }
      if (wl_display_dispatch_pending(display_) < 0) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
      // Writes that became possible (the poll list matched writes_ as it
      // was before dispatching; new ones wait for the next turn).
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = std::find_if(writes_.begin(), writes_.end(), [&](const Write& w) { return w.fd == fds[i].fd; });
        if (it != writes_.end()) step_write(*it);
      }
      writes_.erase(std::remove_if(writes_.begin(), writes_.end(), [](const Write& w) { return w.fd < 0; }),
                    writes_.end());
    }
    {
      std::lock_guard lk(tasks_mu_);
      ended_ = true;
    }
    // Waiters of tasks queued meanwhile get their answers (requests on a
    // dead connection are dropped by the library).
    run_tasks();
    for (auto& [cb, done] : pending_syncs_) wl_callback_destroy(cb);
    pending_syncs_.clear();
  }

  // Writes what the pipe takes now; closes it when done or refused.
  static void step_write(Write& w) {
    while (w.offset < w.data->size()) {
      const std::size_t n = std::min(kWriteChunk, w.data->size() - w.offset);
      const ssize_t r = ::write(w.fd, w.data->data() + w.offset, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      if (r <= 0) break;  // the reader went away
      w.offset += static_cast<std::size_t>(r);
    }
    ::close(w.fd);
    w.fd = -1;
  }

  // ---- events (serving thread)
  static void on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    self->offers_[offer] = {};
    add_offer_listener(offer, &kOfferListener, self);
  }
  static void on_offer_type(void* data, wl_proxy* offer, const char* type) {
    auto* self = static_cast<WaylandClipboard*>(data);
    if (auto it = self->offers_.find(offer); it != self->offers_.end() && type) it->second.emplace_back(type);
  }
  void replace(wl_proxy*& slot, wl_proxy* offer, wl_proxy* other) {
    if (slot && slot != offer && slot != other) {
      offer_destroy(globals_->protocol, slot);
      offers_.erase(slot);
    }
    slot = offer;
  }
  static void on_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    self->replace(self->selection_, offer, self->primary_);
  }
  static void on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    self->replace(self->primary_, offer, self->selection_);
  }
  static void on_finished(void* data, wl_proxy*) {
    auto* self = static_cast<WaylandClipboard*>(data);
    self->finished_ = true;
    NV_WARN(LOG_TARGET, "Wayland {} device finished", protocol_name(self->globals_->protocol));
  }
  static void on_send(void* data, wl_proxy* source, const char* type, std::int32_t fd) {
    auto* self = static_cast<WaylandClipboard*>(data);
    auto it = self->sources_.find(source);
    const Content* content = it == self->sources_.end() ? nullptr : it->second.get();
    auto entry = content && type ? content->find(type) : Content::const_iterator{};
    if (!content || entry == content->end()) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Write w{fd, entry->second, 0};
    step_write(w);  // small contents go at once
    if (w.fd >= 0) self->writes_.push_back(std::move(w));
  }
  static void on_cancelled(void* data, wl_proxy* source) {
    auto* self = static_cast<WaylandClipboard*>(data);
    source_destroy(self->globals_->protocol, source);
    self->sources_.erase(source);
  }
  static void on_sync_done(void* data, wl_callback* cb, std::uint32_t) {
    auto* self = static_cast<WaylandClipboard*>(data);
    if (auto it = self->pending_syncs_.find(cb); it != self->pending_syncs_.end()) {
      it->second->set_value();
      self->pending_syncs_.erase(it);
    }
    wl_callback_destroy(cb);
  }

  static constexpr DeviceListener kDeviceListener = {on_data_offer, on_selection, on_finished, on_primary_selection};
  static constexpr OfferListener kOfferListener = {on_offer_type};
  static constexpr SourceListener kSourceListener = {on_send, on_cancelled};
  static constexpr wl_callback_listener kSyncListener = {on_sync_done};

  wl_display* display_ = nullptr;
  std::unique_ptr<Globals> globals_;
  wl_proxy* device_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> finished_{false};

  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;
  bool ended_ = false;

  // Owned by the serving thread (and by the caller only before it starts
  // and after it ended).
  std::map<wl_proxy*, std::vector<std::string>> offers_;
  wl_proxy* selection_ = nullptr;
  wl_proxy* primary_ = nullptr;
  std::map<wl_proxy*, std::shared_ptr<const Content>> sources_;
  std::vector<Write> writes_;
  std::map<wl_callback*, std::shared_ptr<std::promise<void>>> pending_syncs_;
};

}  // namespace

vexo_common::Result<std::unique_ptr<ClipboardAccess>> open(const std::string& display) {
  auto c = std::make_unique<WaylandClipboard>();
  if (auto st = c->init(display); !st) return st.err();
  return std::unique_ptr<ClipboardAccess>(std::move(c));
}

}  // namespace clipboard::wayland
