#include "bridge/ui_api_global_events.h"

#include "event_hub/global_events.h"
#include "ipc/data.h"
#include "ui_interface/utilities.h"

namespace ui_api {

void start_global_event_stream(const std::string& app_type, bridge::StreamSink sink) {
  event_hub::start_global_event_stream(app_type, [sink](std::string event) { return sink.add(std::move(event)); });
}

void stop_global_event_stream(const std::string& app_type) { event_hub::stop_global_event_stream(app_type); }

void change_theme(const std::string& dark) {
  event_hub::push_global_event_to_all({{"name", "theme"}, {"dark", dark}});
  ui_interface::send_to_cm(ipc::data::Theme{dark});
}

void change_language(const std::string& lang) {
  event_hub::push_global_event_to_all({{"name", "language"}, {"lang", lang}});
  ui_interface::send_to_cm(ipc::data::Language{lang});
}

}  // namespace ui_api

WIRE_EXPORT void wire_start_global_event_stream(int64_t port, wire_uint_8_list* app_type) {
  bridge::stream_call(port, [app_type = bridge::take_text(app_type)](bridge::StreamSink sink) {
    ui_api::start_global_event_stream(app_type, sink);
  });
}

WIRE_EXPORT void wire_stop_global_event_stream(int64_t port, wire_uint_8_list* app_type) {
  bridge::async_call(port, [app_type = bridge::take_text(app_type)] { ui_api::stop_global_event_stream(app_type); });
}

WIRE_EXPORT void wire_main_change_theme(int64_t port, wire_uint_8_list* dark) {
  bridge::async_call(port, [dark = bridge::take_text(dark)] { ui_api::change_theme(dark); });
}

WIRE_EXPORT void wire_main_change_language(int64_t port, wire_uint_8_list* lang) {
  bridge::async_call(port, [lang = bridge::take_text(lang)] { ui_api::change_language(lang); });
}
