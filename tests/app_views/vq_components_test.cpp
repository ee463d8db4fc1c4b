// The core design blocks under Xvfb: pointer and keyboard through xdotool,
// colours read back from the screen.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "windows/app_root.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/home_blocks.h"
#include "widgets/vq/shortcut_blocks.h"
#include "widgets/vq/vq_components.h"
#include "gtk_fixture.h"

using namespace app;
using app::theme::ThemeMode;
using app::theme::VqPalette;
using gtktest::pump_until;

namespace {

uint32_t rgb(theme::Color c) { return c.argb & 0xFFFFFF; }

// A light window at (x, y) whose content is one block, placed at (20, 20).
class BlockWindow {
 public:
  BlockWindow(Gtk::Widget* block, ThemeMode mode = ThemeMode::light, int x = 0, int y = 0) {
    view_.set_visible_window(false);
    window_.add(view_);
    root_ = desktop::runApp(window_, view_, "", [block] {
      auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      block->set_margin_start(20);
      block->set_margin_top(20);
      block->set_halign(Gtk::ALIGN_START);
      block->set_valign(Gtk::ALIGN_START);
      box->pack_start(*block, false, false);
      return box;
    }, mode);
    gtktest::show_at(window_, x, y, 400, 200);
  }
  ~BlockWindow() {
    // The pointer leaves, so no later window starts hovered.
    gtktest::xdotool({"mousemove", "1000", "760"});
    gtktest::settle();
  }
  Gtk::Window& window() { return window_; }
  desktop::AppRoot& root() { return *root_; }

 private:
  Gtk::Window window_;
  Gtk::EventBox view_;
  std::unique_ptr<desktop::AppRoot> root_;
};

// Screen point of a widget's (dx, dy).
std::pair<int, int> at(Gtk::Widget& w, int dx, int dy) {
  int x = 0, y = 0;
  gtktest::widget_origin(w, x, y);
  return {x + dx, y + dy};
}

}  // namespace

TEST(VqButton, HoverPressAndTapUnderThePointer) {
  int taps = 0;
  auto* button = Gtk::manage(new desktop::VqButton({.label = "Connect", .onPressed = [&taps] { ++taps; }}));
  BlockWindow w(button);
  const auto& p = VqPalette::light();
  EXPECT_EQ(button->colors().fill, p.accent);
  auto [x0, y0] = at(*button, 4, button->get_allocated_height() / 2);
  EXPECT_EQ(gtktest::screen_pixel(x0, y0), rgb(p.accent));
  EXPECT_EQ(button->get_allocated_height(), 36);

  ASSERT_TRUE(gtktest::point_at(*button, gtktest::kMiddle, 18));
  ASSERT_TRUE(pump_until([&] { return button->hovered(); }));
  EXPECT_EQ(button->colors().fill, p.accentHover);
  gtktest::wait_redraw(*button);
  EXPECT_EQ(gtktest::screen_pixel(x0, y0), rgb(p.accentHover));

  ASSERT_TRUE(gtktest::click_here());
  ASSERT_TRUE(pump_until([&] { return taps == 1; }));
  EXPECT_FALSE(button->pressed());

  // Pressed, held: pressed wins over hovered.
  ASSERT_EQ(gtktest::xdotool({"mousedown", "1"}), 0);
  ASSERT_TRUE(pump_until([&] { return button->pressed(); }));
  EXPECT_EQ(button->colors().fill, p.accentPressed);
  // Released outside: no tap.
  ASSERT_EQ(gtktest::xdotool({"mousemove", "390", "190", "mouseup", "1"}), 0);
  ASSERT_TRUE(pump_until([&] { return !button->pressed(); }));
  gtktest::settle();
  EXPECT_EQ(taps, 1);
}

