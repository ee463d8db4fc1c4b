/*
 * Runs a small Wayland display on a thread of its own that offers the ext and wlr data-control
 * managers, and optionally a seat, to clients under test. Requests from clients end in the static
 * handlers of Impl, which find their state through the resource's user data and record sources,
 * offers and the two selections in maps. A changed selection, whether set by a client or by the
 * test, goes through replace(), which announces it to the live devices. Calls from the test that
 * change state are queued as tasks, run on the display's thread, and waited for, so the maps need
 * no lock. Only the device counters are read directly from other threads.
 */
#include "data_control_compositor.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace cliptest {

namespace {

// Both protocols number their requests and events alike, so one set of
// handlers serves both; only the interfaces differ.
enum DeviceEvent { kDataOffer = 0, kSelection = 1, kFinished = 2, kPrimarySelection = 3 };
// The values go straight to wl_resource_post_event as opcodes, so they must keep the order in
// which the protocol lists its events.
enum SourceEvent { kSend = 0, kCancelled = 1 };
enum OfferEvent { kOfferType = 0 };

// The addresses of the two constants below also tell the protocols apart (ifaces == &kWlr), so
// pass pointers to them and never to copies.
struct Ifaces {
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
};
const Ifaces kExt = {&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                     &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface};
const Ifaces kWlr = {&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                     &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface};

// libwayland picks a handler by request number from a table like this one, so the members must
// stay in the protocol's request order.
struct ManagerImpl {
  void (*create_data_source)(wl_client*, wl_resource*, std::uint32_t);
  void (*get_data_device)(wl_client*, wl_resource*, std::uint32_t, wl_resource*);
  void (*destroy)(wl_client*, wl_resource*);
};
struct DeviceImpl {
  void (*set_selection)(wl_client*, wl_resource*, wl_resource*);
  void (*destroy)(wl_client*, wl_resource*);
  void (*set_primary_selection)(wl_client*, wl_resource*, wl_resource*);
};
struct SourceImpl {
  void (*offer)(wl_client*, wl_resource*, const char*);
  void (*destroy)(wl_client*, wl_resource*);
};
struct OfferImpl {
  void (*receive)(wl_client*, wl_resource*, const char*, std::int32_t);
  void (*destroy)(wl_client*, wl_resource*);
};

// Destroying the resource also runs the destructor registered with it, such as on_offer_gone, and
// that is what takes it out of the maps.
void destroy_resource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

}  // namespace

// Once the thread runs, the display, maps and selections belong to it; other threads reach them
// through run_on_thread().
struct ScriptedCompositor::Impl {
  Options options;
  std::string socket;
  wl_display* display = nullptr;
  int wake_fd = -1;
  wl_event_source* wake_source = nullptr;
  std::thread thread;
  std::atomic<bool> quit{false};
  std::mutex tasks_mu;
  std::vector<std::function<void()>> tasks;
  // Counts devices ever made: nothing lowers them when a device goes. Atomic, because the test's
  // thread reads them while clients connect.
  std::atomic<int> ext_devices{0}, wlr_devices{0};

  struct Source {
    const Ifaces* ifaces;
    std::vector<std::string> types;
  };
  // A snapshot taken when the selection was announced, so an older offer still serves its own
  // content after the selection is replaced.
  struct Offer {
    wl_resource* source = nullptr;  // a client's source, or null: scripted content
    std::string content;
  };
  // With set false there is no selection. With set true, source is the client's source that
  // provides the data, or null when content is to be served instead.
  struct Selection {
    wl_resource* source = nullptr;
    std::vector<std::string> types;
    std::string content;
    bool set = false;
  };
  std::map<wl_resource*, const Ifaces*> devices;
  std::map<wl_resource*, Source> sources;
  std::map<wl_resource*, Offer> offers;
  Selection clipboard, primary;

  // Works for managers, devices, sources and offers, which carry the Impl as user data; the seat's
  // resources do not.
  static Impl* of(wl_resource* r) { return static_cast<Impl*>(wl_resource_get_user_data(r)); }

