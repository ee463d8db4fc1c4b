// The window roots under Xvfb: the canvas colour of each theme on screen,
// switching at run time, following the desktop's brightness, the theme
// choice stored and told through the core, rebuilding, and text that the
// desktop's text scale never enlarges.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <memory>

#include "models/common/theme.h"
#include "models/common/theme_style.h"
#include "windows/app_root.h"
#include "widgets/vq/vq_components.h"
#include "fake_core_api.h"
#include "gtk_fixture.h"

using namespace app;
using app::theme::ThemeMode;
using gtktest::pump_until;
using gtktest::screen_pixel;

namespace {

constexpr uint32_t kLightCanvas = 0xF6F3F1;
constexpr uint32_t kDarkCanvas = 0x131315;

// A window as the runner makes it: a toplevel that paints nothing itself,
// and the view the app fills.
struct TestWindow {
  Gtk::Window window;
  Gtk::EventBox view;
  TestWindow() {
    window.set_app_paintable(true);
    view.set_visible_window(false);
    window.add(view);
  }
  void show(int x = 0, int y = 0) { gtktest::show_at(window, x, y, 320, 240); }
  uint32_t pixel(int x, int y) {
    int ox = 0, oy = 0;
    window.get_window()->get_origin(ox, oy);
    return screen_pixel(ox + x, oy + y);
  }
};

Gtk::Widget* empty_home() { return Gtk::manage(new Gtk::Box()); }

// The main window's core: the stored theme preference as a local option
// "theme" text, and the build's custom-client flag.
std::shared_ptr<app_test::FakeCoreApi> themeCore(const std::string& stored, bool custom = false) {
  auto core = std::make_shared<app_test::FakeCoreApi>();
  core->answers.mainGetLocalOption = stored;
  core->answers.isCustomClient = custom;
  core->answers.mainSetLocalOption = app::Result<void>();
  core->answers.mainChangeTheme = app::Result<void>();
  return core;
}

// The theme changes the core was told, in order.
std::vector<std::string> toldThemes(const app_test::FakeCoreApi& core) {
  std::vector<std::string> told;
  for (const auto& args : core.callsOf("mainChangeTheme")) told.push_back(args.at(0).text());
  return told;
}

struct PlatformReset {
  ~PlatformReset() { desktop::WindowTheme::setPlatformDark(false); }
};

}  // namespace

