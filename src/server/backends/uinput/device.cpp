#include "server/backends/uinput/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "server/backends/uinput/keymap.h"
#include "vexo_common/unique_fd.h"

namespace server::uinput {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

namespace {

vexo_common::Locked<std::shared_ptr<vexo_common::Clock>>& DEVICE_CLOCK() {
  static vexo_common::Locked<std::shared_ptr<vexo_common::Clock>> v{vexo_common::system_clock()};
  return v;
}

std::array<std::uint8_t, kEventSize> encode(const InputEvent& ev) {
  std::array<std::uint8_t, kEventSize> out{};
  std::memcpy(out.data() + 16, &ev.type, 2);
  std::memcpy(out.data() + 18, &ev.code, 2);
  std::memcpy(out.data() + 20, &ev.value, 4);
  return out;
}

Err sys_error(const std::string& what) { return Err(what + ": " + std::strerror(errno)); }

Status pause_1ms() {
  device_clock()->sleep_for(std::chrono::milliseconds(1));
  return {};
}

Status emit_one(int fd, const InputEvent& ev) {
  if (auto st = write_event(fd, ev); !st) return st;
  if (auto st = write_event(fd, syn_report()); !st) return st;
  return pause_1ms();
}

// ---- the kernel's uinput --------------------------------------------------------------

using vexo_common::UniqueFd;

class KernelKeyboard : public KeyboardDevice {
 public:
  KernelKeyboard(UniqueFd uinput, UniqueFd state) : uinput_(std::move(uinput)), state_(std::move(state)) {}
  int write_fd() const override { return uinput_.get(); }
  Result<std::array<std::uint8_t, 96>> key_bits() override {
    std::array<std::uint8_t, 96> bits{};
    if (::ioctl(state_.get(), EVIOCGKEY(bits.size()), bits.data()) < 0) return sys_error("EVIOCGKEY");
    return bits;
  }
  Result<std::array<std::uint8_t, 2>> led_bits() override {
    std::array<std::uint8_t, 2> bits{};
    if (::ioctl(state_.get(), EVIOCGLED(bits.size()), bits.data()) < 0) return sys_error("EVIOCGLED");
    return bits;
  }

