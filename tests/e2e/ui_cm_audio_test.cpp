// The connection manager's voice-call device over the real core: the page
// runs in this test over the real core library (its client list a stand-in,
// its sound inputs the core's), with a PulseAudio server of its own holding a
// null sink and a real host server, which keeps the connection manager's
// choice, all with a /run of their own. The owner opens "Audio input" during a call, the menu lists the
// sink's monitor as PulseAudio reports it, and the chosen device is what the
// core then answers for the connection manager's voice call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../app_cm/fake_cm.h"
#include "app_window_fixture.h"
#include "pages/server_page.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "popup_lookup.h"
#include "pulse_fixture.h"
#include "real_host.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

class UiCmAudio : public ::testing::Test {
 protected:
  // The core keeps the first HOME it sees.
  static void SetUpTestSuite() {
    home_ = new testsupport::TempDir("nv-ui-cm-audio");
    setenv("HOME", home_->path().string().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    if (!std::filesystem::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start("Cm-Audio-7");
    ASSERT_TRUE(st) << st.error();
    pulse_ = std::make_unique<audiotest::PulseServer>(std::vector<std::string>{"nvcall"});
    ASSERT_TRUE(pulse_->ok());
    // The core asks the sound server of its environment.
    setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
    static app::models::PlatformFFI* ffi = nullptr;
    if (!ffi) {
      ffi = new app::models::PlatformFFI();  // lives with the loaded core
      bool started = false;
      ffi->init("cm", {}, [&] { started = true; });
      ASSERT_TRUE(gtktest::pump_until([&] { return started; }, 20s));
    }
    audio_ = std::make_unique<app::models::BridgeCoreApi>(*ffi);
  }
  void TearDown() override { unsetenv("PULSE_SERVER"); }

  // What the core answers for the connection manager's voice call.
  std::string voiceCallDevice() {
    auto task = audio_->getVoiceCallInputDevice(true);
    if (!gtktest::pump_until([&] { return task.done(); }, 20s) || !task.result()->ok()) return "<no answer>";
    return task.result()->value();
  }

  e2etest::RealHost host_{"640x480x24"};
  static testsupport::TempDir* home_;
  std::unique_ptr<audiotest::PulseServer> pulse_;
  std::unique_ptr<app::models::BridgeCoreApi> audio_;
};

testsupport::TempDir* UiCmAudio::home_ = nullptr;

TEST_F(UiCmAudio, TheChosenInputIsTheConnectionManagersVoiceCallDevice) {
  cmtest::CmModels m;
  m.core.realAudio = audio_.get();
  auto client = cmtest::clientJson(5, "123456789", true);
  client["in_voice_call"] = true;
  m.server.handleEvent({{"name", "add_connection"}, {"client", client.dump()}});
  EXPECT_EQ(voiceCallDevice(), "") << host_.logs();

  auto* page = Gtk::manage(new app::desktop::ServerPage(m.server, m.chat, m.files, {}));
  gtktest::TestWindow w(page, 300, 490);
  Gtk::Widget* button = nullptr;
  ASSERT_TRUE(gtktest::pump_until([&] { return (button = gtktest::findNamed(*page, "cm-button-Audio input")); }));
  gtktest::click(*button);
  const std::string monitor = "Monitor of nvcall";
  Gtk::MenuItem* item = nullptr;
  ASSERT_TRUE(gtktest::pump_until([&] { return (item = gtktest::shownMenuItem(monitor)) != nullptr; }, 20s));
  EXPECT_FALSE(dynamic_cast<Gtk::CheckMenuItem*>(item)->get_active()) << "nothing was stored";
  gtktest::click(*item);
  std::string device;
  EXPECT_TRUE(testsupport::wait_until([&] { return (device = voiceCallDevice()) == monitor; }, 30s))
      << device << "\n" << host_.logs();

  // Opened again, the menu marks it.
  button = gtktest::findNamed(*page, "cm-button-Audio input");
  ASSERT_NE(button, nullptr);
  gtktest::click(*button);
  ASSERT_TRUE(gtktest::pump_until([&] { return (item = gtktest::shownMenuItem(monitor)) != nullptr; }, 20s));
  EXPECT_TRUE(dynamic_cast<Gtk::CheckMenuItem*>(item)->get_active());
  gtktest::xdotool({"key", "Escape"});
}

}  // namespace
