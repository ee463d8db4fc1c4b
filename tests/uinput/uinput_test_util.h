// Shared fixture of the uinput tests. This kernel has no /dev/uinput, so
// the devices the handlers make are recording devices: each writes into one
// end of a SOCK_SEQPACKET socket pair, and the test reads every write back
// as one packet, with the events in it. The channels are real sockets in the
// real socket directories of a test application name.
#pragma once

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "server/backends/uinput/device.h"
#include "server/backends/uinput/service.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace uinputtest {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace ui = server::uinput;
using ui::InputEvent;
using Write = std::vector<InputEvent>;  // the events of one write call

// One end of a packet socket pair: the device writes into `device_fd`, the
// test reads `test_fd`.
struct PacketPipe {
  int device_fd = -1, test_fd = -1;
  PacketPipe() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
      device_fd = sv[0];
      test_fd = sv[1];
    }
  }
  ~PacketPipe() {
    if (device_fd >= 0) ::close(device_fd);
    if (test_fd >= 0) ::close(test_fd);
  }
  // Every write so far, each as its events.
  std::vector<Write> take() {
    std::vector<Write> out;
    for (;;) {
      std::array<std::uint8_t, 4096> buf{};
      const ssize_t n = ::recv(test_fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      Write w;
      for (ssize_t off = 0; off + 24 <= n; off += 24) {
        InputEvent ev;
        std::int64_t t[2];
        std::memcpy(t, buf.data() + off, 16);
        EXPECT_EQ(t[0] | t[1], 0) << "time stamps are written as zero";
        std::memcpy(&ev.type, buf.data() + off + 16, 2);
        std::memcpy(&ev.code, buf.data() + off + 18, 2);
        std::memcpy(&ev.value, buf.data() + off + 20, 4);
        w.push_back(ev);
      }
      EXPECT_EQ(n % 24, 0);
      out.push_back(std::move(w));
    }
    return out;
  }
};

inline InputEvent key(std::uint16_t code, std::int32_t v) { return InputEvent{EV_KEY, code, v}; }
inline InputEvent syn() { return InputEvent{EV_SYN, SYN_REPORT, 0}; }

struct Recorder {
  struct Keyboard : ui::KeyboardDevice {
    Recorder* rec;
    std::shared_ptr<PacketPipe> pipe;
    explicit Keyboard(Recorder* r, std::shared_ptr<PacketPipe> p) : rec(r), pipe(std::move(p)) {}
    int write_fd() const override { return pipe->device_fd; }
    vexo_common::Result<std::array<std::uint8_t, 96>> key_bits() override {
      std::lock_guard lk(rec->mu);
      if (!rec->key_bits) return vexo_common::Err("EVIOCGKEY: No such device");
      return *rec->key_bits;
    }
    vexo_common::Result<std::array<std::uint8_t, 2>> led_bits() override {
      std::lock_guard lk(rec->mu);
      if (!rec->led_bits) return vexo_common::Err("EVIOCGLED: No such device");
      return *rec->led_bits;
    }
  };
  struct Mouse : ui::MouseDevice {
    Recorder* rec;
    std::shared_ptr<PacketPipe> pipe;
    std::size_t index;
    Mouse(Recorder* r, std::shared_ptr<PacketPipe> p, std::size_t i) : rec(r), pipe(std::move(p)), index(i) {}
    ~Mouse() override {
      std::lock_guard lk(rec->mu);
      rec->mice[index].destroyed = true;
    }
    int write_fd() const override { return pipe->device_fd; }
  };
  struct MouseRecord {
    ui::MouseRange range;
    std::shared_ptr<PacketPipe> pipe;
    bool destroyed = false;
  };

  std::mutex mu;
  std::vector<std::shared_ptr<PacketPipe>> keyboards;
  std::vector<MouseRecord> mice;
  std::optional<std::array<std::uint8_t, 96>> key_bits = std::array<std::uint8_t, 96>{};
  std::optional<std::array<std::uint8_t, 2>> led_bits = std::array<std::uint8_t, 2>{};
  bool fail_mouse = false;