TEST(ThemeCss, GtkParsesEveryRuleOfBothThemes) {
  theme::MyTheme t;
  for (const auto* data : {&t.lightTheme(), &t.darkTheme()}) {
    auto provider = Gtk::CssProvider::create();
    std::vector<std::string> errors;
    provider->signal_parsing_error().connect(
        [&errors](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& e) {
          errors.push_back(std::to_string(section->get_start_line() + 1) + ": " + e.what());
        });
    try {
      provider->load_from_data(theme::gtkCss(*data, theme::themeClass(data->brightness)));
    } catch (const Glib::Error& e) {
      errors.push_back(e.what());
    }
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST(AppRoot, ShowsTheCanvasColourOfItsTheme) {
  struct Case {
    ThemeMode mode;
    uint32_t canvas;
    const char* cls;
  };
  for (auto c : {Case{ThemeMode::light, kLightCanvas, "vq-light"}, Case{ThemeMode::dark, kDarkCanvas, "vq-dark"}}) {
    TestWindow w;
    desktop::App root(w.window, w.view, "NorValis", empty_home,
                      themeCore(c.mode == ThemeMode::dark ? "dark" : "light"));
    w.show();
    EXPECT_EQ(w.pixel(10, 10), c.canvas) << c.cls;
    EXPECT_EQ(w.pixel(300, 220), c.canvas) << c.cls;
    EXPECT_TRUE(w.window.get_style_context()->has_class(c.cls));
    EXPECT_EQ(root.theme().theme().brightness,
              c.mode == ThemeMode::dark ? theme::Brightness::dark : theme::Brightness::light);
  }
}

TEST(AppRoot, SwitchingThemeAtRunTimeRepaintsWindowAndBlocks) {
  TestWindow w;
  desktop::VqCard* card = nullptr;
  auto root = desktop::runApp(w.window, w.view, "", [&card] {
    auto* box = Gtk::manage(new Gtk::Box());
    card = Gtk::manage(new desktop::VqCard(Gtk::manage(new Gtk::Label("card")), 20));
    card->set_margin_start(100);
    card->set_margin_top(100);
    card->set_valign(Gtk::ALIGN_START);
    card->set_halign(Gtk::ALIGN_START);
    box->pack_start(*card, false, false);
    return box;
  }, ThemeMode::light);
  w.show();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(w.pixel(10, 10), kLightCanvas);
  EXPECT_EQ(w.pixel(104, 104), 0xFFFFFFu);  // the card's surface

  root->changeThemeMode(ThemeMode::dark);
  gtktest::wait_redraw(w.window);
  EXPECT_EQ(w.pixel(10, 10), kDarkCanvas);
  EXPECT_EQ(w.pixel(104, 104), 0x19191Cu);
  EXPECT_EQ(card->decoration().fill, theme::VqPalette::dark().surface);

  root->changeThemeMode(ThemeMode::light);
  gtktest::wait_redraw(w.window);
  EXPECT_EQ(w.pixel(10, 10), kLightCanvas);
}

TEST(AppRoot, MainWindowFollowsTheDesktopOnlyUnderTheSystemPreference) {
  PlatformReset reset;
  desktop::WindowTheme::setPlatformDark(false);
  auto core = themeCore("");
  TestWindow w;
  desktop::App root(w.window, w.view, "NorValis", empty_home, core);
  w.show();
  EXPECT_EQ(w.pixel(10, 10), kLightCanvas);

  desktop::WindowTheme::setPlatformDark(true);
  ASSERT_TRUE(pump_until([&] { return !toldThemes(*core).empty(); }));
  EXPECT_EQ(toldThemes(*core), std::vector<std::string>{"dark"});
  gtktest::wait_redraw(w.window);
  EXPECT_EQ(w.pixel(10, 10), kDarkCanvas);

  desktop::WindowTheme::setPlatformDark(false);
  ASSERT_TRUE(pump_until([&] { return toldThemes(*core).size() == 2; }));
  EXPECT_EQ(toldThemes(*core).back(), "light");

  // A stored light preference: a dark desktop changes nothing.
  core->answers.mainGetLocalOption = std::string("light");
  root.changeThemeMode(ThemeMode::light);
  desktop::WindowTheme::setPlatformDark(true);
  gtktest::settle();
  gtktest::wait_redraw(w.window);
  EXPECT_EQ(toldThemes(*core).size(), 2u);
  EXPECT_EQ(w.pixel(10, 10), kLightCanvas);

  // A core that cannot answer leaves the desktop's mode.
  core->answers.mainGetLocalOption.reset();
  desktop::WindowTheme::setPlatformDark(false);
  ASSERT_TRUE(pump_until([&] { return toldThemes(*core).size() == 3; }));
  EXPECT_EQ(toldThemes(*core).back(), "light");
}

TEST(AppRoot, ChangeDarkModeStoresTheChoiceAndTellsTheOtherWindows) {
  struct Case {
    ThemeMode mode;
    bool custom;
    const char* option;
    const char* told;
  };
  for (auto c : {Case{ThemeMode::dark, false, "dark", "dark"}, Case{ThemeMode::light, true, "light", "light"},
                 Case{ThemeMode::system, false, "", "system"}, Case{ThemeMode::system, true, "system", "system"}}) {
    TestWindow w;
    // The build says whether it is a custom client: the window asks its core.
    auto core = themeCore("light", c.custom);
    desktop::App root(w.window, w.view, "NorValis", empty_home, core);
    root.changeDarkMode(c.mode);
    EXPECT_EQ(root.theme().mode(), c.mode);
    EXPECT_EQ(core->callsOf("mainSetLocalOption"), (std::vector<app_test::FakeCoreApi::Args>{{"theme", c.option}}));
    EXPECT_EQ(toldThemes(*core), std::vector<std::string>{c.told});
  }
}

TEST(AppRoot, PopupsTakeTheirWindowsThemeAndMayGoFirst) {
  TestWindow w;
  auto root = desktop::runApp(w.window, w.view, "", empty_home, ThemeMode::light);
  auto popup = std::make_unique<Gtk::Window>(Gtk::WINDOW_POPUP);
  auto* card = Gtk::manage(new desktop::VqCard(nullptr));
  popup->add(*card);
  root->theme().adoptPopup(*popup);
  EXPECT_TRUE(popup->get_style_context()->has_class("vq-light"));
  EXPECT_EQ(desktop::paletteOf(*card), theme::VqPalette::light());
  root->changeThemeMode(ThemeMode::dark);
  EXPECT_TRUE(popup->get_style_context()->has_class("vq-dark"));
  EXPECT_FALSE(popup->get_style_context()->has_class("vq-light"));
  EXPECT_EQ(card->decoration().fill, theme::VqPalette::dark().surface);
  popup.reset();
  root->changeThemeMode(ThemeMode::light);  // the gone popup is not touched
  EXPECT_TRUE(w.window.get_style_context()->has_class("vq-light"));
}

TEST(AppRoot, ReloadRebuildsTheWholeContent) {
  TestWindow w;
  int built = 0;
  auto root = desktop::runApp(w.window, w.view, "cm", [&built] {
    ++built;
    return Gtk::manage(new Gtk::Label("content " + std::to_string(built)));
  }, ThemeMode::dark);
  EXPECT_EQ(root->title(), "cm");
  w.show();
  auto* first = root->home();
  ASSERT_NE(first, nullptr);
  bool firstGone = false;
  g_object_weak_ref(G_OBJECT(first->gobj()), [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; },
                    &firstGone);
  root->reload();
  EXPECT_EQ(built, 2);
  EXPECT_TRUE(firstGone);
  auto* second = dynamic_cast<Gtk::Label*>(root->home());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->get_text(), "content 2");
  EXPECT_TRUE(second->get_visible());

  // A builder that gives nothing leaves an empty window, not a crash.
  auto empty = desktop::runApp(w.window, w.view, "", [] { return nullptr; }, ThemeMode::light);
  EXPECT_EQ(empty->home(), nullptr);
}

TEST(AppRoot, LeavesTheWindowWhenItEnds) {
  TestWindow w;
  {
    auto root = desktop::runApp(w.window, w.view, "", empty_home, ThemeMode::dark);
    EXPECT_EQ(desktop::WindowTheme::of(w.view), &root->theme());
  }
  EXPECT_EQ(w.view.get_child(), nullptr);
  EXPECT_EQ(desktop::WindowTheme::of(w.view), nullptr);
  EXPECT_EQ(&desktop::paletteOf(w.view), &theme::VqPalette::light());
}

namespace {

// The pixel height of a text at 96 dpi, the text scale of 1: in a style, or
// (without attributes) in a font description.
int reference_height(const std::string& text, const theme::TextStyle* style, const std::string& font = {}) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* ctx = pango_font_map_create_context(map);
  pango_cairo_context_set_resolution(ctx, 96);
  PangoLayout* layout = pango_layout_new(ctx);
  pango_layout_set_text(layout, text.c_str(), -1);
  if (style) {
    auto attrs = theme::pangoAttributes(*style);
    pango_layout_set_attributes(layout, attrs.get());
  } else {
    PangoFontDescription* desc = pango_font_description_from_string(font.c_str());
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  g_object_unref(ctx);
  return h;
}

}  // namespace

// Runs twice: as it is, and with GDK_DPI_SCALE=1.5 (its own ctest entry).
TEST(TextScale, StaysOneWhateverTheDesktopAsks) {
  const char* scale = std::getenv("GDK_DPI_SCALE");
  double resolution = gdk_screen_get_resolution(gdk_screen_get_default());
  if (scale && std::string(scale) == "1.5") {
    EXPECT_NEAR(resolution, 144, 1) << "the desktop's text scale did not reach GTK";
  }
  TestWindow w;
  desktop::VqLabel* vq = nullptr;
  Gtk::Label* plain = nullptr;
  auto root = desktop::runApp(w.window, w.view, "", [&] {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    vq = Gtk::manage(new desktop::VqLabel("Hg", theme::VqType::title));
    plain = Gtk::manage(new Gtk::Label("Hg"));
    box->pack_start(*vq, false, false);
    box->pack_start(*plain, false, false);
    return box;
  }, ThemeMode::light);
  w.show();
  int min = 0, vqHeight = 0, plainHeight = 0;
  vq->get_preferred_height(min, vqHeight);
  plain->get_preferred_height(min, plainHeight);
  EXPECT_EQ(vqHeight, reference_height("Hg", &theme::VqType::title)) << "resolution " << resolution;
  EXPECT_EQ(vqHeight, 23);  // 18 px x 1.25, rounded by Pango
  // A stock label takes the window's body font, in pixels.
  EXPECT_EQ(plainHeight, reference_height("Hg", nullptr, theme::VqType::body.familyList() + " 14px"))
      << "resolution " << resolution;
}

namespace {

// A text in the user's language lays the windows out in its direction: an
// Arabic or Hebrew one mirrors them (a window already shown follows at
// once), a pointing glyph points the other way, and a Latin or Japanese text
// (or an untranslated key) lays them out left to right again.
TEST(TextDirection, FollowsTheLanguageOfTheTextAndMirrorsPointingIcons) {
  TestWindow w;
  desktop::VqIcon* back = nullptr;
  desktop::VqIcon* info = nullptr;
  Gtk::Box* row = nullptr;
  Gtk::Label* first = nullptr;
  auto root = desktop::runApp(w.window, w.view, "", [&] {
    row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    first = Gtk::manage(new Gtk::Label("first"));
    back = Gtk::manage(new desktop::VqIcon("arrow_back", 18));
    info = Gtk::manage(new desktop::VqIcon("info_outline", 18));
    row->pack_start(*first, false, false);
    row->pack_start(*back, false, false);
    row->pack_start(*info, false, false);
    return row;
  }, ThemeMode::light);
  w.show();
  pump_until([&] { return first->get_allocated_width() > 1; });

  struct Case {
    const char* text;
    bool rtl;
  };
  for (const Case c : {Case{"يمكن الوصول إلى سطح المكتب", true}, Case{"Ihr Desktop", false},
                       Case{"עם המזהה והסיסמה", true}, Case{"あなたのデスクトップ", false}, Case{"desk_tip", false}}) {
    SCOPED_TRACE(c.text);
    desktop::followTextDirection(c.text);
    EXPECT_EQ(Gtk::Widget::get_default_direction(), c.rtl ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
    EXPECT_EQ(back->get_text(), c.rtl ? "arrow_forward" : "arrow_back");
    EXPECT_EQ(info->get_text(), "info_outline") << "an icon that points nowhere is never mirrored";
    // The first child stands at the end the line starts from.
    EXPECT_TRUE(pump_until([&] {
      const int x = first->get_allocation().get_x() - row->get_allocation().get_x();
      return c.rtl ? x + first->get_allocated_width() == row->get_allocated_width() : x == 0;
    })) << "the row is not laid out " << (c.rtl ? "right to left" : "left to right");
  }
  EXPECT_EQ(desktop::mirroredIconName("chevron_right"), "chevron_left");
  EXPECT_EQ(desktop::mirroredIconName("content_copy"), "content_copy");
}

// A value put into a sentence is set apart in its own left-to-right run in
// a right-to-left window alone (by default the window's direction, as the
// language sets it): English texts stay as they were.
TEST(TextDirection, AValueInASentenceIsIsolatedOnlyRightToLeft) {
  const std::string lri = "\u2066", pdi = "\u2069";
  struct Case {
    Gtk::TextDirection direction;
    const char* value;
    std::string shown;
  };
  for (const Case& c : {Case{Gtk::TEXT_DIR_LTR, "123 456 789", "123 456 789"},
                        Case{Gtk::TEXT_DIR_NONE, "1.50 MB", "1.50 MB"},
                        Case{Gtk::TEXT_DIR_RTL, "1.50 MB", lri + "1.50 MB" + pdi},
                        Case{Gtk::TEXT_DIR_RTL, "123 456 789", lri + "123 456 789" + pdi},
                        Case{Gtk::TEXT_DIR_RTL, "", ""}}) {
    SCOPED_TRACE(std::string(c.value) + " " + std::to_string(int(c.direction)));
    EXPECT_EQ(desktop::ltrIsolate(c.value, c.direction), c.shown);
  }
  desktop::followTextDirection("يمكن الوصول إلى سطح المكتب");
  EXPECT_EQ(desktop::ltrIsolate("12.00 KB/s"), lri + "12.00 KB/s" + pdi);
  desktop::followTextDirection("Ihr Desktop");
  EXPECT_EQ(desktop::ltrIsolate("12.00 KB/s"), "12.00 KB/s");
}

}  // namespace
