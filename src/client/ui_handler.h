// What a client session hands to its windows: the windows (views) attached
// to it with their event streams, the events they get, the per-display frame
// store (RGBA slots the UI reads in place) and the texture slots of a texture
// plugin. Copies of a UiHandler share every part.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/locked.h"

namespace client {

// ---- what goes to the windows -------------------------------------------------------

using SessionID = std::array<std::uint8_t, 16>;

struct EventToUI {
  enum class Kind { Event, Rgba, Texture, Cursor };
  Kind kind = Kind::Event;
  std::string event;         // Event: the JSON text
  std::int32_t display = 0;  // Rgba, Texture
  bool gpu = false;          // Texture
  // Cursor: the shape's key (decimal), hotspot, size and RGBA colours.
  std::shared_ptr<const jqb::CursorData> cursor;
};
using EventStream = std::function<void(const EventToUI&)>;

// The last decoded picture of one display (4 bytes a pixel, R G B A) and
// whether the UI has still to release it.
struct RgbaSlot {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool ready = false;
};

struct TextureSlot {
  void* texture = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool rendered = false;
};

// The texture plugin's frame entry point: (texture, pixels, length, width,
// height, row alignment).
using TextureFrameFn = void (*)(void*, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t);

struct VideoRenderer {
  vexo_common::RwLocked<std::map<std::size_t, TextureSlot>> textures;
  TextureFrameFn on_frame = nullptr;  // absent without a texture plugin
  std::atomic<bool> display_keyed{false};
};

// One window of the session.
struct SessionHandler {
  EventStream event_stream;           // may be empty
  std::vector<std::int32_t> displays;  // the displays the window shows
  std::shared_ptr<VideoRenderer> renderer = std::make_shared<VideoRenderer>();
};

class UiHandler {
 public:
  UiHandler();

  // Windows.
  void add_window(const SessionID& id, SessionHandler handler) const;
  void remove_window(const SessionID& id) const;
  std::size_t window_count() const;
  bool has_window(const SessionID& id) const;

  // {"name": name, field: value, ...} to every window with an event stream.
  void push_event(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) const;
  // An event whose JSON text is already built.
  void push_json(std::string json) const;
  void update_quality_status(std::optional<std::string> speed, const std::map<std::size_t, std::int32_t>& fps,
                             std::optional<std::int32_t> delay, std::optional<std::int32_t> target_bitrate,
                             std::optional<scrap::codec::CodecFormat> codec_format,
                             std::optional<std::string> chroma) const;
  void set_cursor_id(const std::string& id) const;
  // An unpacked cursor shape (RGBA `colors`) to every window.
  void set_cursor_data(jqb::CursorData data) const;
  void set_cursor_position(std::int32_t x, std::int32_t y) const;
  void sync_peer_info(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays) const;
  void sync_platform_additions(const std::string& additions) const;

  // Hands one decoded picture of `display` to the windows that show it. The
  // picture's buffer may be exchanged with the display's slot buffer.
  void deliver_frame(std::size_t display, scrap::codec::RgbImage& picture) const;

  // The UI's side of an RGBA slot: read the picture in place while it is
  // marked ready, then release it.
  bool with_rgba(std::size_t display, const std::function<void(const RgbaSlot&)>& read) const;
  void next_rgba(std::size_t display) const;

  // Textures serve the windows only when a texture plugin is loaded; this
  // build paints the RGBA slots.
  void set_texture_render(bool on) const { texture_render_->store(on); }
  // Whether every window picks its texture by display index (peers from
  // 1.2.4 on), or takes the first one.
  void set_display_keyed(bool keyed) const;
  bool texture_render() const { return texture_render_->load(); }

  // The peer information kept for the windows.
  void set_peer_info(const jqb::PeerInfo& info) const;
  jqb::PeerInfo peer_info() const;

 private:
  std::shared_ptr<vexo_common::RwLocked<std::map<SessionID, SessionHandler>>> handlers_;
  std::shared_ptr<vexo_common::RwLocked<std::map<std::size_t, RgbaSlot>>> rgba_;
  std::shared_ptr<std::atomic<bool>> texture_render_;
  std::shared_ptr<vexo_common::RwLocked<jqb::PeerInfo>> peer_info_;
};

// The displays as the JSON array the windows read (position, size, name,
// online, embedded cursor, original size, scale).
std::string displays_to_json(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays);

}  // namespace client
