// The X11 clipboard backend on XCB. Each handle has two connections: one
// reads (it asks the owner for a target and waits for the answer), the other
// owns what this handle wrote and serves it from a thread of its own, so a
// handle can read back its own content and a slow reader never holds up the
// serving. Contents larger than one chunk go in INCR steps both ways.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "clipboard/access.h"
#include "clipboard/type_names.h"
#include "vexo_common/log.h"

namespace clipboard {

ClipboardAccess::~ClipboardAccess() = default;

vexo_common::HookSlot<AccessFactory>& ACCESS_FACTORY() {
  static vexo_common::HookSlot<AccessFactory> slot;
  return slot;
}

vexo_common::Result<std::unique_ptr<ClipboardAccess>> open_clipboard_access() {
  if (auto f = ACCESS_FACTORY().get()) return f();
  if (const char* wd = std::getenv("WAYLAND_DISPLAY"); wd && *wd) {
    auto w = wayland::open();
    if (w) return w;
    NV_DEBUG(LOG_TARGET, "Wayland clipboard unavailable ({}), using X11", w.error());
  }
  return x11::open();
}

namespace x11 {

using vexo_common::Err;
using vexo_common::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

// How long an owner may take to answer one conversion (and each INCR step).
constexpr auto kAnswerLimit = std::chrono::milliseconds(1500);
// Contents above this go in INCR steps of this size.
constexpr std::size_t kChunk = 256 * 1024;

using type_names::kGnomeFiles;

struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
};

vexo_common::Result<xcb_atom_t> intern(xcb_connection_t* c, const std::string& name, bool only_if_exists = false) {
  auto cookie = xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!r) return Err("failed to intern the atom " + name);
  const xcb_atom_t a = r->atom;
  free(r);
  return a;
}

vexo_common::Status open_conn(const std::string& display, Conn& out, std::uint32_t event_mask) {
  int screen_no = 0;
  out.c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_no);
  if (!out.c || xcb_connection_has_error(out.c))
    return Err(ErrorKind::ConnectionRefused, "cannot connect to the X server" +
                                                 (display.empty() ? std::string() : " " + display));
  const xcb_setup_t* setup = xcb_get_setup(out.c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return Err("the X server has no screen");
  out.win = xcb_generate_id(out.c);
  const std::uint32_t values[] = {event_mask};
  xcb_create_window(out.c, XCB_COPY_FROM_PARENT, out.win, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  xcb_flush(out.c);
  return {};
}

// A path's bytes as a file URI writes them: the unreserved ones and the
// separators as they are, every other byte escaped.
constexpr boost::urls::grammar::lut_chars kPathChars = boost::urls::unreserved_chars + '/';

}  // namespace

std::string paths_to_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    out += boost::urls::encode(p, kPathChars);
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> uri_list_to_paths(const std::string& list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || !line.starts_with("file://")) continue;
    // "file:///path" or "file://host/path": the path begins at the third slash.
    const std::size_t slash = line.find('/', 7);
    if (slash == std::string::npos) continue;
    // A broken escape, or a NUL (which names no file), drops the line.
    const auto encoded = boost::urls::make_pct_string_view(std::string_view(line).substr(slash));
    if (!encoded) continue;
    std::string path = encoded->decode();
    if (path.find('\0') == std::string::npos) out.push_back(std::move(path));
  }
  return out;
}

