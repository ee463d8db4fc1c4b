#include "client/ui_handler.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "vexo_common/log.h"

namespace client {

// ---- UI handler -------------------------------------------------------------------------

UiHandler::UiHandler()
    : handlers_(std::make_shared<vexo_common::RwLocked<std::map<SessionID, SessionHandler>>>()),
      rgba_(std::make_shared<vexo_common::RwLocked<std::map<std::size_t, RgbaSlot>>>()),
      texture_render_(std::make_shared<std::atomic<bool>>(false)),
      peer_info_(std::make_shared<vexo_common::RwLocked<jqb::PeerInfo>>()) {}

void UiHandler::add_window(const SessionID& id, SessionHandler handler) const {
  std::unique_lock lk(handlers_->lock);
  handlers_->value[id] = std::move(handler);
}

void UiHandler::remove_window(const SessionID& id) const {
  std::unique_lock lk(handlers_->lock);
  handlers_->value.erase(id);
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

void post_to_all(const vexo_common::RwLocked<std::map<SessionID, SessionHandler>>& handlers, const EventToUI& ev) {
  std::vector<EventStream> streams;
  {
    std::shared_lock lk(handlers.lock);
    for (const auto& [id, h] : handlers.value)
      if (h.event_stream) streams.push_back(h.event_stream);
  }
  for (const auto& s : streams) s(ev);
}

std::string json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

void UiHandler::push_event(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& fields) const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name;
  for (const auto& [k, v] : fields) j[k] = v;
  post_to_all(*handlers_, EventToUI{EventToUI::Kind::Event, json_text(j), 0, false, nullptr});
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
  fields.emplace_back("fps", json_text(f));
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
    arr.push_back({{"x", d.x()},
                   {"y", d.y()},
                   {"width", d.width()},
                   {"height", d.height()},
                   {"name", d.name()},
                   {"online", d.online()},
                   {"cursor_embedded", d.cursor_embedded()},
                   {"original_width", d.original_resolution().width()},
                   {"original_height", d.original_resolution().height()},
                   {"scale", d.scale()}});
  }
  return json_text(arr);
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

void UiHandler::deliver_frame(std::size_t display, scrap::codec::RgbImage& picture) const {
  const bool textures = texture_render_->load();
  // Textures: windows in texture mode, and windows that show several displays.
  {
    std::shared_lock lk(handlers_->lock);
    for (const auto& [id, h] : handlers_->value) {
      if (!textures && h.displays.size() < 2) continue;
      auto& r = *h.renderer;
      std::unique_lock tl(r.textures.lock);
      TextureSlot* slot = nullptr;
      if (r.display_keyed.load()) {
        auto it = r.textures.value.find(display);
        if (it != r.textures.value.end()) slot = &it->second;
      } else if (!r.textures.value.empty()) {
        slot = &r.textures.value.begin()->second;
      }
      if (!slot || !slot->texture) continue;
      const auto pw = static_cast<std::int32_t>(picture.w), ph = static_cast<std::int32_t>(picture.h);
      if (slot->width != pw || slot->height != ph) {
        NV_ERROR("libnorvalis::flutter_ffi", "width/height mismatch: ({},{}) != ({},{})", slot->width, slot->height,
                 pw, ph);
        if (slot->width != 0 || slot->height != 0) continue;
      }
      if (r.on_frame)
        r.on_frame(slot->texture, picture.raw.data(), static_cast<std::int32_t>(picture.raw.size()), pw, ph,
                   static_cast<std::int32_t>(picture.align));
      if (!slot->rendered) {
        slot->rendered = true;
        if (h.event_stream)
          h.event_stream(EventToUI{EventToUI::Kind::Texture, {}, static_cast<std::int32_t>(display), false, nullptr});
      }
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
  if (it != rgba_->value.end()) it->second.ready = false;
}

}  // namespace client