  // ---- announcing a selection to one device or all
  void announce(wl_resource* device, const Selection& sel, bool is_primary) {
    const Ifaces* ifaces = devices.at(device);
    const std::uint32_t event = is_primary ? kPrimarySelection : kSelection;
    // Primary selection came to the wlr protocol with version 2. A device has its manager's
    // version, so a client that bound version 1 gets no primary events, while an ext device gets
    // them from version 1.
    if (is_primary && ifaces == &kWlr && wl_resource_get_version(device) < 2) return;
    if (!sel.set) {
      wl_resource_post_event(device, event, nullptr);
      return;
    }
    // Id 0 lets the server pick the id of the new object. The client learns of it by the
    // data-offer event, so that event must come before the offer's types, and the selection event
    // that refers to the complete offer comes last.
    wl_resource* offer = wl_resource_create(wl_resource_get_client(device), ifaces->offer,
                                            wl_resource_get_version(device), 0);
    static const OfferImpl offer_impl = {on_receive, destroy_resource};
    wl_resource_set_implementation(offer, &offer_impl, this, on_offer_gone);
    offers[offer] = Offer{sel.source, sel.content};
    wl_resource_post_event(device, kDataOffer, offer);
    for (const auto& t : sel.types) wl_resource_post_event(offer, kOfferType, t.c_str());
    wl_resource_post_event(device, event, offer);
  }
  void replace(Selection& slot, Selection next, bool is_primary) {
    // The source that loses the selection is told so, but a client that sets the same source again
    // must not see its own source cancelled.
    if (slot.source && slot.source != next.source) wl_resource_post_event(slot.source, kCancelled);
    slot = std::move(next);
    for (auto& [device, ifaces] : devices) announce(device, slot, is_primary);
  }

  // ---- requests
  static void on_receive(wl_client*, wl_resource* offer, const char* type, std::int32_t fd) {
    // The data comes from the client owning the source, or from the stored text. If that source
    // has gone, its pointer is null and the content empty, so the reader just meets end of file.
    // The descriptor is closed here on both paths: posting the event duplicates it for the sending
    // client.
    Impl* self = of(offer);
    auto it = self->offers.find(offer);
    if (it != self->offers.end() && it->second.source) {
      wl_resource_post_event(it->second.source, kSend, type, fd);
    } else if (it != self->offers.end()) {
      [[maybe_unused]] auto n = ::write(fd, it->second.content.data(), it->second.content.size());
    }
    ::close(fd);
  }
  static void on_offer_gone(wl_resource* offer) { of(offer)->offers.erase(offer); }
  static void on_source_type(wl_client*, wl_resource* source, const char* type) {
    of(source)->sources[source].types.emplace_back(type);
  }
  static void on_source_gone(wl_resource* source) {
    // Offers and selections keep raw pointers to the source, so they are cleared here before a
    // later receive or replace could post an event to a destroyed resource.
    Impl* self = of(source);
    self->sources.erase(source);
    for (auto& [o, offer] : self->offers)
      if (offer.source == source) offer.source = nullptr;
    for (Selection* s : {&self->clipboard, &self->primary})
      if (s->source == source) s->source = nullptr;
  }
  static void set_from_client(wl_resource* device, wl_resource* source, bool is_primary) {
    Impl* self = of(device);
    // A null source leaves set false, which clears the selection. The types are copied now, so
    // types added to the source later do not reach this selection.
    Selection next;
    if (source) {
      next.source = source;
      next.types = self->sources[source].types;
      next.set = true;
    }
    self->replace(is_primary ? self->primary : self->clipboard, std::move(next), is_primary);
  }
  static void on_set_selection(wl_client*, wl_resource* device, wl_resource* source) {
    set_from_client(device, source, false);
  }
  static void on_set_primary(wl_client*, wl_resource* device, wl_resource* source) {
    set_from_client(device, source, true);
  }
  static void on_device_gone(wl_resource* device) { of(device)->devices.erase(device); }