namespace {

class X11Clipboard final : public ClipboardAccess {
 public:
  explicit X11Clipboard(std::string display) : display_(std::move(display)) {}
  ~X11Clipboard() override {
    if (serve_thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      serve_thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  vexo_common::Status init() {
    if (auto st = open_conn(display_, read_, XCB_EVENT_MASK_PROPERTY_CHANGE); !st) return st;
    for (const char* name : {"CLIPBOARD", "PRIMARY", "TARGETS", "TIMESTAMP", "INCR", "ATOM", "INTEGER",
                             "THIS_CLIPBOARD_OUT", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8",
                             "text/plain", "text/html", "text/rtf", "application/rtf", "image/png",
                             "image/svg+xml", "text/uri-list", kGnomeFiles}) {
      auto a = intern(read_.c, name);
      if (!a) return a.err();
      atoms_[name] = *a;
    }
    return {};
  }

  vexo_common::Result<std::vector<std::optional<ClipboardData>>> get(
      const std::vector<LocalClipboardFormat>& formats) override {
    std::vector<std::optional<ClipboardData>> out(formats.size());
    xcb_connection_t* c = read_.c;
    if (xcb_connection_has_error(c)) return Err(ErrorKind::Closed, "the X connection is lost");
    const xcb_atom_t sel = atoms_.at("CLIPBOARD");
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, sel), nullptr);
    if (!owner) return Err(ErrorKind::Closed, "the X connection is lost");
    const bool owned = owner->owner != XCB_NONE;
    free(owner);
    if (!owned) return out;

    auto targets_raw = convert(sel, atoms_.at("TARGETS"));
    if (!targets_raw) return targets_raw.err();
    std::vector<xcb_atom_t> offered;
    if (*targets_raw) {
      const Bytes& b = **targets_raw;
      for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
        xcb_atom_t a;
        std::memcpy(&a, b.data() + i, 4);
        offered.push_back(a);
      }
    }
    // A name's atom: the ones interned at start, else only when the server
    // knows it already (a name nobody interned cannot be on offer).
    auto atom_of = [&](const std::string& name) -> std::optional<xcb_atom_t> {
      if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
      auto a = intern(c, name, true);
      if (!a || *a == XCB_NONE) return std::nullopt;
      return *a;
    };
    auto offered_name = [&](const std::string& name) {
      auto a = atom_of(name);
      return a && std::find(offered.begin(), offered.end(), *a) != offered.end();
    };
    for (std::size_t i = 0; i < formats.size(); ++i) {
      auto name = type_names::choose(formats[i], type_names::Desktop::X11, offered_name);
      if (!name) continue;
      auto data = convert(sel, *atom_of(*name));
      if (!data) return data.err();
      if (!*data) continue;
      out[i] = type_names::to_data(formats[i], *name, std::move(**data));
    }
    return out;
  }