TEST(VqButton, TapDownAloneReactsButLooksDisabled) {
  int downs = 0;
  auto* button = Gtk::manage(new desktop::VqButton(
      {.label = "Menu", .onTapDown = [&downs](double, double) { ++downs; }, .trailingIcon = "expand_more"}));
  BlockWindow w(button);
  const auto& p = VqPalette::light();
  EXPECT_EQ(button->colors(), (theme::BlockColors{p.active, p.active, p.textDisabled}));
  EXPECT_TRUE(button->get_can_focus());
  ASSERT_TRUE(gtktest::point_at(*button, 10, 10));
  ASSERT_TRUE(pump_until([&] { return button->hovered(); }));
  ASSERT_TRUE(gtktest::click_here());
  ASSERT_TRUE(pump_until([&] { return downs == 1; }));
  EXPECT_EQ(button->colors().fill, p.active);
}

TEST(VqButton, KeyboardActivates) {
  int taps = 0;
  auto* button = Gtk::manage(new desktop::VqButton({.label = "OK", .onPressed = [&taps] { ++taps; },
                                                    .variant = theme::VqButtonVariant::secondary}));
  BlockWindow w(button, ThemeMode::dark, 10, 10);
  w.window().present();
  ASSERT_TRUE(pump_until([&] { return w.window().has_toplevel_focus(); }));
  button->grab_focus();
  ASSERT_TRUE(button->has_focus());
  ASSERT_EQ(gtktest::xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(pump_until([&] { return taps == 1; }));
  ASSERT_EQ(gtktest::xdotool({"key", "space"}), 0);
  ASSERT_TRUE(pump_until([&] { return taps == 2; }));
  EXPECT_EQ(button->colors().fill, VqPalette::dark().surface);
}

// A label cut short shows its whole text as a tooltip when the pointer
// rests on it; one that fits shows none.
TEST(VqLabel, TextCutShortShowsInFullAsItsTooltip) {
  const std::string text = "Recent sessions of this device";
  auto shown_tooltip = [](const std::string& wanted) {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (!w->get_visible() || w->get_type_hint() != Gdk::WINDOW_TYPE_HINT_TOOLTIP) continue;
      std::vector<Gtk::Widget*> todo{w};
      while (!todo.empty()) {
        Gtk::Widget* x = todo.back();
        todo.pop_back();
        if (auto* l = dynamic_cast<Gtk::Label*>(x); l && l->get_text() == wanted) return true;
        if (auto* c = dynamic_cast<Gtk::Container*>(x))
          for (Gtk::Widget* child : c->get_children()) todo.push_back(child);
      }
    }
    return false;
  };
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    auto* label = Gtk::manage(new desktop::VqLabel(text, theme::VqType::body));
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    if (cut) label->set_max_width_chars(6);
    BlockWindow w(label, ThemeMode::light, 10, 10);
    gtktest::point_at(*label, 10, 5);
    gtktest::point_at(*label, 12, 6);
    const bool tip = pump_until([&] { return shown_tooltip(text); }, std::chrono::milliseconds(cut ? 8000 : 2500));
    EXPECT_EQ(tip, cut);
  }
}

TEST(VqSwitch, ClickAsksForTheOppositeValue) {
  std::vector<bool> asked;
  auto* sw = Gtk::manage(new desktop::VqSwitch(false, [&asked](bool v) { asked.push_back(v); }));
  BlockWindow w(sw);
  EXPECT_EQ(sw->get_allocated_width(), 36);
  EXPECT_EQ(sw->get_allocated_height(), 20);
  const auto& p = VqPalette::light();
  // Off: the track is borderStrong (next to the knob's left edge... its right part).
  EXPECT_EQ(gtktest::screen_pixel(at(*sw, 32, 10).first, at(*sw, 32, 10).second), rgb(p.borderStrong));
  ASSERT_TRUE(gtktest::click(*sw, 18, 10));
  ASSERT_TRUE(pump_until([&] { return asked.size() == 1; }));
  EXPECT_TRUE(asked[0]);
  sw->setValue(true);
  gtktest::wait_redraw(*sw);
  // On: the accent track shows on the left where the knob was.
  EXPECT_EQ(gtktest::screen_pixel(at(*sw, 4, 10).first, at(*sw, 4, 10).second), rgb(p.accent));

  // Without an action: inert, never focusable.
  desktop::VqSwitch inert(true, {});
  EXPECT_FALSE(inert.enabled());
  EXPECT_FALSE(inert.get_can_focus());
}

