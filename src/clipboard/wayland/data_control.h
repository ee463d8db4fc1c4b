// The two Wayland data-control protocols behind one face. Both have the same
// shape (a manager making sources and per-seat devices; devices announcing
// offers and the selection; sources serving the data they offered), so the
// code above works on plain proxies and asks this table which protocol's
// requests to send. ext-data-control-v1 is the standard one and wins over
// the older wlr-data-control-unstable-v1 when a compositor offers both.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vexo_common/result.h"

namespace clipboard::wayland {

enum class Protocol { Ext, Wlr };

// "ext_data_control_v1" or "zwlr_data_control_v1", as messages name them.
const char* protocol_name(Protocol p);

// Events of a data-control device, the same for both protocols. `offer`
// arguments may be null (an empty selection).
struct DeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime_type, std::int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime_type);
};

// The globals a clipboard client needs, bound on one connection.
struct Globals {
  wl_seat* seat = nullptr;
  bool seat_has_name_event = false;
  std::optional<std::string> seat_name;
  wl_proxy* manager = nullptr;
  Protocol protocol = Protocol::Ext;

  Globals() = default;
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;
  ~Globals();
};

// Binds the first seat and the best data-control manager on `queue` (the
// display's default queue when null): one round trip, then round trips until
// the seat's name arrived when it announces one (at most a few, for a
// compositor that never sends it). Errors read as the messages of the
// change source: "Inital dispatch failed: ...", "Cannot get seat and data
// manager (...)", "Cannot roundtrip during init".
vexo_common::Status bind_globals(wl_display* display, wl_event_queue* queue, Globals& out);

// Requests, sent with the protocol the manager was bound with.
wl_proxy* get_data_device(const Globals& g);
wl_proxy* create_data_source(const Globals& g);
void device_set_selection(Protocol p, wl_proxy* device, wl_proxy* source);
void device_set_primary_selection(Protocol p, wl_proxy* device, wl_proxy* source);
void device_destroy(Protocol p, wl_proxy* device);
void source_offer(Protocol p, wl_proxy* source, const char* mime_type);
void source_destroy(Protocol p, wl_proxy* source);
void offer_receive(Protocol p, wl_proxy* offer, const char* mime_type, int fd);
void offer_destroy(Protocol p, wl_proxy* offer);

// Listeners (kept alive by the caller for the proxy's life).
void add_device_listener(wl_proxy* device, const DeviceListener* l, void* data);
void add_source_listener(wl_proxy* source, const SourceListener* l, void* data);
void add_offer_listener(wl_proxy* offer, const OfferListener* l, void* data);

}  // namespace clipboard::wayland
