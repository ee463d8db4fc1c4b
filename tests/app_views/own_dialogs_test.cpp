// The modal dialogs that the shortcuts page and the install page lay over
// their own overlay, in real windows under Xvfb: a dialog still open when its
// window closes, or when its page is taken out of a window that lives on (a
// language change rebuilds the window's content), is freed with the page and
// answers nothing, also to a key pressed afterwards. And the install page
// leaves out "Run without install" when the core answers that it is shown
// elsewhere, and keeps its buttons in its window under a long note.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "widgets/keyboard_shortcuts.h"
#include "pages/install_page.h"
#include "widgets/install_directory_confirmation.h"
#include "fake_core_api.h"
#include "gtk_fixture.h"
#include "test_support.h"

namespace {

using namespace app::desktop;
using gtktest::pump_until;

std::string same(const std::string& s) { return s; }

// The first widget named `name` under `root`.
Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  auto* c = dynamic_cast<Gtk::Container*>(&root);
  if (!c) return nullptr;
  Gtk::Widget* found = nullptr;
  c->forall([&](Gtk::Widget& w) {
    if (!found) found = findNamed(w, name);
  });
  return found;
}

// A key press as the window gets it from the X server.
void pressKey(Gtk::Window& w, guint keyval, guint16 keycode, guint state = 0) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.keyval = keyval;
  e->key.hardware_keycode = keycode;
  e->key.state = state;
  gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(w.gobj()), e);
  gdk_event_free(e);
}

struct Opener {
  const char* what;
  const char* dialogName;
  // Opens the dialog over `over`; `answered` is set when it answers. Its
  // answer callback holds `held`, which goes when the dialog is freed.
  std::function<void(Gtk::Overlay& over, bool& answered, std::shared_ptr<int> held)> open;
};

const std::vector<Opener>& openers(const std::filesystem::path& fullFolder) {
  static std::vector<Opener> list;
  list = {
      {"recording", "shortcut-recording-dialog",
       [](Gtk::Overlay& over, bool& answered, std::shared_ptr<int> held) {
         RecordingDialogArgs a;
         a.actionId = "toggle_chat";
         a.actionLabel = "Text chat";
         a.labelFor = same;
         a.translate = same;
         showRecordingDialog(over, std::move(a), [&answered, held](auto) { answered = true; });
       }},
      {"reset", "shortcut-reset-dialog",
       [](Gtk::Overlay& over, bool& answered, std::shared_ptr<int> held) {
         showShortcutResetConfirm(over, same, [&answered, held](bool) { answered = true; });
       }},
      {"install folder", "install-directory-warning-dialog",
       [fullFolder](Gtk::Overlay& over, bool& answered, std::shared_ptr<int> held) {
         confirmInstallDirectory(over, fullFolder.string(), false, "", same,
                                 [&answered, held](bool) { answered = true; });
       }},
  };
  return list;
}

TEST(OwnModalDialog, IsFreedWithItsPageAndAnswersNothingAfterIt) {
  testsupport::TempDir dir("nv-own-dialogs");
  std::ofstream(dir / "left-over") << "x";
  for (const bool windowCloses : {true, false}) {
    for (const auto& o : openers(dir.path())) {
      SCOPED_TRACE(std::string(o.what) + (windowCloses ? ", window closed" : ", page taken out"));
      auto window = std::make_unique<Gtk::Window>();
      auto* page = Gtk::make_managed<Gtk::Overlay>();
      page->add(*Gtk::make_managed<Gtk::Label>("page"));
      window->add(*page);
      gtktest::show_at(*window, 0, 0, 640, 480);
      bool answered = false;
      auto held = std::make_shared<int>(0);
      const std::weak_ptr<int> kept = held;
      o.open(*page, answered, held);
      held.reset();
      ASSERT_NE(findNamed(*page, o.dialogName), nullptr);
      ASSERT_FALSE(kept.expired());
      if (windowCloses) {
        window.reset();
      } else {
        // As a rebuild of the window's content does.
        window->remove();
        delete page;
        gtktest::settle();
        // Escape, with which the recording dialog would answer and close.
        pressKey(*window, GDK_KEY_Escape, 9);
      }
      EXPECT_TRUE(pump_until([&] { return kept.expired(); }, std::chrono::milliseconds(3000)));
      EXPECT_FALSE(answered);
    }
  }
}