  static void make_source(wl_resource* manager, std::uint32_t id, const Ifaces* ifaces) {
    Impl* self = of(manager);
    wl_resource* r = wl_resource_create(wl_resource_get_client(manager), ifaces->source, 1, id);
    static const SourceImpl impl = {on_source_type, destroy_resource};
    wl_resource_set_implementation(r, &impl, self, on_source_gone);
    self->sources[r] = Source{ifaces, {}};
  }
  static void make_device(wl_resource* manager, std::uint32_t id, const Ifaces* ifaces) {
    Impl* self = of(manager);
    wl_resource* r =
        wl_resource_create(wl_resource_get_client(manager), ifaces->device, wl_resource_get_version(manager), id);
    static const DeviceImpl impl = {on_set_selection, destroy_resource, on_set_primary};
    wl_resource_set_implementation(r, &impl, self, on_device_gone);
    // Must be entered before the announcement below, since announce() looks the device up with
    // at(), which throws for an unknown one.
    self->devices[r] = ifaces;
    (ifaces == &kExt ? self->ext_devices : self->wlr_devices)++;
    // Decides only what a new device hears at once about the clipboard; later changes are
    // announced to it in every mode. Empty sends a null selection unless one has been set by then.
    switch (self->options.initial) {
      case Initial::Offer:
        if (!self->clipboard.set) self->clipboard = Selection{nullptr, {"text/plain"}, "scripted", true};
        self->announce(r, self->clipboard, false);
        break;
      case Initial::Empty: self->announce(r, self->clipboard, false); break;
      case Initial::Never: break;
    }
  }
  static void ext_create_source(wl_client*, wl_resource* m, std::uint32_t id) { make_source(m, id, &kExt); }
  static void wlr_create_source(wl_client*, wl_resource* m, std::uint32_t id) { make_source(m, id, &kWlr); }
  static void ext_get_device(wl_client*, wl_resource* m, std::uint32_t id, wl_resource*) { make_device(m, id, &kExt); }
  static void wlr_get_device(wl_client*, wl_resource* m, std::uint32_t id, wl_resource*) { make_device(m, id, &kWlr); }

  static void bind_ext(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, kExt.manager, static_cast<int>(version), id);
    static const ManagerImpl impl = {ext_create_source, ext_get_device, destroy_resource};
    wl_resource_set_implementation(r, &impl, data, nullptr);
  }
  static void bind_wlr(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, kWlr.manager, static_cast<int>(version), id);
    static const ManagerImpl impl = {wlr_create_source, wlr_get_device, destroy_resource};
    wl_resource_set_implementation(r, &impl, data, nullptr);
  }
  // No input devices: the objects exist and never send anything.
  static void seat_get_pointer(wl_client* client, wl_resource* seat, std::uint32_t id) {
    wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
  }
  static void seat_get_keyboard(wl_client* client, wl_resource* seat, std::uint32_t id) {
    wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
  }
  static void seat_get_touch(wl_client* client, wl_resource* seat, std::uint32_t id) {
    wl_resource_create(client, &wl_touch_interface, wl_resource_get_version(seat), id);
  }
  static void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    static const struct wl_seat_interface impl = {seat_get_pointer, seat_get_keyboard, seat_get_touch,
                                                  destroy_resource};
    wl_resource_set_implementation(r, &impl, nullptr, nullptr);
    // Zero capabilities means no pointer, keyboard or touch. The name event is sent only to
    // clients whose bound version knows it.
    wl_seat_send_capabilities(r, 0);
    if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, "seat0");
  }

  static int on_wake(int fd, std::uint32_t, void* data) {
    std::uint64_t v;
    // Resets the eventfd counter, as the loop would otherwise keep finding it readable. Reading
    // before taking the tasks loses no wake-up: a task queued after the swap is followed by its
    // own write.
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    auto* self = static_cast<Impl*>(data);
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(self->tasks_mu);
      // Taking the whole list under the lock and running it outside lets other threads queue tasks
      // meanwhile. Several writes may merge into one wake-up, so all waiting tasks are run.
      run.swap(self->tasks);
    }
    for (auto& t : run) t();
    return 0;
  }

  // Returns after f has run on the display's thread. Events that f posted may still be in the
  // clients' buffers then. Never call it from that thread, which would wait for itself.
  void run_on_thread(std::function<void()> f) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::lock_guard lk(tasks_mu);
      tasks.push_back([f = std::move(f), done] {
        f();
        done->set_value();
      });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    fut.wait();
  }
};