// The check row draws its own box in place of GTK's indicator (surface,
// then accent once checked, colours taking 120 ms), and stays a check box
// that a click toggles.
TEST(VqCheckRow, DrawsTheDesignsBoxAndTogglesAsACheckBox) {
  auto* row = Gtk::manage(new desktop::VqCheckRow("Remember password"));
  BlockWindow w(row);
  const auto& p = VqPalette::light();
  auto boxPixel = [&] {
    auto [x, y] = at(*row, 8, row->get_allocated_height() / 2 - 5);
    return gtktest::screen_pixel(x, y);
  };
  EXPECT_TRUE(pump_until([&] { return boxPixel() == rgb(p.surface); })) << std::hex << boxPixel();
  int lx = 0, ly = 0;
  row->get_child()->translate_coordinates(*row, 0, 0, lx, ly);
  EXPECT_GE(lx, 26) << "the label stands 10 pixels after the 16-pixel box";
  EXPECT_EQ(row->get_accessible()->get_role(), Atk::ROLE_CHECK_BOX);
  ASSERT_TRUE(gtktest::click(*row, 40, gtktest::kMiddle));
  ASSERT_TRUE(pump_until([&] { return row->get_active(); }));
  EXPECT_TRUE(pump_until([&] { return boxPixel() == rgb(p.accent); })) << std::hex << boxPixel();
}

TEST(VqIdInput, FormatsTypedTextAndSubmits) {
  std::string changed, submitted;
  auto group = [](const std::string&, const std::string& text) {
    std::string digits, out;
    for (char c : text) {
      if (c != ' ') digits += c;
    }
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i && (digits.size() - i) % 3 == 0) out += ' ';
      out += digits[i];
    }
    return out;
  };
  auto* input = Gtk::manage(new desktop::VqIdInput({.hint = "Enter remote ID",
                                                    .onChanged = [&changed](const std::string& t) { changed = t; },
                                                    .onSubmitted = [&submitted](const std::string& t) { submitted = t; },
                                                    .inputFormatters = {group}}));
  input->set_size_request(300, -1);
  BlockWindow w(input, ThemeMode::light, 20, 20);
  w.window().present();
  ASSERT_TRUE(pump_until([&] { return w.window().has_toplevel_focus(); }));
  input->entry().grab_focus();
  EXPECT_EQ(input->decoration().border, VqPalette::light().focus);
  EXPECT_EQ(input->decoration().borderWidth, 2);
  ASSERT_EQ(gtktest::xdotool({"type", "--delay", "20", "123456789"}), 0);
  ASSERT_TRUE(pump_until([&] { return changed == "123 456 789"; })) << changed;
  EXPECT_EQ(input->entry().get_text(), "123 456 789");
  ASSERT_EQ(gtktest::xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(pump_until([&] { return submitted == "123 456 789"; })) << submitted;
}

TEST(VqBlocks, IconsAreSingleGlyphsAndTheLogoDraws) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  auto* icon = Gtk::manage(new desktop::VqIcon("info_outline", 18));
  auto* logo = Gtk::manage(new desktop::VqLogo(56, true));
  auto* avatar = Gtk::manage(new desktop::VqAvatar("jane.doe"));
  box->pack_start(*icon, false, false);
  box->pack_start(*logo, false, false);
  box->pack_start(*avatar, false, false);
  BlockWindow w(box);
  // The ligature turns the name into one glyph about the icon's size.
  int iw = 0, ih = 0;
  icon->get_layout()->get_pixel_size(iw, ih);
  EXPECT_LE(iw, 20);
  EXPECT_GE(iw, 14);
  // The mark's letter is white at its centre; the word mark follows it.
  auto [lx, ly] = at(*logo, 28, 28);
  EXPECT_EQ(gtktest::screen_pixel(lx, ly), 0xFFFFFFu);
  EXPECT_GT(logo->get_allocated_width(), 56 + 20);
  EXPECT_EQ(avatar->initials(), "JD");
}