  void install() {
    ui::DEVICE_FACTORY().set(ui::DeviceFactory{
        [this]() -> vexo_common::Result<std::unique_ptr<ui::KeyboardDevice>> {
          auto p = std::make_shared<PacketPipe>();
          std::lock_guard lk(mu);
          keyboards.push_back(p);
          return std::unique_ptr<ui::KeyboardDevice>(new Keyboard(this, p));
        },
        [this](const ui::MouseRange& r) -> vexo_common::Result<std::unique_ptr<ui::MouseDevice>> {
          std::lock_guard lk(mu);
          if (fail_mouse) return vexo_common::Err("open /dev/uinput: No such file or directory");
          auto p = std::make_shared<PacketPipe>();
          mice.push_back(MouseRecord{r, p, false});
          return std::unique_ptr<ui::MouseDevice>(new Mouse(this, p, mice.size() - 1));
        }});
  }
  std::size_t keyboard_count() {
    std::lock_guard lk(mu);
    return keyboards.size();
  }
  std::shared_ptr<PacketPipe> keyboard(std::size_t i) {
    std::lock_guard lk(mu);
    return keyboards.at(i);
  }
  MouseRecord mouse(std::size_t i) {
    std::lock_guard lk(mu);
    return mice.at(i);
  }
  std::size_t mouse_count() {
    std::lock_guard lk(mu);
    return mice.size();
  }
};

// A server coroutine run on a thread of its own, as the root service runs it.
class ServerThread {
 public:
  explicit ServerThread(vexo_common::Task<void> (*server)()) : guard_(asio::make_work_guard(io_)) {
    asio::co_spawn(io_, server(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class UinputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    app_ = "NvUinT" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    home_ = std::make_unique<testsupport::TempDir>("nv-uinput-home");
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", home_->path().string());
    testsupport::write_file(home_->path() / "machine-id", "00112233445566778899aabbccddeeff\n");
    cfg::reset_for_tests();
    {
      auto& a = cfg::APP_NAME();
      std::unique_lock lk(a.lock);
      a.value = app_;
    }
    vexo_common::password_security::set_machine_id_files_for_tests({(home_->path() / "machine-id").string()});
    vexo_common::log::set_capture_hook([this](vexo_common::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(log_mu_);
      logs_.emplace_back(m);
    });
    clock_ = std::make_shared<vexo_common::ManualClock>();
    ui::set_device_clock(clock_);
    rec_.install();
    ui::UINPUT_MOUSE_RANGE().set({});
    ui::ACTIVE_UID_SOURCE().set([] { return std::optional<std::uint32_t>(4242); });
  }
  void TearDown() override {
    vexo_common::log::set_capture_hook({});
    ui::DEVICE_FACTORY().set({});
    ui::ACTIVE_UID_SOURCE().set({});
    ui::PORTAL_KEYSYM().set({});
    ui::set_device_clock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(cfg::Config::ipc_path("_uinput_mouse")).parent_path(), ec);
    cfg::reset_for_tests();
  }

  template <class T>
  T run(vexo_common::Task<T> op) {
    return vexo_common::async_util::block_on(io_, std::move(op));
  }
  ipc::IpcConnection connect(const std::string& postfix) {
    auto c = run(ipc::connect(5000, postfix));
    if (!c) ADD_FAILURE() << "connect " << postfix << ": " << c.error();
    return std::move(*c);
  }
  void send(ipc::IpcConnection& c, const ipc::Data& d) { ASSERT_TRUE(run(c.send(d))); }
  std::optional<ipc::Data> answer(ipc::IpcConnection& c) {
    auto a = run(c.next_timeout(5000));
    if (!a || !*a) return std::nullopt;
    return **a;
  }
  // Waits until the listener of `postfix` answers connections.
  void wait_listening(const std::string& postfix) {
    const std::string pid_file = cfg::Config::ipc_path(postfix) + ".pid";
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(pid_file) == std::to_string(::getpid()); }));
  }

  bool logged(const std::string& needle) {
    std::lock_guard lk(log_mu_);
    for (const auto& l : logs_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  int count_logged(const std::string& needle) {
    std::lock_guard lk(log_mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool wait_logged(const std::string& needle) {
    return testsupport::wait_until([&] { return logged(needle); }, std::chrono::milliseconds(5000));
  }

  asio::io_context io_;
  std::string app_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::unique_ptr<testsupport::ScopedEnv> env_home_;
  std::shared_ptr<vexo_common::ManualClock> clock_;
  Recorder rec_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace uinputtest
