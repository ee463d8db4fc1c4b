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