TEST(VqBlocks, BadgeNoticeAndSegmentedFollowTheTheme) {
  std::string chosen;
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  auto* badge = Gtk::manage(new desktop::VqBadge("Online", theme::VqTone::success));
  auto* notice = Gtk::manage(new desktop::VqNotice("Heads up", "Something to know.", theme::VqTone::danger));
  auto* seg = Gtk::manage(new desktop::VqSegmented({{"a", "One", ""}, {"b", "Two", ""}}, "a",
                                                   [&chosen](const std::string& v) { chosen = v; }));
  box->pack_start(*badge, false, false);
  box->pack_start(*notice, false, false);
  box->pack_start(*seg, false, false);
  BlockWindow w(box);
  EXPECT_EQ(badge->get_allocated_height(), 22);
  EXPECT_EQ(notice->decoration().fill, VqPalette::light().dangerSoft);
  w.root().changeThemeMode(ThemeMode::dark);
  EXPECT_EQ(notice->decoration().fill, VqPalette::dark().dangerSoft);
  EXPECT_EQ(badge->decoration().border, VqPalette::dark().success.o(0.25));
  EXPECT_EQ(seg->decoration().fill, VqPalette::dark().surfaceAlt);
  gtktest::wait_redraw(w.window());
  auto [nx, ny] = at(*notice, 4, notice->get_allocated_height() / 2);
  EXPECT_EQ(gtktest::screen_pixel(nx, ny), rgb(VqPalette::dark().dangerSoft));

  // The second segment, clicked.
  ASSERT_TRUE(gtktest::click(*seg, seg->get_allocated_width() - 12, 14));
  ASSERT_TRUE(pump_until([&] { return chosen == "b"; }));
}

TEST(VqBlocks, BlocksPlacedLaterTakeTheirWindowsTheme) {
  auto* holder = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  holder->set_size_request(200, 100);
  BlockWindow w(holder, ThemeMode::dark);
  // Made outside any window (light), then placed in the dark one.
  auto* card = Gtk::manage(new desktop::VqCard(nullptr));
  auto* eyebrow = Gtk::manage(new desktop::VqEyebrow("later"));
  EXPECT_EQ(card->decoration().fill, VqPalette::light().surface);
  holder->pack_start(*card, false, false);
  holder->pack_start(*eyebrow, false, false);
  EXPECT_EQ(card->decoration().fill, VqPalette::dark().surface);
  EXPECT_EQ(eyebrow->color(), VqPalette::dark().textMuted);
  EXPECT_EQ(eyebrow->get_text(), "LATER");
}

// A dialog field shows its error in place of its helper text, and its input
// keeps the danger outline while it has the focus.
// Empty parts of a combination make no cap; each cap has a one-pixel outline
// at the top and a two-pixel one at the bottom.
TEST(VqKeyCaps, CapsForTheNamedKeysStandOnATwoPixelBottomEdge) {
  auto* caps = Gtk::manage(new desktop::VqKeyCaps("+Ctrl++Alt+", false));
  BlockWindow w(caps);
  EXPECT_EQ(caps->parts(), (std::vector<std::string>{"Ctrl", "Alt"}));
  ASSERT_EQ(caps->caps().size(), 2u);
  Gtk::Widget& cap = *caps->caps().front();
  gtktest::wait_redraw(cap);
  const auto& p = VqPalette::light();
  const int h = cap.get_allocated_height(), mid = cap.get_allocated_width() / 2;
  EXPECT_EQ(h, 22);
  const auto pixel = [&](int y) {
    auto [x, sy] = at(cap, mid, y);
    return gtktest::screen_pixel(x, sy);
  };
  EXPECT_EQ(pixel(0), rgb(p.borderStrong));
  EXPECT_EQ(pixel(1), rgb(p.surface));
  EXPECT_EQ(pixel(h - 2), rgb(p.borderStrong));
  EXPECT_EQ(pixel(h - 1), rgb(p.borderStrong));
}

