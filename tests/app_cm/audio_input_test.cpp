// The sound input selector's operations over a stand-in of the core: which
// store each side reads and writes, the system-sound entry, and a failed
// device list.
#include <gtest/gtest.h>

#include <optional>

#include "fake_cm.h"
#include "models/audio_input.h"

namespace {

using app::ManualScheduler;
using app::Result;
using app::Task;
using app::models::AudioDevicesInfo;
using app::models::AudioInput;
using cmtest::FakeAudioInputCalls;

template <class T>
std::optional<Result<T>> finish(ManualScheduler& sched, const Task<T>& task) {
  for (int i = 0; i < 10 && !task.done(); ++i) sched.run_pending();
  if (!task.done()) return std::nullopt;
  return *task.result();
}

struct Selector : ::testing::Test {
  ManualScheduler sched;
  FakeAudioInputCalls core{sched};
  AudioInput audio{core, [](const std::string& key) { return "[" + key + "]"; }};

  AudioDevicesInfo info(bool isCm, bool isVoiceCall) {
    auto r = finish(sched, audio.getDevicesInfo(isCm, isVoiceCall));
    EXPECT_TRUE(r && r->ok()) << (r ? r->error() : "not finished");
    return r && r->ok() ? r->value() : AudioDevicesInfo{};
  }
  void set(const std::string& device, bool isCm, bool isVoiceCall) {
    auto r = finish(sched, audio.setDevice(device, isCm, isVoiceCall));
    ASSERT_TRUE(r && r->ok());
  }
};

TEST_F(Selector, EachSideReadsAndWritesItsOwnStore) {
  core.devices = {"Mic", "Monitor of Speaker"};
  // Nothing stored, no system sound: the current device is the empty name.
  EXPECT_EQ(audio.getDefault(), "");
  for (bool isCm : {true, false})
    for (bool isVoiceCall : {true, false}) {
      const AudioDevicesInfo i = info(isCm, isVoiceCall);
      EXPECT_EQ(i.devices, core.devices);
      EXPECT_EQ(i.current, "");
    }
  set("Mic", true, true);
  set("Monitor of Speaker", false, true);
  set("Mic", false, false);
  EXPECT_EQ(core.voiceCall[true], "Mic");
  EXPECT_EQ(core.voiceCall[false], "Monitor of Speaker");
  EXPECT_EQ(core.options["audio-input"], "Mic");
  EXPECT_EQ(info(true, true).current, "Mic");
  EXPECT_EQ(info(false, true).current, "Monitor of Speaker");

  // The voice call never touches the host's option.
  core.calls.clear();
  info(true, true);
  set("Monitor of Speaker", true, true);
  for (const auto& c : core.calls) EXPECT_EQ(c.find("audio-input"), std::string::npos) << c;

  // A device that is gone is still the current one.
  core.devices = {"Headset"};
  EXPECT_EQ(info(false, false).current, "Mic");
}

TEST_F(Selector, TheSystemSoundComesFirstAndStoresAsTheEmptyName) {
  core.loopback = true;
  core.devices = {"Mic"};
  EXPECT_EQ(audio.getDefault(), "[System Sound]");
  AudioDevicesInfo i = info(false, false);
  EXPECT_EQ(i.devices, (std::vector<std::string>{"[System Sound]", "Mic"}));
  EXPECT_EQ(i.current, "[System Sound]");
  set("Mic", true, true);
  EXPECT_EQ(info(true, true).current, "Mic");
  set("[System Sound]", true, true);
  EXPECT_EQ(core.voiceCall[true], "");
  EXPECT_EQ(info(true, true).current, "[System Sound]");
}

TEST_F(Selector, AFailedDeviceListFailsTheLoad) {
  core.listFails = true;
  auto r = finish(sched, audio.getDevicesInfo(true, true));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok());
}

}  // namespace
