// The host server's side of the uinput channels on a Wayland desktop: the
// keyboard and mouse back-ends of the input simulator, which forward input to
// the root service's virtual devices, and the refresh of the mouse's range.
// Each client owns its connection and a private runtime; every operation
// runs to completion on it while the caller waits.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "enigo/tavrel.h"
#include "ipc/channel.h"
#include "server/backends/uinput/device.h"
#include "server/backends/uinput/layout_cache.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/result.h"

namespace server::uinput {

inline constexpr const char* CLIENT_LOG_TARGET = "libnorvalis::server::uinput::client";
// How long a key-state question and a refresh wait for the root service.
inline constexpr std::chrono::milliseconds kAnswerLimit{1000};

// The time of the clients' answer limits (a manual clock in tests).
void set_client_clock(std::shared_ptr<vexo_common::Clock> clock);
std::shared_ptr<vexo_common::Clock> client_clock();

ipc::InputKey to_ipc_key(const enigo::TavrelKey& key);

class UInputKeyboard : public enigo::KeyboardBackend {
 public:
  // Connects to "_uinput_keyboard" (within 1000 ms).
  static vexo_common::Result<std::unique_ptr<UInputKeyboard>> create();
  ~UInputKeyboard() override;

  void key_sequence(std::string_view text) override;
  vexo_common::Status key_down(const enigo::TavrelKey& key) override;
  void key_up(const enigo::TavrelKey& key) override;
  void key_click(const enigo::TavrelKey& key) override;
  bool key_state(const enigo::TavrelKey& key) override;

  // Characters held by key_down, with the modifiers each press pressed.
  std::size_t held_count() const { return held_.size(); }

 private:
  struct Held {
    ipc::InputKey key;
    std::vector<std::uint16_t> modifiers;
  };
  UInputKeyboard(std::unique_ptr<boost::asio::io_context> io, ipc::IpcConnection conn);
  vexo_common::Status send(const ipc::DataKeyboard& req);
  void send_logged(const ipc::DataKeyboard& req);
  vexo_common::Result<bool> query_key_state(const ipc::InputKey& key);
  vexo_common::Result<uinput_layout::ModifierState> query_modifier_state();
  vexo_common::Status press_layout_char(char32_t c, const uinput_layout::ResolvedChar& resolved);
  vexo_common::Status release_held(const Held& entry);
  vexo_common::Status repress(const Held& entry);
  vexo_common::Status type_layout_text(std::u32string_view text);
  void log_failure(const std::string& error);

  std::unique_ptr<boost::asio::io_context> io_;
  ipc::IpcConnection conn_;
  std::unordered_map<char32_t, Held> held_;
  vexo_common::config::LogThrottle failures_{std::chrono::seconds(5)};
  uinput_layout::LookupLogs lookup_logs_;
};

class UInputMouse : public enigo::MouseBackend {
 public:
  // Connects to "_uinput_mouse" (within 1000 ms).
  static vexo_common::Result<std::unique_ptr<UInputMouse>> create();
  ~UInputMouse() override;

  void move_to(std::int32_t x, std::int32_t y) override;
  void move_relative(std::int32_t dx, std::int32_t dy) override;
  vexo_common::Status button_down(enigo::TavrelMouseButton b) override;
  void button_up(enigo::TavrelMouseButton b) override;
  void button_click(enigo::TavrelMouseButton b) override;
  void scroll_x(std::int32_t n) override;
  void scroll_y(std::int32_t n) override;

  // Asks the root service to rebuild the device with its stored range and
  // waits up to 1000 ms for it.
  vexo_common::Status refresh();

 private:
  UInputMouse(std::unique_ptr<boost::asio::io_context> io, ipc::IpcConnection conn);
  void send(const ipc::DataMouse& req);

  std::unique_ptr<boost::asio::io_context> io_;
  ipc::IpcConnection conn_;
};

// Makes the installed uinput mouse rebuild its device (under the simulator's
// lock). Success without a custom mouse; an error for another kind of mouse.
vexo_common::Status refresh_uinput_mouse();

// Sends the range to the root service on a short-lived "_uinput_control"
// connection and waits for it to be stored.
vexo_common::Status connect_uinput_control(const MouseRange& range);

// Both steps of a range change: the new range, then the mouse's rebuild.
vexo_common::Status update_uinput_mouse_range(const MouseRange& range);

// Host server start-up on a Wayland desktop: sets the first range, then
// connects the keyboard and the mouse and installs them as the simulator's
// back-ends. A layout refresh it starts is left in PENDING_LAYOUT_REFRESH.
// An error when one of the three links cannot be made.
vexo_common::Status setup_uinput_devices(const MouseRange& range);

}  // namespace server::uinput
