#include "bridge/ui_api_session_display.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "bridge/call_frame.h"
#include "bridge/ui_bridge_session.h"
#include "client/io_loop/io_loop.h"
#include "clipboard/clipboard.h"
#include "client/core/screenshot_slot.h"
#include "client/core/session_registry.h"
#include "scrap/common/codec.h"
#include "ui_session_interface/display.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace ui_api {

namespace cfg = vexo_common::config;
namespace usi = ui_session_interface;
using client::LoginContext;
using client::Session;

namespace {

inline constexpr const char* UI_API_SESSION_DISPLAY_LOG_TARGET = "libnorvalis::ui_api";

void send_misc(const Session& s, jqb::Message msg) { s.send(client::cmd::SendMessage{std::move(msg)}); }

void send_capture_displays(const Session& s, const std::vector<std::int32_t>& set) {
  jqb::Message msg;
  auto* c = msg.mutable_misc()->mutable_capture_displays();
  for (std::int32_t d : set) c->add_set(d);
  send_misc(s, std::move(msg));
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// The PNG on this desktop's clipboard, as the client side writes what it
// received; the error text when it could not be put there.
std::string copy_screenshot(const client::Bytes& png) {
  std::vector<clipboard::ClipboardData> entries;
  entries.emplace_back(clipboard::Image{clipboard::ImagePng{png}});
  auto st = clipboard::write_clipboard(std::move(entries), clipboard::ClipboardSide::Client);
  return st ? std::string() : "Failed to copy the screenshot to the clipboard: " + st.error();
}

}  // namespace

void session_switch_display(bool is_desktop, const client::SessionID& id, const std::vector<std::int32_t>& value) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  // The view now shows these displays, changed in place so that no event
  // pushed meanwhile misses the window.
  s->ui_handler().set_window_displays(id, value);
  // The login asked for these already: the peer streams them, and its first
  // frame is a key frame.
  const bool asked = s->take_displays_asked_at_login(value);
  if (value.size() == 1) {
    const std::int32_t d = value[0];
    jqb::Message msg;
    auto* sw = msg.mutable_misc()->mutable_switch_display();
    sw->set_display(d);
    const auto custom = s->login_context()->read([d](const LoginContext& c) { return c.custom_resolution(d); });
    if (custom) {
      sw->set_width(custom->first);
      sw->set_height(custom->second);
    }
    send_misc(*s, std::move(msg));
    if (d >= 0) s->ui_handler().next_rgba(static_cast<std::size_t>(d));
    if (asked) return;
    if (cfg::LocalConfig::get_option("use-texture-render") == "N") send_capture_displays(*s, {d});
    // A desktop view keeps the displays the session's other views show
    // captured too.
    if (is_desktop)
      ui_bridge::collect_handler_displays(d, *s, id);
    else
      send_capture_displays(*s, {d});
  } else {
    if (asked) return;
    send_capture_displays(*s, value);
  }
  if (!usi::peer_before_1_2_4(*s))
    for (std::int32_t d : value) s->refresh_video(d);
}

void session_refresh(const client::SessionID& id, std::uint64_t display) {
  if (auto s = client::get_session_by_session_id(id)) s->refresh_video(static_cast<std::int32_t>(display));
}

void session_change_resolution(const client::SessionID& id, std::int32_t display, std::int32_t width,
                               std::int32_t height) {
  if (auto s = client::get_session_by_session_id(id)) s->change_resolution(display, width, height);
}

std::optional<std::string> toggled_virtual_displays(const std::string& stored, std::int32_t index, bool on) {
  const std::string t = std::to_string(index);
  std::vector<std::string> items = split_commas(stored);
  const auto found = std::find(items.begin(), items.end(), t);
  if (on) {
    if (index != 0 && found != items.end()) return std::nullopt;
    items.push_back(t);
    return join_commas(items);
  }
  if (index == -1) {
    if (stored.empty()) return std::nullopt;
    return std::string();
  }
  if (index == 0) {
    items.pop_back();
    return join_commas(items);
  }
  if (found == items.end()) return std::nullopt;
  items.erase(found);
  return join_commas(items);
}

void session_toggle_virtual_display(const client::SessionID& id, std::int32_t index, bool on) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  auto* t = msg.mutable_misc()->mutable_toggle_virtual_display();
  t->set_display(index);
  t->set_on(on);
  send_misc(*s, std::move(msg));
  const auto& lc = s->login_context();
  std::unique_lock lk(lc->lock);
  if (auto next = toggled_virtual_displays(lc->value.get_option("virtual-display"), index, on))
    lc->value.set_option("virtual-display", *next);
}

