#include "ui_session_interface/display.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "vexo_common/common_helpers.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace ui_session_interface {

using client::LoginContext;
using client::Session;

namespace {

void send_misc(const Session& session, jqb::Message msg) { session.send(client::cmd::SendMessage{std::move(msg)}); }

}  // namespace

bool peer_before_1_2_4(const Session& session) {
  const std::int64_t version = session.login_context()->read([](const LoginContext& c) { return c.version; });
  return version < vexo_common::version_to_number("1.2.4");
}

void change_prefer_codec(const Session& session) {
  jqb::Message msg;
  {
    const auto& lc = session.login_context();
    std::unique_lock lk(lc->lock);
    msg = lc->value.supported_decodings_message();
  }
  send_misc(session, std::move(msg));
}

void change_resolution(const Session& session, std::int32_t display, std::int32_t width, std::int32_t height) {
  session.last_change_display().set({vexo_common::system_clock()->now(), display, width, height});
  jqb::Message msg;
  if (peer_before_1_2_4(session)) {
    auto* r = msg.mutable_misc()->mutable_change_resolution();
    r->set_width(width);
    r->set_height(height);
  } else {
    auto* d = msg.mutable_misc()->mutable_change_display_resolution();
    d->set_display(display);
    d->mutable_resolution()->set_width(width);
    d->mutable_resolution()->set_height(height);
  }
  send_misc(session, std::move(msg));
}

void handle_switch_display(const Session& session, const jqb::SwitchDisplay& sd) {
  nlohmann::json res = nlohmann::json::array();
  for (const auto& r : sd.resolutions().resolutions()) res.push_back({{"width", r.width()}, {"height", r.height()}});
  session.ui_handler().push_event("switch_display",
                                  {{"display", std::to_string(sd.display())},
                                   {"x", std::to_string(sd.x())},
                                   {"y", std::to_string(sd.y())},
                                   {"width", std::to_string(sd.width())},
                                   {"height", std::to_string(sd.height())},
                                   {"cursor_embedded", sd.cursor_embedded() ? "1" : "0"},
                                   {"resolutions", res.dump()},
                                   {"original_width", std::to_string(sd.original_resolution().width())},
                                   {"original_height", std::to_string(sd.original_resolution().height())}});
  const auto& lc = session.login_context();
  const std::int32_t display = sd.display();
  if (sd.width() == sd.original_resolution().width() && sd.height() == sd.original_resolution().height()) {
    lc->write([&](LoginContext& c) { c.set_custom_resolution(display, std::nullopt); });
    return;
  }
  session.last_change_display().with([&](const client::DisplayChange& last) {
    if (last.display != display) return;
    const auto now = vexo_common::system_clock()->now();
    // A request time in the future counts as recent.
    const bool recent =
        now <= last.time || std::chrono::duration_cast<std::chrono::seconds>(now - last.time).count() < 15;
    const bool matches = last.width == sd.width() && last.height == sd.height();
    std::optional<std::pair<std::int32_t, std::int32_t>> custom;
    if (recent && matches) custom = std::make_pair(sd.width(), sd.height());
    lc->write([&](LoginContext& c) { c.set_custom_resolution(display, custom); });
  });
}

void send_selected_session_id(const Session& session, const std::string& sid) {
  const std::optional<std::uint32_t> n = parse_u32(sid);
  if (!n) {
    NV_ERROR(LOG_TARGET, "selected invalid sid: {}", sid);
    return;
  }
  const auto& lc = session.login_context();
  lc->write([&](LoginContext& c) { c.selected_windows_session_id = *n; });
  jqb::Message msg;
  msg.mutable_misc()->set_selected_sid(*n);
  send_misc(session, std::move(msg));
  std::optional<jqb::PeerInfo> info = lc->read([](const LoginContext& c) { return c.peer_info; });
  if (!info || info->windows_sessions().current_sid() != *n) return;
  switch (session.conn_type()) {
    case client::ConnType::FILE_TRANSFER:
      if (info->username().empty())
        session.msgbox("error", "Error", "No active console user logged on, please connect and logon first.", "");
      break;
    case client::ConnType::TERMINAL: break;
    default: session.msgbox("success", "Successful", "Connected, waiting for image...", ""); break;
  }
}

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const T digit = static_cast<T>(ch - '0');
    if (n > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    n = static_cast<T>(n * 10 + digit);
  }
  return n;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::string session_id_text(const client::SessionID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

}  // namespace ui_session_interface
