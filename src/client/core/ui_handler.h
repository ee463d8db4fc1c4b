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
#include <string_view>
#include <utility>
#include <vector>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/locked.h"

namespace client {

// ---- what goes to the windows -------------------------------------------------------

using SessionID = std::array<std::uint8_t, 16>;

// A UUID in any usual text form (hyphenated, plain 32 hex digits, braced,
// "urn:uuid:"); nullopt when it is none. Gives the 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// Moves on whenever a window joins or leaves a session (UiHandler does it)
// and whenever a session joins or leaves the registry (its writers call
// note_windows_changed): an answer to "which session has this window" found
// at one value holds while the value stays the same. Moved on after the
// change is made, never before. Kept beside SESSIONS, in its record.
std::uint64_t windows_generation();
void note_windows_changed();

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
  // The store was emptied while the UI still read this picture: the slot goes
  // when the UI releases it, not before.
  bool drop_on_release = false;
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

// The texture library's file name and its frame entry point: the UI host
// layer, which the runner has loaded already when a window exists.
inline constexpr const char* kTextureRendererLib = "libnorvalis_host.so";
inline constexpr const char* kTextureFrameEntry = "norvalis_host_pixel_texture_on_rgba";
// Resolves the entry point (the library is opened once per process); null,
// logged, when the library or the entry point is missing.
TextureFrameFn texture_frame_entry();
// The texture library's entry that readies a texture's first image at a
// display's size (texture, width, height), so the first frame is stored
// into memory that is there already; null without it (nothing is logged).
using TextureReserveFn = void (*)(void*, std::int32_t, std::int32_t);
inline constexpr const char* kTextureReserveEntry = "norvalis_host_pixel_texture_reserve";
TextureReserveFn texture_reserve_entry();
// The texture library's pair of entries through which a decoder writes a
// picture straight into a texture's image: lend (texture, width, height,
// out rows, out stride) answers a lease or null; store (lease, filled) ends
// it. Null without them (nothing is logged).
using TextureLendFn = void* (*)(void*, std::int32_t, std::int32_t, std::uint8_t**, std::int32_t*);
using TextureStoreFn = void (*)(void*, std::int32_t);
inline constexpr const char* kTextureLendEntry = "norvalis_host_pixel_texture_lend";
inline constexpr const char* kTextureStoreEntry = "norvalis_host_pixel_texture_store";
TextureLendFn texture_lend_entry();
TextureStoreFn texture_store_entry();
// Whether the texture library is loaded in this process with its frame entry
// point (the UI process has it from the start); nothing is loaded here.
bool texture_library_loaded();

struct VideoRenderer {
  VideoRenderer()
      : on_frame(texture_frame_entry()),
        reserve(on_frame ? texture_reserve_entry() : nullptr),
        lend(on_frame ? texture_lend_entry() : nullptr),
        store(lend ? texture_store_entry() : nullptr) {}
  vexo_common::RwLocked<std::map<std::size_t, TextureSlot>> textures;
  TextureFrameFn on_frame = nullptr;  // absent without a texture plugin
  TextureReserveFn reserve = nullptr;
  TextureLendFn lend = nullptr;
  TextureStoreFn store = nullptr;  // set whenever lend is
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
  // Removes the window and gives back its handler (none when it had none) and
  // the number of windows left.
  std::optional<SessionHandler> take_window(const SessionID& id, std::size_t* remaining = nullptr) const;
  // The displays the window now shows; whether the window exists.
  bool set_window_displays(const SessionID& id, std::vector<std::int32_t> displays) const;
  // Binds `stream` to the window: an older stream gets the event "close"
  // first. Whether the window had a stream; none when there is no such window.
  std::optional<bool> bind_stream(const SessionID& id, EventStream stream) const;
  // The displays of every window but `except` that hold a texture slot, with
  // `extra` first (a set: each display once).
  std::vector<std::int32_t> other_windows_displays(const SessionID& except, std::optional<std::int32_t> extra) const;
  // Clears the notified marks of the window's texture slots, so that the next
  // frame of each display is announced again. Whether the window exists.
  bool renotify_textures(const SessionID& id) const;
  // Texture slots of a window: `ptr` 0 removes the display's slot. Whether the
  // window exists.
  bool register_texture(const SessionID& id, std::size_t display, void* ptr) const;
  // The size the UI announced for a display of the window (it joins the
  // window's displays). Whether the window exists.
  bool set_texture_size(const SessionID& id, std::size_t display, std::int32_t width, std::int32_t height) const;
  std::size_t window_count() const;
  bool has_window(const SessionID& id) const;

