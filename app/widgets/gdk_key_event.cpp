#include "widgets/gdk_key_event.h"

#include <gdk/gdkkeysyms.h>
#include <glib.h>

#include <string>
#include <unordered_map>

namespace app::desktop {

using models::KeyEvent;
namespace lk = models::logical_key;

namespace {

// Linux input codes (X key code - 8) to USB HID usages of the keyboard page.
std::uint32_t hidOfEvdev(int code) {
  static const std::unordered_map<int, std::uint32_t> table = [] {
    std::unordered_map<int, std::uint32_t> t;
    const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const int starts[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; rows[r][i]; ++i) t[starts[r] + i] = 0x04 + (rows[r][i] - 'a');
    }
    for (int i = 0; i < 10; ++i) t[2 + i] = 0x1E + i;  // 1..9, 0
    const std::pair<int, std::uint32_t> rest[] = {
        {1, 0x29},   {12, 0x2D},  {13, 0x2E},  {14, 0x2A},  {15, 0x2B},  {26, 0x2F},  {27, 0x30},  {28, 0x28},
        {29, 0xE0},  {39, 0x33},  {40, 0x34},  {41, 0x35},  {42, 0xE1},  {43, 0x31},  {51, 0x36},  {52, 0x37},
        {53, 0x38},  {54, 0xE5},  {55, 0x55},  {56, 0xE2},  {57, 0x2C},  {58, 0x39},  {69, 0x53},  {70, 0x47},
        {71, 0x5F},  {72, 0x60},  {73, 0x61},  {74, 0x56},  {75, 0x5C},  {76, 0x5D},  {77, 0x5E},  {78, 0x57},
        {79, 0x59},  {80, 0x5A},  {81, 0x5B},  {82, 0x62},  {83, 0x63},  {86, 0x64},  {87, 0x44},  {88, 0x45},
        {96, 0x58},  {97, 0xE4},  {98, 0x54},  {99, 0x46},  {100, 0xE6}, {102, 0x4A}, {103, 0x52}, {104, 0x4B},
        {105, 0x50}, {106, 0x4F}, {107, 0x4D}, {108, 0x51}, {109, 0x4E}, {110, 0x49}, {111, 0x4C}, {119, 0x48},
        {125, 0xE3}, {126, 0xE7}, {127, 0x65},
    };
    for (const auto& [k, v] : rest) t[k] = v;
    for (int i = 0; i < 10; ++i) t[59 + i] = 0x3A + i;  // F1..F10
    return t;
  }();
  auto it = table.find(code);
  return it == table.end() ? 0 : 0x70000 | it->second;
}

std::uint64_t logicalOfKeyval(guint kv) {
  switch (kv) {
    case GDK_KEY_Control_L:
      return lk::controlLeft;
    case GDK_KEY_Control_R:
      return lk::controlRight;
    case GDK_KEY_Shift_L:
      return lk::shiftLeft;
    case GDK_KEY_Shift_R:
      return lk::shiftRight;
    case GDK_KEY_Alt_L:
      return lk::altLeft;
    case GDK_KEY_Alt_R:
    case GDK_KEY_ISO_Level3_Shift:
      return lk::altRight;
    case GDK_KEY_Meta_L:
      return lk::metaLeft;
    case GDK_KEY_Meta_R:
      return lk::metaRight;
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
      return lk::superKey;
    case GDK_KEY_BackSpace:
      return lk::kPlane + 0x08;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return lk::kPlane + 0x09;
    case GDK_KEY_Return:
      return lk::kPlane + 0x0D;
    case GDK_KEY_Escape:
      return lk::kPlane + 0x1B;
    case GDK_KEY_Delete:
      return lk::kPlane + 0x7F;
    case GDK_KEY_Caps_Lock:
      return lk::kPlane + 0x104;
    case GDK_KEY_Down:
      return lk::kPlane + 0x301;
    case GDK_KEY_Left:
      return lk::kPlane + 0x302;
    case GDK_KEY_Right:
      return lk::kPlane + 0x303;
    case GDK_KEY_Up:
      return lk::kPlane + 0x304;
    case GDK_KEY_End:
      return lk::kPlane + 0x305;
    case GDK_KEY_Home:
      return lk::kPlane + 0x306;
    case GDK_KEY_Page_Down:
      return lk::kPlane + 0x307;
    case GDK_KEY_Page_Up:
      return lk::kPlane + 0x308;
    case GDK_KEY_Insert:
      return lk::kPlane + 0x407;
    case GDK_KEY_Pause:
      return lk::kPlane + 0x509;
    case GDK_KEY_Print:
      return lk::kPlane + 0x608;
    case GDK_KEY_Menu:
      return lk::kPlane + 0xD2B;
    default:
      break;
  }
  if (kv >= GDK_KEY_F1 && kv <= GDK_KEY_F12) return lk::kPlane + 0x801 + (kv - GDK_KEY_F1);
  if (kv >= GDK_KEY_KP_0 && kv <= GDK_KEY_KP_9) return lk::kModPlane + 0x230 + (kv - GDK_KEY_KP_0);
  const gunichar u = gdk_keyval_to_unicode(gdk_keyval_to_lower(kv));
  if (u != 0) return u;
  return lk::kPlane + 0x1000000 + kv;  // a key of its own, without a name row
}

std::string utf8Of(gunichar u) {
  char buf[8] = {};
  const int n = g_unichar_to_utf8(u, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

KeyEvent keyEventFromGdk(const GdkEventKey* e, bool repeat) {
  KeyEvent k;
  const bool press = e->type == GDK_KEY_PRESS;
  k.kind = !press ? KeyEvent::Kind::up : (repeat ? KeyEvent::Kind::repeat : KeyEvent::Kind::down);
  k.physical = hidOfEvdev(static_cast<int>(e->hardware_keycode) - 8);
  k.logical = logicalOfKeyval(e->keyval);
  const gunichar u = gdk_keyval_to_unicode(e->keyval);
  if (u != 0 && !g_unichar_iscntrl(u)) k.character = utf8Of(u);
  if (!k.character.empty()) {
    k.label = k.character;
  } else if (const char* name = gdk_keyval_name(e->keyval)) {
    k.label = name;
  }
  // GDK reports the modifiers held before the event; the key's own change
  // is added here.
  k.alt = (e->state & GDK_MOD1_MASK) != 0;
  k.control = (e->state & GDK_CONTROL_MASK) != 0;
  k.shift = (e->state & GDK_SHIFT_MASK) != 0;
  k.meta = (e->state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
  switch (k.logical) {
    case lk::altLeft:
    case lk::altRight:
      k.alt = press;
      break;
    case lk::controlLeft:
    case lk::controlRight:
      k.control = press;
      break;
    case lk::shiftLeft:
    case lk::shiftRight:
      k.shift = press;
      break;
    case lk::metaLeft:
    case lk::metaRight:
    case lk::superKey:
      k.meta = press;
      break;
    default:
      break;
  }
  k.platformCode = static_cast<std::int32_t>(e->keyval);
  k.positionCode = static_cast<std::int32_t>(e->hardware_keycode);
  return k;
}

}  // namespace app::desktop
