// The key and button tables of the input simulator.
#include <gtest/gtest.h>

#include "enigo/keys.h"

using namespace enigo;

TEST(EnigoKeys, KeySequenceTextAndControllerKeycode) {
  struct Case {
    TavrelKey key;
    const char* xdo;
    int keycode;  // 0: none
  };
  const Case cases[] = {
      {TavrelKeyId::Alt, "Alt", 64},
      {TavrelKeyId::Space, "space", 65},
      {TavrelKeyId::Numpad0, "U30", 19},
      {TavrelKeyId::Numpad5, "U35", 14},
      {TavrelKeyId::Decimal, "U2E", 91},
      {TavrelKeyId::RWin, "Super_R", 133},
      {TavrelKeyId::Windows, "Super", 133},
      {TavrelKeyId::Clear, "Clear", 8},
      {TavrelKeyId::Snapshot, "3270_PrintScreen", 107},
      {TavrelKeyId::Print, "Print", 218},
      {TavrelKeyId::Apps, "Menu", 135},
      {TavrelKeyId::RightAlt, "Alt_R", 108},
      {TavrelKeyId::Option, "Option", 0},
      {TavrelKeyId::Separator, "KP_Separator", 0},
      {TavrelKeyId::Junja, "", 0},
      {TavrelKeyId::Mute, "", 0},
      {TavrelKey::layout(U'a'), "U61", 0},
      {TavrelKey::layout(U'A'), "U41", 0},
      {TavrelKey::layout(U'é'), "UE9", 0},
      {TavrelKey::layout(U'€'), "U20AC", 0},
      {TavrelKey::layout(U'\U0001F600'), "U1F600", 0},
      {TavrelKey::raw_code(9), "9", 0},
      {TavrelKey::raw_code(65535), "65535", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(key_debug_name(c.key));
    EXPECT_EQ(keysequence_name(c.key), c.xdo);
    auto code = controller_key(c.key);
    EXPECT_EQ(code ? int(*code) : 0, c.keycode);
  }
}

TEST(EnigoKeys, NamesRoundTripInVariantOrder) {
  for (int i = 0; i < kTavrelKeyCount; ++i) {
    auto id = static_cast<TavrelKeyId>(i);
    auto back = key_from_name(key_name(id));
    ASSERT_TRUE(back) << key_name(id);
    EXPECT_EQ(*back, id);
  }
  EXPECT_EQ(key_name(TavrelKeyId::Layout), "Layout");
  EXPECT_EQ(int(*key_from_name("Raw")), 81);
  EXPECT_FALSE(key_from_name("NoSuchKey"));
  // Buttons and their X numbers.
  const std::pair<const char*, int> buttons[] = {{"Left", 1}, {"Middle", 2}, {"Right", 3}, {"Back", 8}, {"Forward", 9},
                                                {"ScrollUp", 4}, {"ScrollDown", 5}, {"ScrollLeft", 6},
                                                {"ScrollRight", 7}};
  for (auto [name, number] : buttons) {
    auto b = button_from_name(name);
    ASSERT_TRUE(b) << name;
    EXPECT_EQ(x_button_number(*b), number) << name;
    EXPECT_EQ(button_name(*b), name);
  }
}

TEST(EnigoKeys, StateBitsOnlyForLeftModifiersAndLocks) {
  EXPECT_EQ(x11_state_bit(TavrelKeyId::Shift), 0x01u);
  EXPECT_EQ(x11_state_bit(TavrelKeyId::CapsLock), 0x02u);
  EXPECT_EQ(x11_state_bit(TavrelKeyId::Control), 0x04u);
  EXPECT_EQ(x11_state_bit(TavrelKeyId::Alt), 0x08u);
  EXPECT_EQ(x11_state_bit(TavrelKeyId::NumLock), 0x10u);
  EXPECT_EQ(x11_state_bit(TavrelKeyId::Meta), 0x40u);
  for (auto k : {TavrelKeyId::RightShift, TavrelKeyId::RightControl, TavrelKeyId::RightAlt, TavrelKeyId::RWin,
                 TavrelKeyId::Super, TavrelKeyId::Command, TavrelKeyId::Windows})
    EXPECT_EQ(x11_state_bit(k), 0u) << key_name(k);
}
