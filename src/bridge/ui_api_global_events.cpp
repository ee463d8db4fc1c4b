#include "bridge/ui_api_global_events.h"

#include "event_hub/global_events.h"
#include "ipc/data.h"
#include "ui_interface/utilities.h"

namespace ui_api {

void start_global_event_stream(const std::string& app_type, bridge::StreamSink sink) {
  event_hub::start_global_event_stream(app_type, [sink](std::string event) { return sink.add(std::move(event)); });
}

void stop_global_event_stream(const std::string& app_type) { event_hub::stop_global_event_stream(app_type); }

void main_change_theme(const std::string& dark) {
  event_hub::push_global_event_to_all({{"name", "theme"}, {"dark", dark}});
  ui_interface::send_to_cm(ipc::data::Theme{dark});
}

void main_change_language(const std::string& lang) {
  event_hub::push_global_event_to_all({{"name", "language"}, {"lang", lang}});
  ui_interface::send_to_cm(ipc::data::Language{lang});
}

}  // namespace ui_api

// ---- exports ------------------------------------------------------------------------

// By hand: the window's stream is registered on the calling thread, before
// the export returns. Queued on the workers, it could land after the
// window's start-up had finished and events had been pushed (a session's
// first message boxes), which were then lost; a registration that came
// while the process exited wrote into the registry as it went.
// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_start_global_event_stream(int64_t port, wire_uint_8_list* app_type) {
  bridge::stream_call_now(port, [app_type = bridge::take_text(app_type)](bridge::StreamSink sink) {
    ui_api::start_global_event_stream(app_type, sink);
  });
}
// NOLINTEND(readability-identifier-naming)