  using ClipboardAccess::set;
  vexo_common::Status set(SharedEntries entries, Selection which) override {
    if (auto st = ensure_server(); !st) return st;
    Offer offer;
    for (auto& [name, data] : type_names::offer(entries, type_names::Desktop::X11)) {
      auto a = intern(serve_.c, name);
      if (a && !offer.data.contains(*a)) {
        offer.data[*a] = std::move(data);
        offer.order.push_back(*a);
      }
    }
    const xcb_atom_t sel = which == Selection::Clipboard ? atoms_.at("CLIPBOARD") : atoms_.at("PRIMARY");
    {
      std::lock_guard lk(mu_);
      offers_[sel] = std::move(offer);
    }
    xcb_connection_t* c = serve_.c;
    xcb_set_selection_owner(c, serve_.win, sel, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, sel), nullptr);
    const bool ok = owner && owner->owner == serve_.win;
    free(owner);
    if (!ok) {
      std::lock_guard lk(mu_);
      offers_.erase(sel);
      return Err("could not take the X selection");
    }
    return {};
  }

  void release() override {
    std::map<xcb_atom_t, Offer> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(offers_);
    }
    xcb_connection_t* c = serve_.c;
    if (!c || xcb_connection_has_error(c)) return;
    for (const auto& [sel, offer] : gone) {
      // Only a selection still ours is given up: one another program took
      // meanwhile stays as it is.
      auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, sel), nullptr);
      if (owner && owner->owner == serve_.win) {
        {
          std::lock_guard lk(mu_);
          ++own_clears_[sel];
        }
        xcb_set_selection_owner(c, XCB_NONE, sel, XCB_CURRENT_TIME);
      }
      free(owner);
    }
    xcb_flush(c);
  }

 private:
  struct Offer {
    std::map<xcb_atom_t, type_names::SharedBytes> data;
    std::vector<xcb_atom_t> order;
  };
  struct IncrOut {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    type_names::SharedBytes data;
    std::size_t offset = 0;
  };

  // Asks the owner of `sel` for `target`: the content, none when the owner
  // refuses it, WouldBlock when it does not answer in time.
  vexo_common::Result<std::optional<Bytes>> convert(xcb_atom_t sel, xcb_atom_t target) {
    xcb_connection_t* c = read_.c;
    const xcb_atom_t prop = atoms_.at("THIS_CLIPBOARD_OUT");
    xcb_delete_property(c, read_.win, prop);
    xcb_convert_selection(c, read_.win, sel, target, prop, XCB_CURRENT_TIME);
    xcb_flush(c);
    const auto deadline = Clock::now() + kAnswerLimit;
    std::optional<xcb_atom_t> answered;
    while (!answered) {
      auto ev = wait_event(deadline);
      if (!ev) {
        if (xcb_connection_has_error(c)) return Err(ErrorKind::Closed, "the X connection is lost");
        return Err(ErrorKind::WouldBlock, "the clipboard owner did not answer");
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
        if (n->requestor == read_.win && n->selection == sel && n->target == target) answered = n->property;
      }
    }
    if (*answered == XCB_NONE) return std::optional<Bytes>();
    auto first = read_property(prop, true);
    if (!first) return first.err();
    if (first->first != atoms_.at("INCR")) return std::optional<Bytes>(std::move(first->second));
    // INCR: each chunk arrives as a new value of the property, which we
    // delete to ask for the next; an empty one ends the transfer.
    Bytes all;
    while (true) {
      const auto step_deadline = Clock::now() + kAnswerLimit;
      bool got = false;
      while (!got) {
        auto ev = wait_event(step_deadline);
        if (!ev) return Err(ErrorKind::WouldBlock, "the clipboard owner stopped in the middle of a transfer");
        if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
          got = p->window == read_.win && p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE;
        }
      }
      auto chunk = read_property(prop, true);
      if (!chunk) return chunk.err();
      if (chunk->second.empty()) break;
      all.insert(all.end(), chunk->second.begin(), chunk->second.end());
    }
    return std::optional<Bytes>(std::move(all));
  }

  // The property's type and bytes (32-bit items as 4 bytes each).
  vexo_common::Result<std::pair<xcb_atom_t, Bytes>> read_property(xcb_atom_t prop, bool remove) {
    xcb_connection_t* c = read_.c;
    Bytes out;
    xcb_atom_t type = XCB_NONE;
    std::uint32_t offset = 0;  // in 32-bit units
    while (true) {
      auto* r = xcb_get_property_reply(
          c, xcb_get_property(c, 0, read_.win, prop, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20), nullptr);
      if (!r) return Err(ErrorKind::Closed, "the X connection is lost");
      type = r->type;
      const int len = xcb_get_property_value_length(r);
      const auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
      out.insert(out.end(), v, v + len);
      const std::uint32_t after = r->bytes_after;
      free(r);
      if (after == 0) break;
      offset += static_cast<std::uint32_t>(len) / 4;
    }
    if (remove) {
      xcb_delete_property(c, read_.win, prop);
      xcb_flush(c);
    }
    return std::pair{type, std::move(out)};
  }

  std::unique_ptr<xcb_generic_event_t, decltype(&free)> wait_event(Clock::time_point deadline) {
    xcb_connection_t* c = read_.c;
    while (true) {
      if (auto* ev = xcb_poll_for_event(c)) return {ev, &free};
      if (xcb_connection_has_error(c)) return {nullptr, &free};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {nullptr, &free};
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  vexo_common::Status ensure_server() {
    if (serve_.c) return xcb_connection_has_error(serve_.c) ? vexo_common::Status(Err(ErrorKind::Closed, "the X connection is lost")) : vexo_common::Status();
    if (auto st = open_conn(display_, serve_, 0); !st) {
      if (serve_.c) {
        xcb_disconnect(serve_.c);
        serve_.c = nullptr;
      }
      return st;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Err("eventfd failed");
    serve_thread_ = std::thread([this] { serve(); });
    return {};
  }

  void serve() {
    xcb_connection_t* c = serve_.c;
    const xcb_atom_t targets_atom = atoms_.at("TARGETS"), timestamp = atoms_.at("TIMESTAMP"), incr = atoms_.at("INCR"),
                     atom_type = atoms_.at("ATOM"), integer = atoms_.at("INTEGER"), text = atoms_.at("TEXT"),
                     utf8 = atoms_.at("UTF8_STRING");
    while (true) {
      xcb_generic_event_t* raw = xcb_poll_for_event(c);
      if (!raw) {
        if (xcb_connection_has_error(c)) return;
        pollfd p[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents & POLLIN) return;
        continue;
      }
      std::unique_ptr<xcb_generic_event_t, decltype(&free)> ev(raw, &free);
      switch (ev->response_type & 0x7f) {
        case XCB_SELECTION_CLEAR: {
          auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(raw);
          std::lock_guard lk(mu_);
          // Our own release ends in a clear too, which may come after the
          // next content was offered: that clear takes nothing away.
          if (auto own = own_clears_.find(e->selection); own != own_clears_.end() && own->second > 0) {
            --own->second;
            break;
          }
          offers_.erase(e->selection);
          break;
        }
        case XCB_SELECTION_REQUEST: {
          auto* e = reinterpret_cast<xcb_selection_request_event_t*>(raw);
          xcb_atom_t prop = e->property == XCB_NONE ? e->target : e->property;
          bool ok = false;
          type_names::SharedBytes data;
          xcb_atom_t type = e->target;
          {
            std::lock_guard lk(mu_);
            auto it = offers_.find(e->selection);
            if (it != offers_.end()) {
              const Offer& o = it->second;
              if (e->target == targets_atom) {
                std::vector<xcb_atom_t> list{targets_atom, timestamp};
                list.insert(list.end(), o.order.begin(), o.order.end());
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, atom_type, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
                ok = true;
              } else if (e->target == timestamp) {
                const std::uint32_t t = XCB_CURRENT_TIME;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, integer, 32, 1, &t);
                ok = true;
              } else if (auto d = o.data.find(e->target); d != o.data.end()) {
                data = d->second;  // shared: a transfer in pieces keeps it, not a copy
                if (e->target == text) type = utf8;
                ok = true;
              }
            }
          }
          if (data) {
            if (data->size() > kChunk) {
              const std::uint32_t size = static_cast<std::uint32_t>(data->size());
              const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
              xcb_change_window_attributes(c, e->requestor, XCB_CW_EVENT_MASK, mask);
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, incr, 32, 1, &size);
              incr_.push_back({e->requestor, prop, type, data, 0});
            } else {
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, type, 8,
                                  static_cast<std::uint32_t>(data->size()), data->data());
            }
          }
          xcb_selection_notify_event_t n{};
          n.response_type = XCB_SELECTION_NOTIFY;
          n.time = e->time;
          n.requestor = e->requestor;
          n.selection = e->selection;
          n.target = e->target;
          n.property = ok ? prop : XCB_NONE;
          xcb_send_event(c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
          xcb_flush(c);
          break;
        }
        case XCB_PROPERTY_NOTIFY: {
          auto* e = reinterpret_cast<xcb_property_notify_event_t*>(raw);
          if (e->state != XCB_PROPERTY_DELETE) break;
          auto it = std::find_if(incr_.begin(), incr_.end(), [&](const IncrOut& t) {
            return t.requestor == e->window && t.property == e->atom;
          });
          if (it == incr_.end()) break;
          const std::size_t n = std::min(kChunk, it->data->size() - it->offset);
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                              static_cast<std::uint32_t>(n), it->data->data() + it->offset);
          it->offset += n;
          if (n == 0) {
            const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
            xcb_change_window_attributes(c, it->requestor, XCB_CW_EVENT_MASK, none);
            incr_.erase(it);
          }
          xcb_flush(c);
          break;
        }
        default:
          break;
      }
    }
  }

  std::string display_;
  Conn read_;
  Conn serve_;
  std::map<std::string, xcb_atom_t> atoms_;
  std::mutex mu_;
  std::map<xcb_atom_t, Offer> offers_;  // by selection, while we own it
  std::map<xcb_atom_t, int> own_clears_;  // clears our own releases are still to bring
  std::vector<IncrOut> incr_;           // serve thread only
  std::thread serve_thread_;
  int wake_fd_ = -1;
};

}  // namespace

vexo_common::Result<std::unique_ptr<ClipboardAccess>> open(const std::string& display) {
  auto cb = std::make_unique<X11Clipboard>(display);
  if (auto st = cb->init(); !st) return st.err();
  return std::unique_ptr<ClipboardAccess>(std::move(cb));
}

}  // namespace x11
}  // namespace clipboard
