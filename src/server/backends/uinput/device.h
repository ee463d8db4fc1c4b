// The root service's virtual input devices on Linux uinput, and the event
// records written to them. Devices are made through a factory that tests
// replace: this kernel has no /dev/uinput, and a test device is a pair of
// real descriptors (socket pairs) whose writes the test reads back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server::uinput {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::uinput::service";
inline constexpr const char* kKeyboardName = "NorValis UInput Keyboard";
inline constexpr const char* kMouseName = "NorValis UInput Pointer";  // 23 characters
inline constexpr const char* kShortWrite = "failed while trying to write to a file";

// One kernel input event; written as the 24-byte `input_event` with a zero
// time stamp (the kernel stamps events itself).
struct InputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};
inline constexpr std::size_t kEventSize = 24;
InputEvent syn_report();

// The time of the pauses after pointer events (a manual clock in tests).
void set_device_clock(std::shared_ptr<vexo_common::Clock> clock);
std::shared_ptr<vexo_common::Clock> device_clock();

// One 24-byte write of one event; anything but 24 bytes written is kShortWrite.
vexo_common::Status write_event(int fd, const InputEvent& ev);
// The events and a synchronisation report as one complete write (a partial
// write goes on with the rest, an interrupted call is repeated).
vexo_common::Status emit_events(int fd, std::span<const InputEvent> events);

// The pointer primitives: one event, a report, then a 1 ms pause. When the
// event write fails neither the report nor the pause follows.
enum class UInputMouseButton : std::uint8_t { Left, Middle, Side, Extra, Right, Back, Forward, Task };
enum class UInputWheelDirection : std::uint8_t { WheelUp, WheelDown, WheelRight, WheelLeft };
std::uint16_t button_code(UInputMouseButton b);
vexo_common::Status emit_button_press(int fd, UInputMouseButton b);
vexo_common::Status emit_button_release(int fd, UInputMouseButton b);
vexo_common::Status emit_wheel_step(int fd, UInputWheelDirection d);

struct MouseRange {
  std::int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
  friend bool operator==(const MouseRange&, const MouseRange&) = default;
};

// A virtual keyboard: the uinput file (events go there) and the device's own
// event node (its key and LED state is read there). Closing removes it.
class KeyboardDevice {
 public:
  virtual ~KeyboardDevice() = default;
  virtual int write_fd() const = 0;
  // The 768 key bits (96 bytes) of the keys held down.
  virtual vexo_common::Result<std::array<std::uint8_t, 96>> key_bits() = 0;
  // The LED bits (2 bytes).
  virtual vexo_common::Result<std::array<std::uint8_t, 2>> led_bits() = 0;
};

// A virtual mouse: the uinput file only. Destroying it removes the device.
class MouseDevice {
 public:
  virtual ~MouseDevice() = default;
  virtual int write_fd() const = 0;
};

struct DeviceFactory {
  std::function<vexo_common::Result<std::unique_ptr<KeyboardDevice>>()> keyboard;
  std::function<vexo_common::Result<std::unique_ptr<MouseDevice>>(const MouseRange&)> mouse;
};
// The factory in use; without one installed, the kernel's /dev/uinput.
vexo_common::Locked<DeviceFactory>& DEVICE_FACTORY();
vexo_common::Result<std::unique_ptr<KeyboardDevice>> create_keyboard_device();
vexo_common::Result<std::unique_ptr<MouseDevice>> create_mouse_device(const MouseRange& range);

}  // namespace server::uinput