 private:
  UniqueFd uinput_, state_;
};

class KernelMouse : public MouseDevice {
 public:
  explicit KernelMouse(UniqueFd fd) : fd_(std::move(fd)) {}
  ~KernelMouse() override { (void)::ioctl(fd_.get(), UI_DEV_DESTROY); }
  int write_fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

Result<std::unique_ptr<KeyboardDevice>> kernel_keyboard() {
  UniqueFd fd(::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return sys_error("open /dev/uinput");
  if (::ioctl(fd.get(), UI_SET_EVBIT, EV_KEY) < 0) return sys_error("UI_SET_EVBIT");
  for (unsigned code = 1; code <= 743; ++code)
    if (is_named_evdev_key(code) && ::ioctl(fd.get(), UI_SET_KEYBIT, code) < 0) return sys_error("UI_SET_KEYBIT");
  if (::ioctl(fd.get(), UI_SET_EVBIT, EV_LED) < 0) return sys_error("UI_SET_EVBIT");
  for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL})
    if (::ioctl(fd.get(), UI_SET_LEDBIT, led) < 0) return sys_error("UI_SET_LEDBIT");
  if (::ioctl(fd.get(), UI_SET_EVBIT, EV_MSC) < 0 || ::ioctl(fd.get(), UI_SET_MSCBIT, MSC_SCAN) < 0)
    return sys_error("UI_SET_MSCBIT");
  uinput_setup setup{};
  std::strncpy(setup.name, kKeyboardName, UINPUT_MAX_NAME_SIZE - 1);
  setup.id = input_id{BUS_USB, 0x1234, 0x5678, 0x111};
  if (::ioctl(fd.get(), UI_DEV_SETUP, &setup) < 0) return sys_error("UI_DEV_SETUP");
  if (::ioctl(fd.get(), UI_DEV_CREATE) < 0) return sys_error("UI_DEV_CREATE");
  char sysname[64] = {};
  if (::ioctl(fd.get(), UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return sys_error("UI_GET_SYSNAME");
  const std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
  std::string node;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "event", 5) == 0) {
        node = e->d_name;
        break;
      }
    }
    ::closedir(d);
  } else {
    return sys_error("opendir " + dir);
  }
  if (node.empty()) return Err("No event node under " + dir);
  UniqueFd state(::open(("/dev/input/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (state.get() < 0) return sys_error("open /dev/input/" + node);
  return std::unique_ptr<KeyboardDevice>(new KernelKeyboard(std::move(fd), std::move(state)));
}

Result<std::unique_ptr<MouseDevice>> kernel_mouse(const MouseRange& r) {
  UniqueFd fd(::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return sys_error("open /dev/uinput");
  // A refused setting leaves the device without it; it is still made.
  (void)::ioctl(fd.get(), UI_SET_EVBIT, EV_KEY);
  for (int b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) (void)::ioctl(fd.get(), UI_SET_KEYBIT, b);
  (void)::ioctl(fd.get(), UI_SET_EVBIT, EV_ABS);
  uinput_abs_setup ax{};
  ax.code = ABS_X;
  ax.absinfo.minimum = r.minx;
  ax.absinfo.maximum = r.maxx;
  (void)::ioctl(fd.get(), UI_ABS_SETUP, &ax);
  uinput_abs_setup ay{};
  ay.code = ABS_Y;
  ay.absinfo.minimum = r.miny;
  ay.absinfo.maximum = r.maxy;
  (void)::ioctl(fd.get(), UI_ABS_SETUP, &ay);
  (void)::ioctl(fd.get(), UI_SET_EVBIT, EV_REL);
  for (int rel : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) (void)::ioctl(fd.get(), UI_SET_RELBIT, rel);
  uinput_setup setup{};
  std::strncpy(setup.name, kMouseName, UINPUT_MAX_NAME_SIZE - 1);
  setup.id = input_id{BUS_VIRTUAL, 0x2222, 0x3333, 0};
  (void)::ioctl(fd.get(), UI_DEV_SETUP, &setup);
  (void)::ioctl(fd.get(), UI_DEV_CREATE);
  // Give the desktop time to see the device before events arrive.
  device_clock()->sleep_for(std::chrono::milliseconds(300));
  return std::unique_ptr<MouseDevice>(new KernelMouse(std::move(fd)));
}

}  // namespace

InputEvent syn_report() { return InputEvent{EV_SYN, SYN_REPORT, 0}; }

void set_device_clock(std::shared_ptr<vexo_common::Clock> clock) {
  DEVICE_CLOCK().set(clock ? std::move(clock) : vexo_common::system_clock());
}
std::shared_ptr<vexo_common::Clock> device_clock() { return DEVICE_CLOCK().get(); }

Status write_event(int fd, const InputEvent& ev) {
  const auto bytes = encode(ev);
  if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return Err(kShortWrite);
  return {};
}

Status emit_events(int fd, std::span<const InputEvent> events) {
  std::vector<std::uint8_t> buf;
  buf.reserve((events.size() + 1) * kEventSize);
  for (const auto& ev : events) {
    const auto b = encode(ev);
    buf.insert(buf.end(), b.begin(), b.end());
  }
  const auto syn = encode(syn_report());
  buf.insert(buf.end(), syn.begin(), syn.end());
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_error("write");
    if (n == 0) return Err(kShortWrite);
    done += std::size_t(n);
  }
  return {};
}

std::uint16_t button_code(UInputMouseButton b) {
  static constexpr std::uint16_t kCodes[] = {BTN_LEFT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA,
                                             BTN_RIGHT, BTN_BACK, BTN_FORWARD, BTN_TASK};
  return kCodes[std::size_t(b) & 7];
}

Status emit_button_press(int fd, UInputMouseButton b) { return emit_one(fd, InputEvent{EV_KEY, button_code(b), 1}); }
Status emit_button_release(int fd, UInputMouseButton b) { return emit_one(fd, InputEvent{EV_KEY, button_code(b), 0}); }
Status emit_wheel_step(int fd, UInputWheelDirection d) {
  switch (d) {
    case UInputWheelDirection::WheelUp: return emit_one(fd, InputEvent{EV_REL, REL_WHEEL, 1});
    case UInputWheelDirection::WheelDown: return emit_one(fd, InputEvent{EV_REL, REL_WHEEL, -1});
    case UInputWheelDirection::WheelRight: return emit_one(fd, InputEvent{EV_REL, REL_HWHEEL, 1});
    case UInputWheelDirection::WheelLeft: return emit_one(fd, InputEvent{EV_REL, REL_HWHEEL, -1});
  }
  return {};
}

vexo_common::Locked<DeviceFactory>& DEVICE_FACTORY() {
  static vexo_common::Locked<DeviceFactory> v;
  return v;
}

Result<std::unique_ptr<KeyboardDevice>> create_keyboard_device() {
  auto f = DEVICE_FACTORY().get();
  return f.keyboard ? f.keyboard() : kernel_keyboard();
}

Result<std::unique_ptr<MouseDevice>> create_mouse_device(const MouseRange& range) {
  auto f = DEVICE_FACTORY().get();
  return f.mouse ? f.mouse(range) : kernel_mouse(range);
}

}  // namespace server::uinput