// Caps that do not fit the width go on to a further line, 4 below the one
// before, each line from the start; with the room, one line.
TEST(VqKeyCaps, ACombinationWiderThanItsPlaceWrapsOntoMoreLines) {
  const std::string combo = "Ctrl+Alt+Shift+Meta+PageDown+ScrollLock+PrintScreen+Backspace+Insert";
  auto* narrow = Gtk::manage(new desktop::VqKeyCaps(combo, false));
  auto* wide = Gtk::manage(new desktop::VqKeyCaps("Ctrl+Alt+Del", false));
  // The window leaves the narrow caps 200 of width: the filler beside them
  // takes the rest.
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  auto* filler = Gtk::manage(new Gtk::Box());
  filler->set_size_request(380 - 200, -1);
  line->pack_start(*narrow, true, true);
  line->pack_start(*filler, false, false);
  wide->set_halign(Gtk::ALIGN_START);
  column->pack_start(*line, false, false);
  column->pack_start(*wide, false, false);
  BlockWindow w(column);
  gtktest::wait_redraw(*narrow);
  const auto place = [](desktop::VqKeyCaps& caps, std::size_t i) {
    int x = 0, y = 0;
    caps.caps()[i]->translate_coordinates(caps, 0, 0, x, y);
    return std::pair{x, y};
  };
  ASSERT_EQ(narrow->caps().size(), 9u);
  EXPECT_EQ(narrow->get_allocated_width(), 200);
  int lines = 1;
  for (std::size_t i = 1; i < narrow->caps().size(); ++i) {
    const auto [px, py] = place(*narrow, i - 1);
    const auto [x, y] = place(*narrow, i);
    EXPECT_EQ(narrow->caps()[i]->get_allocated_height(), 22);
    EXPECT_LE(x + narrow->caps()[i]->get_allocated_width(), narrow->get_allocated_width()) << i;
    if (y == py) {
      EXPECT_EQ(x, px + narrow->caps()[i - 1]->get_allocated_width() + 4) << i;
    } else {
      ++lines;
      EXPECT_EQ(y, py + 22 + 4) << i;
      EXPECT_EQ(x, 0) << i;
    }
  }
  EXPECT_GE(lines, 3);
  EXPECT_EQ(narrow->get_allocated_height(), lines * 22 + (lines - 1) * 4);
  for (std::size_t i = 0; i < wide->caps().size(); ++i) EXPECT_EQ(place(*wide, i).second, 0) << i;
  EXPECT_EQ(wide->get_allocated_height(), 22);

  // Taken out and dropped, the block takes its caps with it.
  bool capGone = false;
  g_object_weak_ref(
      G_OBJECT(wide->caps().back()->gobj()), [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; },
      &capGone);
  desktop::dropChild(*column, *wide);
  EXPECT_TRUE(capGone);
}

TEST(VqDialogBlocks, FieldErrorReplacesTheHelperAndTheInputOutlineFollowsFocus) {
  auto* input = Gtk::manage(new desktop::VqDialogInput({}));
  desktop::VqDialogField::Options o;
  o.label = "Your new ID";
  o.field = input;
  o.helperText = "Letters only";
  o.errorText = "Too frequent";
  auto* field = Gtk::manage(new desktop::VqDialogField(o));
  field->set_size_request(300, -1);
  BlockWindow w(field, ThemeMode::light, 20, 20);
  w.window().present();
  ASSERT_TRUE(pump_until([&] { return w.window().has_toplevel_focus(); }));
  const auto& p = VqPalette::light();
  auto* helper = &field->helperLabel();
  EXPECT_TRUE(field->errorLabel().get_visible());
  EXPECT_FALSE(helper->get_visible()) << "only the error shows";
  field->setError("");
  EXPECT_FALSE(field->errorLabel().get_visible());
  EXPECT_TRUE(helper->get_visible());

  input->setError(true);
  input->entry().grab_focus();
  ASSERT_TRUE(pump_until([&] { return input->entry().has_focus(); }));
  EXPECT_EQ(input->decoration().border, p.danger);
  EXPECT_EQ(input->decoration().borderWidth, 1.5);
  input->setError(false);
  EXPECT_EQ(input->decoration().border, p.focus);
  input->entry().set_sensitive(false);
  EXPECT_EQ(input->decoration().border, p.border);
  w.root().changeThemeMode(ThemeMode::dark);
  EXPECT_EQ(input->decoration().fill, VqPalette::dark().surfaceSunken);
}