// Closed through its own button, a dialog answers once and is freed too.
TEST(OwnModalDialog, IsFreedAfterItAnswers) {
  Gtk::Window window;
  Gtk::Overlay page;
  page.add(*Gtk::make_managed<Gtk::Label>("page"));
  window.add(page);
  gtktest::show_at(window, 0, 0, 640, 480);
  int answers = 0;
  bool yes = false;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> kept = held;
  showShortcutResetConfirm(page, same, [&, held](bool v) {
    ++answers;
    yes = v;
  });
  held.reset();
  Gtk::Widget* dialog = findNamed(page, "shortcut-reset-dialog");
  ASSERT_NE(dialog, nullptr);
  Gtk::Widget* button = findNamed(*dialog, "dialog-button-Reset to defaults");
  ASSERT_NE(button, nullptr);
  // Twice: the second click, where the button was, finds the page, not the
  // dialog.
  const auto at = gtktest::click(*button);
  ASSERT_TRUE(at);
  ASSERT_TRUE(pump_until([&] { return answers > 0; }));
  gtktest::xdotool({"mousemove", std::to_string(at->x), std::to_string(at->y)});
  gtktest::click_here();
  EXPECT_TRUE(pump_until([&] { return kept.expired(); }, std::chrono::milliseconds(3000)));
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(yes);
}

// Tab and Return with Shift are combinations like any other: recorded, not
// moving the focus or saving; Return alone then saves what was recorded.
TEST(OwnModalDialog, TheRecordingDialogRecordsShiftWithTabAndReturn) {
  Gtk::Window window;
  Gtk::Overlay page;
  page.add(*Gtk::make_managed<Gtk::Label>("page"));
  window.add(page);
  gtktest::show_at(window, 0, 0, 640, 480);
  std::optional<app::models::RecordingResult> result;
  bool answered = false;
  RecordingDialogArgs a;
  a.actionId = "toggle_chat";
  a.actionLabel = "Text chat";
  a.labelFor = same;
  a.translate = same;
  showRecordingDialog(page, std::move(a), [&](std::optional<app::models::RecordingResult> r) {
    answered = true;
    result = std::move(r);
  });
  ASSERT_NE(findNamed(page, "shortcut-recording-dialog"), nullptr);
  gtktest::settle();
  pressKey(window, GDK_KEY_ISO_Left_Tab, 23, GDK_SHIFT_MASK);
  gtktest::settle();
  pressKey(window, GDK_KEY_Return, 36, GDK_SHIFT_MASK);
  gtktest::settle();
  EXPECT_FALSE(answered) << "Shift+Return is recorded, not a save";
  pressKey(window, GDK_KEY_Return, 36);
  ASSERT_TRUE(pump_until([&] { return answered; }));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->binding.dump(), R"({"action":"toggle_chat","mods":["shift"],"key":"enter"})");
}

// "Run without install" is left out entirely when the core answers true.
TEST(InstallPageView, RunWithoutInstallFollowsTheCore) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere);
    app_test::FakeCoreApi core;
    core.answers.installShowRunWithoutInstall = elsewhere;
    core.answers.installInstallOptions = std::string("{}");
    Gtk::Window window;
    auto* page = Gtk::make_managed<InstallPage>(core, same, [] {});
    window.add(*page);
    gtktest::show_at(window, 0, 0, 800, 600);
    EXPECT_NE(findNamed(*page, "Accept and Install"), nullptr);
    Gtk::Widget* run = findNamed(*page, "Run without install");
    EXPECT_EQ(run != nullptr, !elsewhere);
    EXPECT_EQ(core.callsOf("installShowRunWithoutInstall").size(), 1u);
  }
}

