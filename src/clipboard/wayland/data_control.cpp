#include "clipboard/wayland/data_control.h"

#include <algorithm>
#include <cstring>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace clipboard::wayland {

using vexo_common::Err;

namespace {

template <class T>
T* as(wl_proxy* p) {
  return reinterpret_cast<T*>(p);
}
wl_proxy* px(void* p) { return static_cast<wl_proxy*>(p); }

// A compositor that announces a named seat but never names it is not waited
// for without end.
constexpr int kSeatNameRoundTrips = 8;

struct Binding {
  Globals* out;
};

void seat_capabilities(void*, wl_seat*, std::uint32_t) {}
void seat_name(void* data, wl_seat*, const char* name) { static_cast<Globals*>(data)->seat_name = name ? name : ""; }
const wl_seat_listener kSeatListener = {seat_capabilities, seat_name};

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
  Globals& g = *static_cast<Binding*>(data)->out;
  if (std::strcmp(interface, "wl_seat") == 0) {
    if (g.seat) return;
    // Capped at what this client library knows as well: events of a newer
    // version would be beyond its tables.
    const std::uint32_t v =
        std::min({version, std::uint32_t{10}, static_cast<std::uint32_t>(wl_seat_interface.version)});
    g.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, v));
    g.seat_has_name_event = v >= 2;
    wl_seat_add_listener(g.seat, &kSeatListener, &g);
  } else if (std::strcmp(interface, "ext_data_control_manager_v1") == 0) {
    if (g.manager && g.protocol == Protocol::Ext) return;
    if (g.manager) zwlr_data_control_manager_v1_destroy(as<zwlr_data_control_manager_v1>(g.manager));
    g.manager = px(wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
    g.protocol = Protocol::Ext;
  } else if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0) {
    if (g.manager) return;
    g.manager = px(wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
    g.protocol = Protocol::Wlr;
  }
}
void registry_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {registry_global, registry_remove};

int roundtrip(wl_display* d, wl_event_queue* q) {
  return q ? wl_display_roundtrip_queue(d, q) : wl_display_roundtrip(d);
}

}  // namespace

const char* protocol_name(Protocol p) { return p == Protocol::Ext ? "ext_data_control_v1" : "zwlr_data_control_v1"; }

Globals::~Globals() {
  if (manager) {
    if (protocol == Protocol::Ext) {
      ext_data_control_manager_v1_destroy(as<ext_data_control_manager_v1>(manager));
    } else {
      zwlr_data_control_manager_v1_destroy(as<zwlr_data_control_manager_v1>(manager));
    }
  }
  if (seat) {
    if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION) {
      wl_seat_release(seat);
    } else {
      wl_seat_destroy(seat);
    }
  }
}

vexo_common::Status bind_globals(wl_display* display, wl_event_queue* queue, Globals& out) {
  wl_registry* registry = wl_display_get_registry(display);
  if (!registry) return Err("Inital dispatch failed: cannot get the registry");
  if (queue) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(registry), queue);
  Binding binding{&out};
  wl_registry_add_listener(registry, &kRegistryListener, &binding);
  const int r = roundtrip(display, queue);
  wl_registry_destroy(registry);
  if (r < 0) return Err("Inital dispatch failed: " + std::string(std::strerror(wl_display_get_error(display))));
  if (!out.seat || !out.manager)
    return Err(
        "Cannot get seat and data manager (neither ext_data_control_v1 nor zwlr_data_control_v1 available)");
  for (int i = 0; out.seat_has_name_event && !out.seat_name; ++i) {
    if (i == kSeatNameRoundTrips || roundtrip(display, queue) < 0) return Err("Cannot roundtrip during init");
  }
  return {};
}

wl_proxy* get_data_device(const Globals& g) {
  if (g.protocol == Protocol::Ext)
    return px(ext_data_control_manager_v1_get_data_device(as<ext_data_control_manager_v1>(g.manager), g.seat));
  return px(zwlr_data_control_manager_v1_get_data_device(as<zwlr_data_control_manager_v1>(g.manager), g.seat));
}

wl_proxy* create_data_source(const Globals& g) {
  if (g.protocol == Protocol::Ext)
    return px(ext_data_control_manager_v1_create_data_source(as<ext_data_control_manager_v1>(g.manager)));
  return px(zwlr_data_control_manager_v1_create_data_source(as<zwlr_data_control_manager_v1>(g.manager)));
}

void device_set_selection(Protocol p, wl_proxy* device, wl_proxy* source) {
  if (p == Protocol::Ext) {
    ext_data_control_device_v1_set_selection(as<ext_data_control_device_v1>(device),
                                             as<ext_data_control_source_v1>(source));
  } else {
    zwlr_data_control_device_v1_set_selection(as<zwlr_data_control_device_v1>(device),
                                              as<zwlr_data_control_source_v1>(source));
  }
}

void device_set_primary_selection(Protocol p, wl_proxy* device, wl_proxy* source) {
  if (p == Protocol::Ext) {
    ext_data_control_device_v1_set_primary_selection(as<ext_data_control_device_v1>(device),
                                                     as<ext_data_control_source_v1>(source));
  } else {
    zwlr_data_control_device_v1_set_primary_selection(as<zwlr_data_control_device_v1>(device),
                                                      as<zwlr_data_control_source_v1>(source));
  }
}

void device_destroy(Protocol p, wl_proxy* device) {
  if (p == Protocol::Ext) {
    ext_data_control_device_v1_destroy(as<ext_data_control_device_v1>(device));
  } else {
    zwlr_data_control_device_v1_destroy(as<zwlr_data_control_device_v1>(device));
  }
}

void source_offer(Protocol p, wl_proxy* source, const char* mime_type) {
  if (p == Protocol::Ext) {
    ext_data_control_source_v1_offer(as<ext_data_control_source_v1>(source), mime_type);
  } else {
    zwlr_data_control_source_v1_offer(as<zwlr_data_control_source_v1>(source), mime_type);
  }
}

void source_destroy(Protocol p, wl_proxy* source) {
  if (p == Protocol::Ext) {
    ext_data_control_source_v1_destroy(as<ext_data_control_source_v1>(source));
  } else {
    zwlr_data_control_source_v1_destroy(as<zwlr_data_control_source_v1>(source));
  }
}

void offer_receive(Protocol p, wl_proxy* offer, const char* mime_type, int fd) {
  if (p == Protocol::Ext) {
    ext_data_control_offer_v1_receive(as<ext_data_control_offer_v1>(offer), mime_type, fd);
  } else {
    zwlr_data_control_offer_v1_receive(as<zwlr_data_control_offer_v1>(offer), mime_type, fd);
  }
}

void offer_destroy(Protocol p, wl_proxy* offer) {
  if (p == Protocol::Ext) {
    ext_data_control_offer_v1_destroy(as<ext_data_control_offer_v1>(offer));
  } else {
    zwlr_data_control_offer_v1_destroy(as<zwlr_data_control_offer_v1>(offer));
  }
}

// The listener tables have one layout in both protocols (pointer arguments
// only), which is what the generated add_listener functions pass on as well.
void add_device_listener(wl_proxy* device, const DeviceListener* l, void* data) {
  wl_proxy_add_listener(device, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(l)), data);
}
void add_source_listener(wl_proxy* source, const SourceListener* l, void* data) {
  wl_proxy_add_listener(source, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(l)), data);
}
void add_offer_listener(wl_proxy* offer, const OfferListener* l, void* data) {
  wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(l)), data);
}

}  // namespace clipboard::wayland