// Tab goes from one button in a flow box to the next, forward and back,
// without stopping at the boxes' places around them; a screen reader
// reads each place by the name of what it holds. The Home page's notices
// wrap their buttons with no places around them: the keyboard and a screen
// reader reach the buttons themselves, named by their labels.
TEST(FlowWrappers, TabPassesThroughToTheControlsAndEachPlaceIsNamedByIt) {
  common::completeStockAccessibles();
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  auto* before = Gtk::manage(new Gtk::Button("Before"));
  auto* flow = Gtk::manage(new Gtk::FlowBox());
  flow->set_selection_mode(Gtk::SELECTION_NONE);
  flow->set_max_children_per_line(2);
  std::vector<Gtk::Button*> buttons;
  common::focusSkipsFlowWrappers(*flow);
  for (const char* label : {"One", "Two", "Three"}) {
    buttons.push_back(Gtk::manage(new Gtk::Button(label)));
    flow->add(*buttons.back());
  }
  auto* after = Gtk::manage(new Gtk::Button("After"));
  column->pack_start(*before, false, false);
  column->pack_start(*flow, false, false);
  column->pack_start(*after, false, false);
  BlockWindow w(column, ThemeMode::light, 10, 10);
  w.window().present();
  ASSERT_TRUE(pump_until([&] { return w.window().has_toplevel_focus(); }));
  before->grab_focus();
  const std::vector<Gtk::Widget*> order{buttons[0], buttons[1], buttons[2], after};
  for (auto* next : order) {
    ASSERT_EQ(gtktest::xdotool({"key", "Tab"}), 0);
    ASSERT_TRUE(pump_until([&] { return next->has_focus(); })) << "forward to " << next->get_name();
  }
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    ASSERT_EQ(gtktest::xdotool({"key", "shift+Tab"}), 0);
    ASSERT_TRUE(pump_until([&] { return (*it)->has_focus(); })) << "back to " << (*it)->get_name();
  }
  for (auto* b : buttons) {
    auto* place = b->get_parent();
    ASSERT_NE(place, nullptr);
    EXPECT_FALSE(place->get_can_focus());
    EXPECT_EQ(place->get_accessible()->get_name(), b->get_label());
  }

  desktop::VqSidebarNotice notice({std::string("Warning"), "Tip", std::string("Enable"), [] {}, std::string("Help"),
                                   [] {}, {}});
  int wrappers = 0;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (dynamic_cast<Gtk::FlowBoxChild*>(&widget)) ++wrappers;
    if (auto* inner = dynamic_cast<Gtk::Container*>(&widget)) inner->forall(walk);
  };
  walk(notice);
  EXPECT_EQ(wrappers, 0);
  ASSERT_NE(notice.buttons(), nullptr);
  std::vector<std::string> names;
  for (auto* b : notice.buttons()->items()) {
    EXPECT_EQ(b->get_parent(), notice.buttons());
    EXPECT_TRUE(b->get_can_focus()) << b->get_accessible()->get_name();
    names.push_back(b->get_accessible()->get_name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Enable", "Help"}));
}

// A row of a field and the buttons to its right is walked left to right,
// forward and back, though the buttons' centres sit a pixel higher than
// the field's (GTK would visit them first).
TEST(FocusOrder, TabFollowsTheRowsPackingOrderNotItsCentres) {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  auto* before = Gtk::manage(new Gtk::Button("Before"));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  auto* field = Gtk::manage(new Gtk::Entry());
  field->set_valign(Gtk::ALIGN_END);
  auto* one = Gtk::manage(new Gtk::Button("One"));
  auto* two = Gtk::manage(new Gtk::Button("Two"));
  for (auto* b : {one, two}) {
    b->set_valign(Gtk::ALIGN_START);
    b->set_size_request(-1, 20);
  }
  row->set_size_request(-1, 50);
  row->pack_start(*field, false, false);
  row->pack_start(*one, false, false);
  row->pack_start(*two, false, false);
  common::focusInPackingOrder(*row);
  auto* after = Gtk::manage(new Gtk::Button("After"));
  column->pack_start(*before, false, false);
  column->pack_start(*row, false, false);
  column->pack_start(*after, false, false);
  BlockWindow w(column, ThemeMode::light, 10, 10);
  w.window().present();
  ASSERT_TRUE(pump_until([&] { return w.window().has_toplevel_focus(); }));
  before->grab_focus();
  const std::vector<Gtk::Widget*> order{field, one, two, after};
  for (auto* next : order) {
    ASSERT_EQ(gtktest::xdotool({"key", "Tab"}), 0);
    ASSERT_TRUE(pump_until([&] { return next->has_focus(); })) << "forward to " << next->get_name();
  }
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    ASSERT_EQ(gtktest::xdotool({"key", "shift+Tab"}), 0);
    ASSERT_TRUE(pump_until([&] { return (*it)->has_focus(); })) << "back to " << (*it)->get_name();
  }
}