// The printer check at the start: the option follows the core's answer; an
// answer the page does not know, or none within the time-out, leaves it
// off; the page is locked only while it waits. The core's own check answers
// at once on this platform, so a core that never answers stands in for one
// that hangs.
TEST(InstallPageView, ThePrinterCheckEndsWithTheAnswerOrTheTimeOut) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // none: never answers
    bool on;
  };
  const Case cases[] = {{"installed", "true", true}, {"unknown answer", "maybe", false}, {"no answer", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct PrinterCore : app_test::FakeCoreApi {
      std::optional<std::string> answer;
      app::Task<std::string> mainGetCommon(const std::string&) override {
        if (answer) return app::Task<std::string>::ready(*answer);
        return app::Task<std::string>(std::make_shared<app::Task<std::string>::State>());
      }
    } core;
    core.answer = c.answer;
    core.answers.installShowRunWithoutInstall = false;
    core.answers.installInstallOptions = std::string(R"({"PRINTER":"1"})");
    Gtk::Window window;
    auto* page = Gtk::make_managed<InstallPage>(core, same, [] {});
    window.add(*page);
    gtktest::show_at(window, 0, 0, 800, 600);
    auto* accept = findNamed(*page, "Accept and Install");
    auto* printer = dynamic_cast<Gtk::CheckButton*>(findNamed(*page, "install-printer"));
    ASSERT_NE(accept, nullptr);
    ASSERT_NE(printer, nullptr);
    if (!c.answer) {
      EXPECT_FALSE(accept->get_sensitive());
      EXPECT_FALSE(printer->get_sensitive());
    }
    ASSERT_TRUE(pump_until([&] { return accept->get_sensitive(); }, std::chrono::milliseconds(30000)));
    EXPECT_TRUE(printer->get_sensitive());
    EXPECT_EQ(printer->get_active(), c.on);
  }
}

// A failure whose reason runs to many lines: the note scrolls within a
// few lines over the buttons, which stay inside the 800 x 600 window, and
// leaves the form its room.
TEST(InstallPageView, ALongReasonKeepsTheButtonsInTheWindow) {
  app_test::FakeCoreApi core;
  core.answers.installShowRunWithoutInstall = false;
  core.answers.installInstallOptions = std::string("{}");
  std::string reason = "the command run as root failed:";
  for (int i = 0; i < 40; ++i) reason += "\nline " + std::to_string(i) + " of what the command said";
  core.answers.installInstallMe = app::Result<void>(app::Err(reason));
  Gtk::Window window;
  auto* page = Gtk::make_managed<InstallPage>(core, same, [] {});
  window.add(*page);
  gtktest::show_at(window, 0, 0, 800, 600);
  // A folder that is not there asks nothing before installing.
  testsupport::TempDir dir("nv-install-view");
  page->setPath((dir.path() / "NorValis").string());
  auto* accept = dynamic_cast<Gtk::Button*>(findNamed(*page, "Accept and Install"));
  auto* note = findNamed(*page, "install-note");
  ASSERT_NE(accept, nullptr);
  ASSERT_NE(note, nullptr);
  ASSERT_TRUE(pump_until([&] { return accept->get_sensitive(); }, std::chrono::milliseconds(30000)));
  accept->clicked();
  ASSERT_TRUE(pump_until([&] { return note->is_visible() && note->get_allocated_height() > 200; },
                         std::chrono::milliseconds(30000)));
  EXPECT_EQ(core.callsOf("installInstallMe").size(), 1u);
  // The form above keeps the most of the window.
  Gtk::Widget* form = findNamed(*page, "install-form");
  ASSERT_NE(form, nullptr);
  EXPECT_GE(form->get_allocated_height(), 300);
  for (const char* name : {"Accept and Install", "Cancel", "Run without install", "Change Path"}) {
    Gtk::Widget* b = findNamed(*page, name);
    ASSERT_NE(b, nullptr) << name;
    int x = 0, y = 0;
    ASSERT_TRUE(b->translate_coordinates(window, 0, 0, x, y)) << name;
    EXPECT_GE(y, 0) << name;
    EXPECT_LE(y + b->get_allocated_height(), 600) << name;
    EXPECT_LE(x + b->get_allocated_width(), 800) << name;
  }
}

}  // namespace