  // {"name": name, field: value, ...} to every window with an event stream.
  void push_event(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) const;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The same event to the one window `only` when given, never to the windows
  // in `except`. With `json_values` each field value is a JSON text placed as
  // it is (numbers, booleans, arrays); a value that does not parse becomes
  // null.
  void push_event_to(const std::string& name, const Fields& fields, std::optional<SessionID> only,
                     const std::vector<SessionID>& except = {}, bool json_values = false) const;

  // The events of the windows' own callbacks.
  void set_permission(const std::string& name, bool value) const;
  // "follow_current_display", only while at most one window shows the session.
  void set_current_display(std::int32_t display) const;
  void cancel_msgbox(const std::string& tag) const;
  void new_message(const std::string& text) const;
  void switch_back(const std::string& peer_id) const;
  void portable_service_running(bool running) const;
  void on_voice_call_closed(const std::string& reason) const;
  void override_file_confirm(std::int32_t id, std::int32_t file_num, const std::string& read_path, bool is_upload,
                             bool is_identical) const;
  // "screenshot" to the window whose ID is the UUID text `sid`; a sid that is
  // not one is logged and nothing is pushed.
  void handle_screenshot_resp(const std::string& sid, const std::string& msg) const;
  // "sync_peer_option" to every window but `from`: "view-only" carries
  // `view_only`, "keyboard_mode" and "input_source" an empty value; other keys
  // push nothing.
  void sync_peer_option_event(const SessionID& from, const std::string& key, bool view_only) const;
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

  // A picture of `display` written straight into the one texture that shows
  // it, in place of deliver_frame: the image's rows (cairo's native-endian
  // words, libyuv's "ARGB") while the lease is held. None when the picture
  // goes elsewhere or to several windows, or the texture is not of that size.
  struct TextureLease {
    std::uint8_t* data = nullptr;
    std::int32_t stride = 0;
    SessionID window;
    std::size_t display = 0;
    void* lease = nullptr;
    TextureStoreFn store = nullptr;
  };
  std::optional<TextureLease> lend_texture(std::size_t display, std::uint32_t width, std::uint32_t height) const;
  // Ends the lease: a `filled` picture is shown, as deliver_frame's is.
  void store_texture(TextureLease& lease, bool filled) const;

  // The UI's side of an RGBA slot: read the picture in place while it is
  // marked ready, then release it.
  bool with_rgba(std::size_t display, const std::function<void(const RgbaSlot&)>& read) const;
  void next_rgba(std::size_t display) const;
  // The stored picture's bytes while it waits for the UI (null otherwise);
  // they stay put until next_rgba.
  const std::uint8_t* rgba_data(std::size_t display) const;
  // The byte length of the display's stored picture, released or not; 0
  // without one.
  std::size_t rgba_size(std::size_t display) const;
  // Empties the store (the texture-render setting changed): released slots go
  // at once; a picture the UI may still be reading goes when it is released.
  void clear_rgba() const;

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
  // Has the slot's texture ready its first image at the slot's size.
  static void reserve_texture(const VideoRenderer& r, const TextureSlot& slot);
  std::shared_ptr<vexo_common::RwLocked<std::map<SessionID, SessionHandler>>> handlers_;
  std::shared_ptr<vexo_common::RwLocked<std::map<std::size_t, RgbaSlot>>> rgba_;
  std::shared_ptr<std::atomic<bool>> texture_render_;
  std::shared_ptr<vexo_common::RwLocked<jqb::PeerInfo>> peer_info_;
};

// The displays as the JSON array the windows read (position, size, name,
// online, embedded cursor as 1/0, original size when given, width at scale).
std::string displays_to_json(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays);

}  // namespace client
