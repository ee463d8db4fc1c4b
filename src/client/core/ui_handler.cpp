#include "client/core/ui_handler.h"

#include <dlfcn.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <variant>
#include <set>
#include <shared_mutex>
#include <utility>

#include "ipc/json_reader.h"
#include "ipc/json_writer.h"
#include "vexo_common/log.h"

namespace client {

// ---- texture library ---------------------------------------------------------------

namespace {

// The library handle, or the loader's error, for the life of the process
// (loaded once: the static's start is already one thread's at a time).
const std::variant<void*, std::string>& texture_library() {
  static const std::variant<void*, std::string> lib = []() -> std::variant<void*, std::string> {
    if (void* h = ::dlopen(kTextureRendererLib, RTLD_LAZY | RTLD_LOCAL)) return h;
    const char* e = ::dlerror();
    return std::string(e ? e : "unknown error");
  }();
  return lib;
}

// An entry of the texture library by its name; null without the library
// or the entry (nothing is logged).
template <class Fn>
Fn optional_texture_entry(const char* name) {
  const auto& lib = texture_library();
  if (!std::holds_alternative<void*>(lib)) return nullptr;
  return reinterpret_cast<Fn>(::dlsym(std::get<void*>(lib), name));
}

}  // namespace

TextureReserveFn texture_reserve_entry() { return optional_texture_entry<TextureReserveFn>(kTextureReserveEntry); }

TextureLendFn texture_lend_entry() { return optional_texture_entry<TextureLendFn>(kTextureLendEntry); }

TextureStoreFn texture_store_entry() { return optional_texture_entry<TextureStoreFn>(kTextureStoreEntry); }

TextureFrameFn texture_frame_entry() {
  const auto& lib = texture_library();
  if (const auto* err = std::get_if<std::string>(&lib)) {
    NV_ERROR("libnorvalis::ui_bridge", "Failed to load texture rgba renderer plugin, {}", *err);
    return nullptr;
  }
  ::dlerror();
  void* fn = ::dlsym(std::get<void*>(lib), kTextureFrameEntry);
  if (!fn) {
    const char* e = ::dlerror();
    NV_ERROR("libnorvalis::ui_bridge", "Failed to get {} from the texture rgba renderer plugin, {}", kTextureFrameEntry,
             e ? e : "not found");
    return nullptr;
  }
  return reinterpret_cast<TextureFrameFn>(fn);
}

bool texture_library_loaded() {
  void* lib = ::dlopen(kTextureRendererLib, RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return false;
  const bool entry = ::dlsym(lib, kTextureFrameEntry) != nullptr;
  ::dlclose(lib);
  return entry;
}

// ---- UI handler -------------------------------------------------------------------------

UiHandler::UiHandler()
    : handlers_(std::make_shared<vexo_common::RwLocked<std::map<SessionID, SessionHandler>>>()),
      rgba_(std::make_shared<vexo_common::RwLocked<std::map<std::size_t, RgbaSlot>>>()),
      texture_render_(std::make_shared<std::atomic<bool>>(false)),
      peer_info_(std::make_shared<vexo_common::RwLocked<jqb::PeerInfo>>()) {}

void UiHandler::add_window(const SessionID& id, SessionHandler handler) const {
  std::unique_lock lk(handlers_->lock);
  handlers_->value[id] = std::move(handler);
  note_windows_changed();
}

void UiHandler::remove_window(const SessionID& id) const {
  std::unique_lock lk(handlers_->lock);
  handlers_->value.erase(id);
  note_windows_changed();
}

std::size_t UiHandler::window_count() const {
  std::shared_lock lk(handlers_->lock);
  return handlers_->value.size();
}

bool UiHandler::has_window(const SessionID& id) const {
  std::shared_lock lk(handlers_->lock);
  return handlers_->value.contains(id);
}

namespace {

void post_to(const vexo_common::RwLocked<std::map<SessionID, SessionHandler>>& handlers, const EventToUI& ev,
             const std::optional<SessionID>& only, const std::vector<SessionID>& except) {
  std::vector<EventStream> streams;
  {
    std::shared_lock lk(handlers.lock);
    for (const auto& [id, h] : handlers.value) {
      if (!h.event_stream || (only && id != *only)) continue;
      if (std::find(except.begin(), except.end(), id) != except.end()) continue;
      streams.push_back(h.event_stream);
    }
  }
  for (const auto& s : streams) s(ev);
}

void post_to_all(const vexo_common::RwLocked<std::map<SessionID, SessionHandler>>& handlers, const EventToUI& ev) {
  post_to(handlers, ev, std::nullopt, {});
}

std::string ui_handler_json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

void UiHandler::push_event(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& fields) const {
  // Written straight out, keys in order, a later field replacing an earlier
  // one: the value of a field can be a listing's text of tens of MiB, which
  // is copied once, into the event, not into a JSON tree first.
  std::map<std::string_view, std::string_view> keyed;
  for (const auto& [k, v] : fields) keyed[k] = v;
  // The event's name wins over a field of that name.
  keyed["name"] = name;
  std::size_t size = 2;
  for (const auto& [k, v] : keyed) size += k.size() + v.size() + 6;
  std::string text;
  text.reserve(size + size / 16);
  ipc::json::Writer w(text);
  w.ch('{');
  bool first = true;
  for (const auto& [k, v] : keyed) {
    w.key(k, first);
    if (ipc::json::valid_utf8(v)) {
      w.str(v);
    } else {
      w.raw(ui_handler_json_text(nlohmann::json(std::string(v))));
    }
  }
  w.ch('}');
  post_to_all(*handlers_, EventToUI{EventToUI::Kind::Event, std::move(text), 0, false, nullptr});
}

void UiHandler::push_event_to(const std::string& name, const Fields& fields, std::optional<SessionID> only,
                              const std::vector<SessionID>& except, bool json_values) const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : fields)
    j[k] = json_values ? nlohmann::json::parse(v, nullptr, false) : nlohmann::json(v);
  for (auto& [k, v] : j.items())
    if (v.is_discarded()) v = nullptr;
  j["name"] = name;
  post_to(*handlers_, EventToUI{EventToUI::Kind::Event, ui_handler_json_text(j), 0, false, nullptr}, only, except);
}

void UiHandler::set_permission(const std::string& name, bool value) const {
  push_event("permission", {{name, value ? "true" : "false"}});
}

void UiHandler::set_current_display(std::int32_t display) const {
  if (window_count() > 1) return;
  push_event("follow_current_display", {{"display_idx", std::to_string(display)}});
}

void UiHandler::cancel_msgbox(const std::string& tag) const { push_event("cancel_msgbox", {{"tag", tag}}); }
void UiHandler::new_message(const std::string& text) const { push_event("chat_client_mode", {{"text", text}}); }
void UiHandler::switch_back(const std::string& peer_id) const { push_event("switch_back", {{"peer_id", peer_id}}); }
void UiHandler::portable_service_running(bool running) const {
  push_event("portable_service_running", {{"running", running ? "true" : "false"}});
}
void UiHandler::on_voice_call_closed(const std::string& reason) const {
  push_event("on_voice_call_closed", {{"reason", reason}});
}

void UiHandler::override_file_confirm(std::int32_t id, std::int32_t file_num, const std::string& read_path,
                                      bool is_upload, bool is_identical) const {
  push_event("override_file_confirm", {{"id", std::to_string(id)},
                                       {"file_num", std::to_string(file_num)},
                                       {"read_path", read_path},
                                       {"is_upload", is_upload ? "true" : "false"},
                                       {"is_identical", is_identical ? "true" : "false"}});
}

void UiHandler::handle_screenshot_resp(const std::string& sid, const std::string& msg) const {
  auto view = parse_uuid(sid);
  if (!view) {
    NV_ERROR("libnorvalis::ui_bridge", "Failed to parse sid \"{}\", invalid UUID text", sid);
    return;
  }
  push_event_to("screenshot", {{"msg", msg}}, *view);
}

void UiHandler::sync_peer_option_event(const SessionID& from, const std::string& key, bool view_only) const {
  if (key == "view-only")
    push_event_to("sync_peer_option", {{"k", "\"view-only\""}, {"v", view_only ? "true" : "false"}}, std::nullopt,
                  {from}, true);
  else if (key == "keyboard_mode" || key == "input_source")
    push_event_to("sync_peer_option", {{"k", key}, {"v", ""}}, std::nullopt, {from});
}

void UiHandler::push_json(std::string json) const {
  post_to_all(*handlers_, EventToUI{EventToUI::Kind::Event, std::move(json), 0, false, nullptr});
}

void UiHandler::update_quality_status(std::optional<std::string> speed, const std::map<std::size_t, std::int32_t>& fps,
                                      std::optional<std::int32_t> delay, std::optional<std::int32_t> target_bitrate,
                                      std::optional<scrap::codec::CodecFormat> codec_format,
                                      std::optional<std::string> chroma) const {
  nlohmann::json f = nlohmann::json::object();
  for (const auto& [display, rate] : fps) f[std::to_string(display)] = rate;
  std::vector<std::pair<std::string, std::string>> fields;
  auto opt = [](const auto& v) { return v ? std::string(*v) : std::string(); };
  fields.emplace_back("speed", opt(speed));
  fields.emplace_back("fps", ui_handler_json_text(f));
  fields.emplace_back("delay", delay ? std::to_string(*delay) : "");
  fields.emplace_back("target_bitrate", target_bitrate ? std::to_string(*target_bitrate) : "");
  fields.emplace_back("codec_format", codec_format ? scrap::codec::codec_format_name(*codec_format) : "");
  fields.emplace_back("chroma", opt(chroma));
  push_event("update_quality_status", fields);
}

void UiHandler::set_cursor_id(const std::string& id) const { push_event("cursor_id", {{"id", id}}); }

void UiHandler::set_cursor_data(jqb::CursorData data) const {
  EventToUI ev{EventToUI::Kind::Cursor, std::to_string(data.id()), 0, false, nullptr};
  ev.cursor = std::make_shared<const jqb::CursorData>(std::move(data));
  post_to_all(*handlers_, ev);
}

void UiHandler::set_cursor_position(std::int32_t x, std::int32_t y) const {
  push_event("cursor_position", {{"x", std::to_string(x)}, {"y", std::to_string(y)}});
}

std::string displays_to_json(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : displays) {
    // The windows read every member as a number: the embedded cursor as 1 or
    // 0, the original size only when the peer gave one, and the scale as the
    // width it amounts to.
    nlohmann::json o = {{"x", d.x()},
                        {"y", d.y()},
                        {"width", d.width()},
                        {"height", d.height()},
                        {"name", d.name()},
                        {"online", d.online()},
                        {"cursor_embedded", d.cursor_embedded() ? 1 : 0}};
    if (d.has_original_resolution()) {
      o["original_width"] = d.original_resolution().width();
      o["original_height"] = d.original_resolution().height();
    }
    if (d.scale() > 0) {
      const double scaled = std::round(static_cast<double>(d.width()) / d.scale());
      std::int32_t w = 0;
      if (!std::isnan(scaled))
        w = static_cast<std::int32_t>(std::clamp(scaled, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
      o["scaled_width"] = w;
    }
    arr.push_back(std::move(o));
  }
  return ui_handler_json_text(arr);
}

void UiHandler::sync_peer_info(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays) const {
  peer_info_->write([&](jqb::PeerInfo& info) { *info.mutable_displays() = displays; });
  push_event("sync_peer_info", {{"displays", displays_to_json(displays)}});
}

void UiHandler::sync_platform_additions(const std::string& additions) const {
  push_event("sync_platform_additions", {{"platform_additions", additions}});
}

void UiHandler::set_display_keyed(bool keyed) const {
  std::shared_lock lk(handlers_->lock);
  for (const auto& [id, h] : handlers_->value) h.renderer->display_keyed.store(keyed);
}

void UiHandler::set_peer_info(const jqb::PeerInfo& info) const { peer_info_->set(info); }

jqb::PeerInfo UiHandler::peer_info() const { return peer_info_->get(); }

namespace {

// The texture slot of the window's renderer that a picture of `display`
// goes to (its texture set), or null; under the renderer's lock.
TextureSlot* texture_slot_for(VideoRenderer& r, std::size_t display) {
  TextureSlot* slot = nullptr;
  if (r.display_keyed.load()) {
    auto it = r.textures.value.find(display);
    if (it != r.textures.value.end()) slot = &it->second;
  } else if (!r.textures.value.empty()) {
    slot = &r.textures.value.begin()->second;
  }
  return slot && slot->texture ? slot : nullptr;
}

// Whether a picture of w x h may go into the slot; a slot of another size
// is named in the log (one still without a size takes it).
bool texture_fits(const TextureSlot& slot, std::int32_t pw, std::int32_t ph) {
  if (slot.width == pw && slot.height == ph) return true;
  NV_ERROR("libnorvalis::ui_bridge", "width/height mismatch: ({},{}) != ({},{})", slot.width, slot.height, pw, ph);
  return slot.width == 0 && slot.height == 0;
}

// After a picture went into the slot: the window learns of its first.
void note_texture_rendered(const SessionHandler& h, TextureSlot& slot, std::size_t display) {
  if (slot.rendered) return;
  slot.rendered = true;
  if (h.event_stream)
    h.event_stream(EventToUI{EventToUI::Kind::Texture, {}, static_cast<std::int32_t>(display), false, nullptr});
}

}  // namespace

std::optional<UiHandler::TextureLease> UiHandler::lend_texture(std::size_t display, std::uint32_t width,
                                                               std::uint32_t height) const {
  if (!texture_render_->load()) return std::nullopt;
  const auto pw = static_cast<std::int32_t>(width), ph = static_cast<std::int32_t>(height);
  std::shared_lock lk(handlers_->lock);
  // Only when one window takes the picture: for several, deliver_frame
  // converts it once for all of them.
  const SessionID* window = nullptr;
  for (const auto& [id, h] : handlers_->value) {
    std::shared_lock tl(h.renderer->textures.lock);
    if (!texture_slot_for(*h.renderer, display)) continue;
    if (window) return std::nullopt;
    window = &id;
  }
  if (!window) return std::nullopt;
  const SessionHandler& h = handlers_->value.at(*window);
  VideoRenderer& r = *h.renderer;
  if (!r.lend || !r.store) return std::nullopt;
  std::unique_lock tl(r.textures.lock);
  TextureSlot* slot = texture_slot_for(r, display);
  if (!slot || !texture_fits(*slot, pw, ph)) return std::nullopt;
  TextureLease l;
  l.lease = r.lend(slot->texture, pw, ph, &l.data, &l.stride);
  if (!l.lease) return std::nullopt;
  l.window = *window;
  l.display = display;
  l.store = r.store;
  return l;
}

void UiHandler::store_texture(TextureLease& lease, bool filled) const {
  if (!lease.lease) return;
  lease.store(std::exchange(lease.lease, nullptr), filled ? 1 : 0);
  if (!filled) return;
  std::shared_lock lk(handlers_->lock);
  auto it = handlers_->value.find(lease.window);
  if (it == handlers_->value.end()) return;  // the window went meanwhile
  std::unique_lock tl(it->second.renderer->textures.lock);
  if (TextureSlot* slot = texture_slot_for(*it->second.renderer, lease.display))
    note_texture_rendered(it->second, *slot, lease.display);
}

void UiHandler::deliver_frame(std::size_t display, scrap::codec::RgbImage& picture) const {
  const bool textures = texture_render_->load();
  // Textures: windows in texture mode, and windows that show several displays.
  {
    std::shared_lock lk(handlers_->lock);
    for (const auto& [id, h] : handlers_->value) {
      if (!textures && h.displays.size() < 2) continue;
      auto& r = *h.renderer;
      std::unique_lock tl(r.textures.lock);
      TextureSlot* slot = texture_slot_for(r, display);
      if (!slot) continue;
      const auto pw = static_cast<std::int32_t>(picture.w), ph = static_cast<std::int32_t>(picture.h);
      if (!texture_fits(*slot, pw, ph)) continue;
      if (r.on_frame)
        r.on_frame(slot->texture, picture.raw.data(), static_cast<std::int32_t>(picture.raw.size()), pw, ph,
                   static_cast<std::int32_t>(picture.align));
      note_texture_rendered(h, *slot, display);
    }
  }
  if (textures) return;

  // RGBA slot: swap buffers, never copy, never wait for the UI.
  {
    std::unique_lock lk(rgba_->lock);
    auto it = rgba_->value.find(display);
    if (it != rgba_->value.end()) {
      if (it->second.ready) return;  // the UI still reads the previous picture
      it->second.ready = true;
      it->second.width = picture.w;
      it->second.height = picture.h;
      std::swap(it->second.data, picture.raw);
    } else {
      RgbaSlot slot;
      slot.data = std::move(picture.raw);
      slot.width = picture.w;
      slot.height = picture.h;
      slot.ready = true;
      rgba_->value.emplace(display, std::move(slot));
      picture.raw.clear();
    }
  }
  bool sent = false;
  {
    std::shared_lock lk(handlers_->lock);
    const std::size_t n = handlers_->value.size();
    for (const auto& [id, h] : handlers_->value) {
      if (!h.event_stream) continue;
      bool take = n <= 1 ? h.displays.size() <= 1
                         : (h.displays.size() == 1 && h.displays[0] == static_cast<std::int32_t>(display));
      if (!take) continue;
      h.event_stream(EventToUI{EventToUI::Kind::Rgba, {}, static_cast<std::int32_t>(display), false, nullptr});
      sent = true;
    }
  }
  if (!sent) next_rgba(display);
}

bool UiHandler::with_rgba(std::size_t display, const std::function<void(const RgbaSlot&)>& read) const {
  std::shared_lock lk(rgba_->lock);
  auto it = rgba_->value.find(display);
  if (it == rgba_->value.end() || !it->second.ready) return false;
  read(it->second);
  return true;
}

void UiHandler::next_rgba(std::size_t display) const {
  std::unique_lock lk(rgba_->lock);
  auto it = rgba_->value.find(display);
  if (it == rgba_->value.end()) return;
  if (it->second.drop_on_release)
    rgba_->value.erase(it);
  else
    it->second.ready = false;
}

const std::uint8_t* UiHandler::rgba_data(std::size_t display) const {
  std::shared_lock lk(rgba_->lock);
  auto it = rgba_->value.find(display);
  if (it == rgba_->value.end() || !it->second.ready) return nullptr;
  return it->second.data.data();
}

std::size_t UiHandler::rgba_size(std::size_t display) const {
  std::shared_lock lk(rgba_->lock);
  auto it = rgba_->value.find(display);
  return it == rgba_->value.end() ? 0 : it->second.data.size();
}

void UiHandler::clear_rgba() const {
  std::unique_lock lk(rgba_->lock);
  for (auto it = rgba_->value.begin(); it != rgba_->value.end();) {
    if (it->second.ready) {
      it->second.drop_on_release = true;
      ++it;
    } else {
      it = rgba_->value.erase(it);
    }
  }
}

std::optional<SessionHandler> UiHandler::take_window(const SessionID& id, std::size_t* remaining) const {
  std::unique_lock lk(handlers_->lock);
  std::optional<SessionHandler> out;
  if (auto it = handlers_->value.find(id); it != handlers_->value.end()) {
    out = std::move(it->second);
    handlers_->value.erase(it);
    note_windows_changed();
  }
  if (remaining) *remaining = handlers_->value.size();
  return out;
}

bool UiHandler::set_window_displays(const SessionID& id, std::vector<std::int32_t> displays) const {
  std::unique_lock lk(handlers_->lock);
  auto it = handlers_->value.find(id);
  if (it == handlers_->value.end()) return false;
  it->second.displays = std::move(displays);
  return true;
}

std::optional<bool> UiHandler::bind_stream(const SessionID& id, EventStream stream) const {
  EventStream old;
  {
    std::unique_lock lk(handlers_->lock);
    auto it = handlers_->value.find(id);
    if (it == handlers_->value.end()) return std::nullopt;
    old = std::exchange(it->second.event_stream, std::move(stream));
  }
  if (old) old(EventToUI{EventToUI::Kind::Event, "close", 0, false, nullptr});
  return static_cast<bool>(old);
}

std::vector<std::int32_t> UiHandler::other_windows_displays(const SessionID& except,
                                                            std::optional<std::int32_t> extra) const {
  std::set<std::int32_t> set;
  if (extra) set.insert(*extra);
  std::shared_lock lk(handlers_->lock);
  for (const auto& [id, h] : handlers_->value) {
    if (id == except) continue;
    std::shared_lock tl(h.renderer->textures.lock);
    for (const auto& [display, slot] : h.renderer->textures.value) set.insert(static_cast<std::int32_t>(display));
  }
  return {set.begin(), set.end()};
}

bool UiHandler::renotify_textures(const SessionID& id) const {
  std::unique_lock lk(handlers_->lock);
  auto it = handlers_->value.find(id);
  if (it == handlers_->value.end()) return false;
  auto& r = *it->second.renderer;
  std::unique_lock tl(r.textures.lock);
  for (auto& [display, slot] : r.textures.value) slot.rendered = false;
  return true;
}

bool UiHandler::register_texture(const SessionID& id, std::size_t display, void* ptr) const {
  std::shared_lock lk(handlers_->lock);
  auto it = handlers_->value.find(id);
  if (it == handlers_->value.end()) return false;
  auto& r = *it->second.renderer;
  std::unique_lock tl(r.textures.lock);
  auto slot = r.textures.value.find(display);
  if (!ptr) {
    if (slot != r.textures.value.end()) r.textures.value.erase(slot);
    return true;
  }
  if (slot == r.textures.value.end()) {
    r.textures.value.emplace(display, TextureSlot{ptr, 0, 0, false});
    return true;
  }
  if (slot->second.texture && slot->second.texture != ptr)
    NV_WARN("libnorvalis::ui_bridge", "texture_rgba_ptr is not null and not equal to ptr, replace {} to {}",
            reinterpret_cast<std::uintptr_t>(slot->second.texture), reinterpret_cast<std::uintptr_t>(ptr));
  slot->second.texture = ptr;
  slot->second.rendered = false;
  reserve_texture(r, slot->second);
  return true;
}

bool UiHandler::set_texture_size(const SessionID& id, std::size_t display, std::int32_t width,
                                 std::int32_t height) const {
  std::unique_lock lk(handlers_->lock);
  auto it = handlers_->value.find(id);
  if (it == handlers_->value.end()) return false;
  auto& h = it->second;
  const auto d = static_cast<std::int32_t>(display);
  if (std::find(h.displays.begin(), h.displays.end(), d) == h.displays.end()) h.displays.push_back(d);
  std::unique_lock tl(h.renderer->textures.lock);
  auto& slot = h.renderer->textures.value[display];
  slot.width = width;
  slot.height = height;
  slot.rendered = false;
  reserve_texture(*h.renderer, slot);
  return true;
}

void UiHandler::reserve_texture(const VideoRenderer& r, const TextureSlot& slot) {
  // Once the slot has both its texture and the display's size, whichever
  // came last; the texture makes its image off this thread.
  if (r.reserve && slot.texture && slot.width > 0 && slot.height > 0) r.reserve(slot.texture, slot.width, slot.height);
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view t) {
  if (t.rfind("urn:uuid:", 0) == 0) t.remove_prefix(9);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (t[i] == '-')) return std::nullopt;
      if (!dash) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = hex[2 * i + k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace client
