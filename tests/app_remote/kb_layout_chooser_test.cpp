// The local keyboard's layout type chooser in a real window under Xvfb, over
// a fake of the core that keeps the stored type: asked only for a Mac peer
// while no type is stored; a pick is stored, marked as the core kept it, and
// the dialog stays open until Close.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>
#include <string>

#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "models/common/shared_state.h"
#include "widgets/dialog.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "fake_core_api.h"
#include "models/model.h"
#include "models/toolbar_menus.h"

namespace app::desktop {
namespace {

using gtktest::click;
using gtktest::pump_until;

// The core's local configuration: what it stores it answers back, unless a
// store is refused.
class KbCore : public app_test::FakeCoreApi {
 public:
  std::string stored;
  bool keeps = true;
  Result<std::string> getLocalKbLayoutType() override {
    calls.push_back({"getLocalKbLayoutType", {}});
    return stored;
  }
  Task<void> setLocalKbLayoutType(const std::string& v) override {
    calls.push_back({"setLocalKbLayoutType", {v}});
    if (keeps) stored = v;
    return Task<void>::ready({});
  }
};

Gtk::RadioButton* radioSaid(Gtk::Widget& root, const std::string& name) {
  if (auto* r = dynamic_cast<Gtk::RadioButton*>(&root); r && std::string(r->get_accessible()->get_name()) == name) {
    return r;
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : c->get_children()) {
      if (auto* f = radioSaid(*child, name)) return f;
    }
  }
  return nullptr;
}

class KBLayoutChooser : public ::testing::Test {
 protected:
  KBLayoutChooser() {
    models::SessionEnv e;
    e.core = &core;
    e.sched = &sched;
    e.states = &states;
    ffi = models::FFI::create(e, std::string("sid"));
    win.add(over);
    gtktest::show_at(win, 0, 0, 900, 700);
    models::KBLayoutType().set("");
  }
  ToolbarDialogEnv env() {
    ToolbarDialogEnv d;
    d.dialogs = &dm;
    d.sched = &sched;
    d.ffi = ffi;
    return d;
  }
  std::size_t stores() const { return core.callsOf("setLocalKbLayoutType").size(); }

  KbCore core;
  GlibScheduler sched;
  SharedStates states;
  std::shared_ptr<models::FFI> ffi;
  Gtk::Window win;
  Gtk::Overlay over;
  OverlayDialogManager dm{over};
  const std::string tag = "sid-kb-layout-type";
};

TEST_F(KBLayoutChooser, AskedOnlyForAMacPeerWhileNoTypeIsStored) {
  struct Case {
    std::string platform, stored;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"Windows", "", false}, {"Linux", "", false},  {"Android", "", false},      {"Mac OS", "", true},
      {"Mac OS", "ansi", true}, {"Mac OS", "ISO", false}, {"Mac OS", "Not ISO", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " with '" + c.stored + "'");
    core.calls.clear();
    core.stored = c.stored;
    showKBLayoutTypeChooserIfNeeded(env(), c.platform);
    EXPECT_EQ(dm.existing(tag), c.asked);
    // Only a Mac peer makes the core's stored type worth reading.
    EXPECT_EQ(core.callsOf("getLocalKbLayoutType").size(), c.platform == "Mac OS" ? 1u : 0u);
    if (c.platform == "Mac OS") {
      EXPECT_EQ(models::KBLayoutType().get(), c.stored);
    }
    if (c.asked) {
      ASSERT_NE(dm.card(tag), nullptr);
      EXPECT_NE(gtktest::find_said(*dm.card(tag), "Select local keyboard type (Linux)"), nullptr);
    }
    dm.dismissAll();
  }
}

TEST_F(KBLayoutChooser, APickIsStoredAndMarkedAndTheDialogStaysOpenUntilClose) {
  core.stored = "";
  showKBLayoutTypeChooserIfNeeded(env(), "Mac OS");
  ASSERT_TRUE(dm.existing(tag));
  Gtk::Widget* card = dm.card(tag);
  ASSERT_NE(card, nullptr);
  Gtk::RadioButton* iso = radioSaid(*card, "ISO");
  Gtk::RadioButton* notIso = radioSaid(*card, "Not ISO");
  ASSERT_TRUE(iso && notIso);
  ASSERT_TRUE(pump_until([&] { return iso->get_allocated_width() > 1 && iso->get_mapped(); }));
  EXPECT_FALSE(iso->get_active());
  EXPECT_FALSE(notIso->get_active());

  // The radio: stored, marked, still open.
  click(*iso);
  ASSERT_TRUE(pump_until([&] { return core.stored == "ISO"; }));
  EXPECT_TRUE(iso->get_active());
  EXPECT_EQ(models::KBLayoutType().get(), "ISO");
  EXPECT_TRUE(dm.existing(tag));

  // The row of the other choice, then that row again: stored again, the
  // mark stays.
  Gtk::Widget* notIsoRow = gtktest::find_said(*card, "Not ISO");
  ASSERT_NE(notIsoRow, nullptr);
  click(*notIsoRow);
  ASSERT_TRUE(pump_until([&] { return core.stored == "Not ISO"; }));
  EXPECT_TRUE(notIso->get_active());
  EXPECT_FALSE(iso->get_active());
  click(*notIsoRow);
  ASSERT_TRUE(pump_until([&] { return stores() == 3; }));
  EXPECT_TRUE(notIso->get_active());

  // A store that does not take: the mark goes back to what the core kept.
  core.keeps = false;
  click(*iso);
  ASSERT_TRUE(pump_until([&] { return stores() == 4 && notIso->get_active(); }));
  EXPECT_EQ(models::KBLayoutType().get(), "Not ISO");
  EXPECT_TRUE(dm.existing(tag));

  Gtk::Widget* close = gtktest::find_said(*card, "Close");
  ASSERT_NE(close, nullptr);
  click(*close);
  EXPECT_TRUE(pump_until([&] { return !dm.existing(tag); }));
}

}  // namespace
}  // namespace app::desktop