// A page whose title stands fixed above its scrolled view (the settings): a
// control the view cuts at its top edge is, for a screen reader, a magnifier
// or a click at its middle, the part the view shows, not the part hidden
// under the title.
TEST(ScrolledViews, AControlCutAtTheViewsEdgeIsWhereItsShownPartIs) {
  common::completeStockAccessibles();
  auto* page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* title = Gtk::manage(new Gtk::Label("Security"));
  title->set_size_request(-1, 60);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_size_request(300, 200);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* above = Gtk::manage(new Gtk::Label("above"));
  above->set_size_request(-1, 300);
  auto* button = Gtk::manage(new Gtk::Button("Set permanent password"));
  button->set_size_request(-1, 40);
  auto* below = Gtk::manage(new Gtk::Label("below"));
  below->set_size_request(-1, 400);
  column->pack_start(*above, false, false);
  column->pack_start(*button, false, false);
  column->pack_start(*below, false, false);
  scroll->add(*column);
  page->pack_start(*title, false, false);
  page->pack_start(*scroll, true, true);
  int clicks = 0;
  button->signal_clicked().connect([&] { ++clicks; });
  BlockWindow w(page, ThemeMode::light, 10, 10);
  w.window().resize(360, 320);
  auto vadj = scroll->get_vadjustment();
  ASSERT_TRUE(pump_until([&] { return vadj->get_upper() > 700 && scroll->get_allocated_height() >= 200; }));
  // 30 of the button's 40 rows scrolled out under the title.
  int button_left = 0, button_top = 0;
  ASSERT_TRUE(button->translate_coordinates(*column, 0, 0, button_left, button_top));
  vadj->set_value(button_top + 30);
  ASSERT_TRUE(pump_until([&] {
    int x = 0, y = 0;
    return button->translate_coordinates(*scroll->get_child(), 0, 0, x, y) && y == -30;
  }));
  gtktest::settle();

  const auto extents = [](Gtk::Widget& widget) {
    GdkRectangle r{};
    atk_component_get_extents(ATK_COMPONENT(widget.get_accessible()->gobj()), &r.x, &r.y, &r.width, &r.height,
                              ATK_XY_SCREEN);
    return r;
  };
  const GdkRectangle view = extents(*scroll->get_child());
  const GdkRectangle shown = extents(*button);
  EXPECT_EQ(shown.y, view.y);
  EXPECT_EQ(shown.height, 10);
  AtkStateSet* states = atk_object_ref_state_set(button->get_accessible()->gobj());
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SHOWING));
  g_object_unref(states);

  // A click at the middle of where it is said to be presses it.
  ASSERT_EQ(gtktest::xdotool({"mousemove", std::to_string(shown.x + shown.width / 2),
                              std::to_string(shown.y + shown.height / 2)}),
            0);
  ASSERT_TRUE(gtktest::click_here());
  EXPECT_TRUE(pump_until([&] { return clicks == 1; }));
}
