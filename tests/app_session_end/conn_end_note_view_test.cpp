// The note dialog in a real window under Xvfb, typed into with xdotool:
// Enter in the note makes a new line and never submits, Escape keeps the
// session and sends nothing, OK sends the note as typed and lets the tab
// close. The API server is a recording stand-in.
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <nlohmann/json.hpp>

#include "../app_views/gtk_fixture.h"
#include "fake_core_api.h"
#include "models/common/scheduler.h"
#include "widgets/conn_end_note_dialog.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace app::models;

Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* f = findNamed(*child, name)) return f;
  return nullptr;
}

struct NoteWindow {
  app::ManualScheduler sched;
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::DrawingArea page;
  std::unique_ptr<app::desktop::OverlayDialogManager> dm;
  // Records the note's PUT and answers it at once.
  struct NotePuts final : app::http::HttpService {
    std::vector<std::string> notes;
    app::Task<app::http::Response> sendRequest(std::string, app::http::HttpMethod, std::optional<app::http::Headers>,
                                               std::optional<std::string> body) override {
      notes.push_back(nlohmann::json::parse(body.value_or("{}")).value("note", ""));
      app::http::Response r;
      r.statusCode = 200;
      return app::Task<app::http::Response>::ready(r);
    }
  };
  std::shared_ptr<app_test::FakeCoreApi> core = std::make_shared<app_test::FakeCoreApi>();
  std::shared_ptr<NotePuts> http = std::make_shared<NotePuts>();
  std::vector<std::string>& notes = http->notes;
  // The values written to "allow-ask-for-note".
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    for (const auto& a : core->callsOf("mainSetLocalOption")) out.push_back(a[0].text() + "=" + a[1].text());
    return out;
  }

  NoteWindow() {
    overlay.add(page);
    window.add(overlay);
    gtktest::show_at(window, 0, 0, 700, 500);
    dm = std::make_unique<app::desktop::OverlayDialogManager>(overlay);
    core->answers.mainGetApiServer = std::string("https://api.example");
    core->answers.mainGetLocalOption = std::string("tok");
    core->answers.mainSetLocalOption = app::Result<void>{};  // (Xlib names a macro Status)
  }
  app::Task<bool> open(std::optional<std::string> type) {
    ConnEndNoteDeps d;
    d.sched = &sched;
    d.auditGuid = "guid-7";
    d.core = core;
    d.http = http;
    auto t = app::desktop::showConnEndNoteDialog(*dm, connEndNoteLayout(type, "Connection Error", "Reset", false), true,
                                                 false, std::move(d));
    gtktest::pump_until([&] {
      auto* note = findNamed(overlay, "conn-end-note");
      return note && note->has_focus();
    });
    // No window manager here: the window is given the X keyboard focus.
    gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()))});
    gtktest::settle();
    return t;
  }
  std::string typed() {
    auto* v = dynamic_cast<Gtk::TextView*>(findNamed(overlay, "conn-end-note"));
    return v ? std::string(v->get_buffer()->get_text()) : "";
  }
};

TEST(ConnEndNoteView, EnterMakesALineEscapeKeepsTheSessionOkSendsTheNote) {
  NoteWindow w;
  auto closing = w.open(std::nullopt);
  // A screen reader says the field by what it holds.
  auto* field = findNamed(w.overlay, "conn-end-note");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(std::string(field->get_accessible()->get_name()), "Note");
  gtktest::xdotool({"type", "--delay", "20", "ab"});
  gtktest::xdotool({"key", "Return"});
  gtktest::xdotool({"type", "--delay", "20", "c"});
  ASSERT_TRUE(gtktest::pump_until([&] { return w.typed() == "ab\nc"; })) << w.typed();
  EXPECT_FALSE(closing.done());  // Enter did not submit
  gtktest::xdotool({"key", "Escape"});
  ASSERT_TRUE(gtktest::pump_until([&] { return closing.done(); }));
  EXPECT_TRUE(*closing.result() && **closing.result());  // the tab stays
  EXPECT_TRUE(w.notes.empty());
  EXPECT_TRUE(w.stored().empty());
  EXPECT_EQ(w.dm->count(), 0u);

  // A failed connection: OK (the button, with the pointer) sends the note.
  auto failed = w.open("error");
  EXPECT_EQ(findNamed(w.overlay, "dialog-button-Cancel"), nullptr);
  gtktest::xdotool({"type", "--delay", "20", "left early"});
  ASSERT_TRUE(gtktest::pump_until([&] { return w.typed() == "left early"; }));
  auto* ok = findNamed(w.overlay, "dialog-button-OK");
  ASSERT_NE(ok, nullptr);
  gtktest::click(*ok, 5, 5);
  ASSERT_TRUE(gtktest::pump_until([&] { return failed.done(); }));
  EXPECT_FALSE(**failed.result());  // the caller closes the tab
  EXPECT_EQ(w.notes, std::vector<std::string>{"left early"});
  EXPECT_EQ(w.stored(), std::vector<std::string>{"allow-ask-for-note=Y"});
}

}  // namespace