void session_request_new_display_init_msgs(const client::SessionID& id, std::uint64_t display) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  msg.mutable_misc()->mutable_message_query()->set_switch_display(static_cast<std::int32_t>(display));
  send_misc(*s, std::move(msg));
}

void session_take_screenshot(const client::SessionID& id, std::uint64_t display) {
  if (auto s = client::get_session_by_session_id(id))
    s->send(client::cmd::TakeScreenshot{static_cast<std::int32_t>(display), usi::session_id_text(id)});
}

std::string session_handle_screenshot(const client::SessionID& id, const std::string& action) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return {};
  const auto key = client::screenshot_slot::key_of(s->login_context());
  return s->client().screenshots.with_slot(key, [&](std::optional<client::Bytes>& shot) -> std::string {
    if (!shot) return "No cached screenshot";
    std::string result;
    if (!action.empty() && action[0] == '1') {
      result = copy_screenshot(*shot);
    } else if (action.size() >= 2 && action[0] == '0') {
      // The second character (the colon of "0:") is skipped whatever it is.
      const std::string path = action.substr(2);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (out) out.write(reinterpret_cast<const char*>(shot->data()), static_cast<std::streamsize>(shot->size()));
      if (out) out.close();
      if (!out) result = path.empty() ? "No such file or directory" : std::strerror(errno);
    }
    // A screenshot that could not be saved or copied stays cached for
    // another try.
    if (result.empty()) shot.reset();
    return result;
  });
}

void session_record_screen(const client::SessionID& id, bool start) {
  if (auto s = client::get_session_by_session_id(id)) s->send(client::cmd::RecordScreen{start});
}

bool session_get_is_recording(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  return s && s->login_context()->read([](const LoginContext& c) { return c.record; });
}

std::optional<CursorShape> session_get_cursor_shape(const client::SessionID& id, const std::string& cursor_id) {
  const auto key = usi::parse_u64(cursor_id);
  if (!key) return std::nullopt;
  auto s = client::get_session_by_session_id(id);
  if (!s) return std::nullopt;
  auto cached = s->cursor_cache().get(*key);
  if (!cached) return std::nullopt;
  auto unpacked = client::decompress_cursor(*cached);
  if (!unpacked) {
    NV_WARN(UI_API_SESSION_DISPLAY_LOG_TARGET, "Kept cursor {} failed to decode: {}", cursor_id, unpacked.err().text);
    return std::nullopt;
  }
  const auto& colors = unpacked->colors();
  return CursorShape{unpacked->hotx(), unpacked->hoty(), unpacked->width(), unpacked->height(),
                     std::vector<std::uint8_t>(colors.begin(), colors.end())};
}

std::string session_alternative_codecs(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return {};
  const auto& lc = s->login_context();
  const auto unsupported = lc->read([](const LoginContext& c) { return c.mark_unsupported; });
  const jqb::SupportedDecoding mine = scrap::codec::Decoder::supported_decodings(std::nullopt, unsupported);
  const jqb::SupportedEncoding peer = lc->read([](const LoginContext& c) { return c.supported_encoding; });
  const nlohmann::json j = {{"vp8", mine.ability_vp8() > 0 && peer.vp8()},
                            {"av1", mine.ability_av1() > 0 && peer.av1()},
                            {"h264", mine.ability_h264() > 0 && peer.h264()},
                            {"h265", mine.ability_h265() > 0 && peer.h265()}};
  return j.dump();
}

void session_change_prefer_codec(const client::SessionID& id) {
  if (auto s = client::get_session_by_session_id(id)) usi::change_prefer_codec(*s);
}

void session_toggle_privacy_mode(const client::SessionID& id, const std::string& impl_key, bool on) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  auto* t = msg.mutable_misc()->mutable_toggle_privacy_mode();
  t->set_impl_key(impl_key);
  t->set_on(on);
  send_misc(*s, std::move(msg));
}

bridge::Value to_value(CursorShape shape) {
  return bridge::Value(bridge::Value::List{bridge::to_value(shape.hotx), bridge::to_value(shape.hoty),
                                           bridge::to_value(shape.width), bridge::to_value(shape.height),
                                           bridge::to_value(std::move(shape.rgba))});
}

}  // namespace ui_api