ScriptedCompositor::ScriptedCompositor(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.options = options;
  i.display = wl_display_create();
  const char* name = wl_display_add_socket_auto(i.display);
  // On this path no thread, wake-up source or eventfd exists, which is why the destructor tests
  // for each.
  if (!name) {
    ADD_FAILURE() << "cannot listen on a Wayland socket in $XDG_RUNTIME_DIR";
    return;
  }
  i.socket = name;
  if (options.seat) wl_global_create(i.display, &wl_seat_interface, options.seat_version, &i, Impl::bind_seat);
  auto add_ext = [&] {
    if (options.ext) wl_global_create(i.display, kExt.manager, 1, &i, Impl::bind_ext);
  };
  auto add_wlr = [&] {
    if (options.wlr) wl_global_create(i.display, kWlr.manager, 2, &i, Impl::bind_wlr);
  };
  // The registry lists globals in the order of their creation, so this decides which manager a
  // client sees first.
  if (options.wlr_first) {
    add_wlr();
    add_ext();
  } else {
    add_ext();
    add_wlr();
  }
  i.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wl_event_loop* loop = wl_display_get_event_loop(i.display);
  i.wake_source = wl_event_loop_add_fd(loop, i.wake_fd, WL_EVENT_READABLE, Impl::on_wake, &i);
  i.thread = std::thread([&i, loop] {
    while (!i.quit) {
      // Waits at most 50 ms, then looks at quit again. Posted events are only buffered, so the
      // flush after each round is what sends them.
      wl_event_loop_dispatch(loop, 50);
      wl_display_flush_clients(i.display);
    }
  });
}

ScriptedCompositor::~ScriptedCompositor() {
  Impl& i = *impl_;
  // The thread must have ended before the display is taken apart, as both use it without a lock.
  if (i.thread.joinable()) {
    i.quit = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(i.wake_fd, &one, sizeof one);
    i.thread.join();
  }
  // The display frees only what it created itself: our wake-up source goes first.
  if (i.wake_source) wl_event_source_remove(i.wake_source);
  if (i.display) {
    // Runs the destructors of the remaining resources, which still edit the maps, so it has to
    // happen while the Impl is alive.
    wl_display_destroy_clients(i.display);
    wl_display_destroy(i.display);
  }
  if (i.wake_fd >= 0) ::close(i.wake_fd);
}

const std::string& ScriptedCompositor::socket_name() const { return impl_->socket; }

void ScriptedCompositor::set_selection(std::vector<std::string> types, std::string content) {
  // A null source marks the content as scripted; a client's source that held the clipboard is
  // cancelled by replace(). The lambda is mutable so that it can move its captures on.
  impl_->run_on_thread([this, types = std::move(types), content = std::move(content)]() mutable {
    impl_->replace(impl_->clipboard, Impl::Selection{nullptr, std::move(types), std::move(content), true}, false);
  });
}

void ScriptedCompositor::set_primary_selection(std::vector<std::string> types) {
  impl_->run_on_thread([this, types = std::move(types)]() mutable {
    impl_->replace(impl_->primary, Impl::Selection{nullptr, std::move(types), "primary", true}, true);
  });
}

void ScriptedCompositor::finish_devices() {
  impl_->run_on_thread([this] {
    // The devices stay in the map until their clients destroy them or disconnect.
    for (auto& [device, ifaces] : impl_->devices) wl_resource_post_event(device, kFinished);
  });
}

int ScriptedCompositor::ext_devices() const { return impl_->ext_devices; }
int ScriptedCompositor::wlr_devices() const { return impl_->wlr_devices; }

}  // namespace cliptest
