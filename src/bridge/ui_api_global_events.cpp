#include "bridge/ui_api_global_events.h"

#include <boost/asio/io_context.hpp>

#include "bridge/global_events.h"
#include "ipc/channel.h"
#include "ipc/data.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace ui_api {
namespace {

constexpr const char* kLogTarget = "libnorvalis::ui_api";
constexpr std::uint64_t kCmConnectTimeoutMs = 1000;

// Sends one message to the connection manager of this user ("_cm"); no
// answer is awaited, and a failure is only logged.
void send_to_cm(ipc::Data data) {
  try {
    boost::asio::io_context io;
    auto sent = vexo_common::async_util::block_on(io, [](ipc::Data d) -> vexo_common::Task<vexo_common::Status> {
      auto conn = co_await ipc::connect(kCmConnectTimeoutMs, "_cm");
      if (!conn) co_return conn.err();
      co_return co_await conn->send(d);
    }(std::move(data)));
    if (!sent) NV_DEBUG(kLogTarget, "Failed to send to the connection manager: {}", sent.error());
  } catch (const std::exception& e) {
    NV_DEBUG(kLogTarget, "Failed to send to the connection manager: {}", e.what());
  }
}

}  // namespace

void start_global_event_stream(const std::string& app_type, bridge::StreamSink sink) {
  bridge::start_global_event_stream(app_type, [sink](std::string event) { return sink.add(std::move(event)); });
}

void stop_global_event_stream(const std::string& app_type) { bridge::stop_global_event_stream(app_type); }

void change_theme(const std::string& dark) {
  bridge::push_global_event_to_all({{"name", "theme"}, {"dark", dark}});
  send_to_cm(ipc::data::Theme{dark});
}

void change_language(const std::string& lang) {
  bridge::push_global_event_to_all({{"name", "language"}, {"lang", lang}});
  send_to_cm(ipc::data::Language{lang});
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
