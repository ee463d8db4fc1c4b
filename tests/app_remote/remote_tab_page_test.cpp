// The remote-desktop window's state: one tab per peer, the window calls of
// other windows, and the texts of a tab's tooltip. The window runs without a
// core library here (its calls fail and are logged); the session window with
// the real core is the end-to-end test's.
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/window.h>

#include "../app_views/app_window_fixture.h"
#include "../app_views/gtk_fixture.h"
#include "../app_windows/fakes.h"

#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "pages/remote_tab_page.h"
#include "host/method_channel.h"
#include "host/services.h"
#include "models/platform_model.h"
#include "models/toolbar_menus.h"
#include "widgets/dialog.h"
#include "widgets/remote_toolbar_parts.h"
#include "models/toolbar_state.h"
#include "models/state_model.h"
#include "models/multi_window_manager.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace app::desktop {
namespace {

class RemoteTabPage : public ::testing::Test {
 protected:
  models::PlatformFFI ffi;
  models::StateGlobal state;
  std::shared_ptr<GlibScheduler> sched = std::make_shared<GlibScheduler>();
  RemoteTabPageState window{7, ffi, state, sched};

  std::optional<std::string> call(const std::string& method, const std::string& arg = "") {
    std::optional<std::string> answer;
    window.handleWindowCall(method, arg, [&](Result<std::optional<std::string>> r) {
      ASSERT_TRUE(r) << r.error();
      answer = *r;
    });
    return answer;
  }

  // Shows the page in a window of its own (of the given default size, if
  // any) and lets it lay out; the window gives the page back at the end.
  void show(RemotePage& p, int width = -1, int height = -1) {
    shown.emplace();
    shown->set_default_size(width, height);
    shown->add(p);
    shown->show_all();
    gtktest::settle();
  }

  // Tells the page's view that the pointer came in, as the desktop does, and
  // gives the view's window.
  static GdkWindow* enterView(RemotePage& p) {
    GdkWindow* view = p.image().get_window()->gobj();
    GdkEvent* e = gdk_event_new(GDK_ENTER_NOTIFY);
    e->crossing.window = static_cast<GdkWindow*>(g_object_ref(view));
    e->crossing.detail = GDK_NOTIFY_ANCESTOR;
    p.image().event(e);
    gdk_event_free(e);
    return view;
  }

  void TearDown() override {
    if (shown) shown->remove();
  }

  std::optional<Gtk::Window> shown;
};

// A second request for a peer already open selects its tab and builds
// nothing: the running session's shared states are left as they are.
TEST_F(RemoteTabPage, PeerAlreadyOpenKeepsItsTabAndState) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  RemotePage* first = window.page("111");
  ASSERT_NE(first, nullptr);
  shared_state::FingerprintState.find(window.states(), "111").set("ab:cd");
  shared_state::KeyboardEnabledState.find(window.states(), "111").set(false);
  window.connTypes().find("111").setSecure(true);

  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}, {"password", "x"}}));
  EXPECT_EQ(window.controller().length(), 2);
  EXPECT_EQ(window.page("111"), first);
  EXPECT_EQ(window.controller().state().selected, 0);
  EXPECT_EQ(shared_state::FingerprintState.find(window.states(), "111").get(), "ab:cd");
  EXPECT_FALSE(shared_state::KeyboardEnabledState.find(window.states(), "111").get());
  EXPECT_EQ(window.connTypes().find("111").secure.get(), "secure");
}

// The first frame of a Mac peer's session asks for the local keyboard's
// layout type (none is stored: the core cannot be read here); another
// peer's does not.
TEST_F(RemoteTabPage, FirstFrameOfAMacPeerAsksForTheKeyboardLayoutType) {
  Gtk::Window win;
  Gtk::Overlay over;
  win.add(over);
  OverlayDialogManager dm(over);
  window.setDialogs(&dm);
  models::KBLayoutType().set("");
  for (const std::string platform : {"Windows", "Mac OS"}) {
    SCOPED_TRACE(platform);
    const std::string id = platform == "Mac OS" ? "111" : "222";
    ASSERT_TRUE(window.newRemoteDesktop({{"id", id}}));
    RemotePage* p = window.page(id);
    ASSERT_TRUE(p && p->ffi());
    auto& fm = p->ffi()->ffiModel();
    const std::string tag = p->ffi()->sessionId() + "-kb-layout-type";
    fm.pi().platform = platform;
    fm.pi().isSet.set(true);
    EXPECT_FALSE(dm.existing(tag));  // not before the first frame
    fm.waitForFirstImage.set(false);
    EXPECT_EQ(dm.existing(tag), platform == "Mac OS");
  }
  window.setDialogs(nullptr);
}

// The window's view built again (a change of language does so) while a
// session's login dialog, wrong password's box or wait for the peer to
// accept is open: the next view shows it again, or the session would wait
// for good (or, waiting for the peer, with no way to give up); a login
// dialog keeps what the user typed and ticked and has not sent (after the
// wrong password's Retry too), a new question of the session starts empty,
// and a box the user closed before the rebuild stays closed.
TEST_F(RemoteTabPage, ASessionsOpenLoginDialogShowsAgainOverTheRebuiltView) {
  Gtk::Window win;
  Gtk::Overlay over;
  win.add(over);
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  const std::string sid = window.page("111")->sessionId();
  models::SessionUi* ui = window.sessionUi("111");
  struct Case {
    const char* type;
    const char* title;
    const char* text;
    const char* tag;  // of the dialog, after the session id; none: a message box's
    bool retry;       // the wrong password's Retry pressed first
  };
  for (const Case c : {Case{"input-password", "Password Required", "", "-login", false},
                       Case{"re-input-password", "Wrong Password", "", "-wrong-password", false},
                       Case{"re-input-password", "Wrong Password", "", "-login", true},
                       Case{"wait-remote-accept-nook", "Prompt",
                            "Please wait for the remote side to accept your session request...", nullptr, false}}) {
    SCOPED_TRACE(std::string(c.type) + (c.tag ? c.tag : ""));
    const std::string tag = c.tag ? sid + c.tag : models::msgBoxTag(sid, c.type, c.title, c.text, "");
    auto view = std::make_unique<OverlayDialogManager>(over);
    window.setDialogs(view.get());
    models::MsgBox box;
    box.sessionId = sid;
    box.type = c.type;
    box.title = c.title;
    box.text = c.text;
    ui->showTypedDialog(box);
    if (c.retry) {
      ASSERT_TRUE(gtktest::pump_until([&] { return view->existing(sid + "-wrong-password"); }));
      Gtk::Widget* retry = gtktest::findNamed(*view->card(sid + "-wrong-password"), "dialog-button-Retry");
      ASSERT_NE(retry, nullptr);
      ASSERT_TRUE(atk_action_do_action(ATK_ACTION(retry->get_accessible()->gobj()), 0));
    }
    ASSERT_TRUE(gtktest::pump_until([&] { return view->existing(tag); }));
    const auto field = [&](const char* name) -> Gtk::Widget* {
      Gtk::Widget* card = view->card(tag);
      return card ? gtktest::findNamed(*card, name) : nullptr;
    };
    const bool login = c.tag && std::string(c.tag) == "-login";
    if (login) {
      ASSERT_TRUE(gtktest::pump_until([&] { return field("dialog-password") && field("dialog-remember"); }));
      static_cast<Gtk::Entry*>(field("dialog-password"))->set_text("typed, not sent");
      static_cast<Gtk::CheckButton*>(field("dialog-remember"))->set_active(true);
    }
    // The view goes with its dialogs; the next one comes.
    window.setDialogs(nullptr);
    view = std::make_unique<OverlayDialogManager>(over);
    window.setDialogs(view.get());
    EXPECT_TRUE(gtktest::pump_until([&] { return view->existing(tag); }));
    if (login) {
      ASSERT_TRUE(gtktest::pump_until([&] { return field("dialog-password") != nullptr; }));
      EXPECT_EQ(static_cast<Gtk::Entry*>(field("dialog-password"))->get_text(), "typed, not sent");
      EXPECT_TRUE(static_cast<Gtk::CheckButton*>(field("dialog-remember"))->get_active());
      // Asked anew by the session, the dialog is empty.
      box.type = "input-password";
      ui->showTypedDialog(box);
      ASSERT_TRUE(gtktest::pump_until([&] {
        auto* e = static_cast<Gtk::Entry*>(field("dialog-password"));
        return e && e->get_text().empty();
      }));
      EXPECT_FALSE(static_cast<Gtk::CheckButton*>(field("dialog-remember"))->get_active());
    }
    // Closed by the user, it does not come back with a later view.
    view->dismissByTag(tag);
    window.setDialogs(nullptr);
    view = std::make_unique<OverlayDialogManager>(over);
    window.setDialogs(view.get());
    gtktest::settle();  // the new view's idle has run
    EXPECT_FALSE(view->existing(tag));
    window.setDialogs(nullptr);
  }
}

// The window's dialogs cover all its tabs: a session shows its boxes there
// only while its tab is the peer's live one. Two tabs to the same host (by
// address and by another name): the second one's box goes with its tab, and
// what its session says while the tab is closing, after it went or once a
// newer session of the peer has the tab, lands nowhere.
TEST_F(RemoteTabPage, ASessionWhoseTabWentShowsNothingOverThePeersOtherTab) {
  Gtk::Window win;
  Gtk::Overlay over;
  win.add(over);
  OverlayDialogManager dm(over);
  window.setDialogs(&dm);
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "127.0.0.1:21118"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "localhost:21118"}}));
  const std::string first = window.page("127.0.0.1:21118")->sessionId();
  const std::string second = window.page("localhost:21118")->sessionId();
  models::SessionUi* ui = window.sessionUi("localhost:21118");
  const auto box = [](const std::string& sid) {
    models::MsgBox b;
    b.sessionId = sid;
    b.type = "error";
    b.title = "Connection Error";
    b.text = "Reset by the peer";
    return b;
  };
  const auto shows = [&](const std::string& sid) {
    return dm.existing(models::msgBoxTag(sid, "error", "Connection Error", "Reset by the peer", ""));
  };

  // Closing: nothing new shows.
  window.closeTabLater("localhost:21118");
  ui->showMsgBox(box(second));
  ui->showTypedDialog(box(second));
  EXPECT_FALSE(shows(second));
  ASSERT_TRUE(gtktest::pump_until([&] { return window.page("localhost:21118") == nullptr; }));
  // A box shown before the close goes with the tab; the other tab's stays.
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "localhost:21118"}}));
  const std::string third = window.page("localhost:21118")->sessionId();
  ASSERT_NE(third, second);
  ui->showMsgBox(box(third));
  ASSERT_TRUE(shows(third));
  window.closeTabLater("localhost:21118");
  ASSERT_TRUE(gtktest::pump_until([&] { return window.page("localhost:21118") == nullptr; }));
  EXPECT_FALSE(shows(third));
  window.sessionUi("127.0.0.1:21118")->showMsgBox(box(first));
  ASSERT_TRUE(shows(first));
  // The closed sessions' late words never show.
  ui->showMsgBox(box(second));
  ui->showMsgBox(box(third));
  EXPECT_FALSE(shows(second));
  EXPECT_FALSE(shows(third));
  EXPECT_FALSE(shows(second));
  EXPECT_TRUE(shows(first));
  // The peer's tab again, with a new session: an old one's box is not its.
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "localhost:21118"}}));
  const std::string fourth = window.page("localhost:21118")->sessionId();
  ui->showMsgBox(box(second));
  EXPECT_FALSE(shows(second));
  ui->showMsgBox(box(fourth));
  EXPECT_TRUE(shows(fourth));
  dm.dismissAll();
  window.setDialogs(nullptr);
}

// The toolbar of a desktop session goes while relative mouse mode holds
// the pointer and comes back after it; its display selection goes while a
// privacy mode that forbids switching displays is on (the mode's state may
// arrive after the session's other news). Each build frees the buttons of
// the one it replaces.
TEST_F(RemoteTabPage, ToolbarFollowsRelativeMouseModeAndPrivacyMode) {
  bool monitorGone = false;  // first: outlives the button, freed or not
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_TRUE(p && p->ffi());
  Gtk::Window w;
  w.set_default_size(900, 600);
  w.add(*p);
  w.show_all();
  std::function<Gtk::Widget*(Gtk::Widget&, const std::string&)> named = [&](Gtk::Widget& root,
                                                                           const std::string& name) -> Gtk::Widget* {
    if (root.get_name() == name) return &root;
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
      for (auto* child : c->get_children())
        if (auto* found = named(*child, name)) return found;
    }
    return nullptr;
  };
  auto& fm = p->ffi()->ffiModel();
  fm.pi().platform = "Linux";
  fm.pi().displays.set({models::Display{}, models::Display{1080, 0}});
  fm.pi().isSet.set(true);
  auto state = toolbarStates()[p].lock();
  ASSERT_TRUE(state);
  state->initialized.set(true);
  Gtk::Widget* bar = named(*p, "remote-toolbar");
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(gtktest::pump_until([&] { return bar->get_visible() && named(*bar, "select-monitor"); }));

  p->input().relativeMouseMode().set(true);
  EXPECT_TRUE(gtktest::pump_until([&] { return !bar->get_visible(); }));
  p->input().relativeMouseMode().set(false);
  EXPECT_TRUE(gtktest::pump_until([&] { return bar->get_visible(); }));

  gtktest::watch_finalized(*named(*bar, "select-monitor"), monitorGone);
  shared_state::PrivacyModeState.find(window.states(), "111").set(models::kPrivacyImplMag);
  EXPECT_TRUE(gtktest::pump_until([&] { return bar->get_visible() && !named(*bar, "select-monitor"); }));
  EXPECT_TRUE(gtktest::pump_until([&] { return monitorGone; })) << "the replaced strip was kept";
  shared_state::PrivacyModeState.find(window.states(), "111").set("");
  EXPECT_TRUE(gtktest::pump_until([&] { return named(*bar, "select-monitor") != nullptr; }));
  w.remove();
}

// Before the peer has sent any cursor, the pointer over its screen is the
// predefined peer cursor (an image), not the desktop's own arrow.
TEST_F(RemoteTabPage, PointerBeforeAnyPeerCursorIsThePredefinedOne) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_NE(p, nullptr);
  show(*p);
  GdkWindow* view = enterView(*p);
  GdkCursor* c = gdk_window_get_cursor(view);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(gdk_cursor_get_cursor_type(c), GDK_CURSOR_IS_PIXMAP);
}

// While the peer takes no input from here the pointer over its screen is
// the session's own forbidden picture, not the desktop theme's cursor, and
// it changes as soon as the flag does.
TEST_F(RemoteTabPage, PointerWhileThePeerTakesNoInputIsTheForbiddenPicture) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_NE(p, nullptr);
  show(*p);
  GdkWindow* view = enterView(*p);
  GdkCursor* peer = gdk_window_get_cursor(view);
  ASSERT_NE(peer, nullptr);
  auto& keyboard = shared_state::KeyboardEnabledState.find(window.states(), "111");
  keyboard.set(false);
  GdkCursor* forbidden = gdk_window_get_cursor(view);
  ASSERT_NE(forbidden, nullptr);
  EXPECT_NE(forbidden, peer);
  EXPECT_EQ(gdk_cursor_get_cursor_type(forbidden), GDK_CURSOR_IS_PIXMAP);
  const auto theme = host::named_cursor("not-allowed");
  if (theme) {
    EXPECT_NE(forbidden, theme->gobj());
  }
  keyboard.set(true);
  EXPECT_EQ(gdk_window_get_cursor(view), peer);  // made once, kept
  keyboard.set(false);
  EXPECT_EQ(gdk_window_get_cursor(view), forbidden);
}

// With all displays of a Linux peer shown together, the pointer's cursor
// takes the scale of the display under it.
TEST_F(RemoteTabPage, PointerTakesTheScaleOfTheLinuxDisplayUnderIt) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_TRUE(p && p->ffi());
  show(*p, 800, 400);
  auto& pi = p->ffi()->ffiModel().pi();
  pi.platform = "Linux";
  models::Display plain, hidpi;
  hidpi.x = 1920;
  hidpi.scale = 2;
  pi.setDisplays({plain, hidpi});
  pi.currentDisplay = -1;
  pi.isSet.set(true);
  p->ffi()->canvasModel().update(0, 0, 0.25);  // displays at x 0 and 480 of the view
  const auto moveTo = [&](double x, double y) {
    GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
    e->motion.window = static_cast<GdkWindow*>(g_object_ref(p->image().get_window()->gobj()));
    e->motion.x = x;
    e->motion.y = y;
    p->image().event(e);
    gdk_event_free(e);
  };
  moveTo(500, 50);
  EXPECT_EQ(p->pointerDisplayScale(), 2.0);
  moveTo(100, 50);
  EXPECT_EQ(p->pointerDisplayScale(), 1.0);
  pi.currentDisplay = 1;  // one display: no tracking
  p->ffi()->canvasModel().update(0, 0, 0.5);
  moveTo(100, 50);
  EXPECT_EQ(p->pointerDisplayScale(), 1.0);
}

// A Linux peer's HiDPI display (3840x2160 at scale 2, right of a plain
// 1920x1080 one) is laid out at its scaled size everywhere: the rectangle,
// the pictures (which meet edge to edge and fill the canvas) and the
// pointer, which reaches the peer in the same coordinates and nowhere
// outside the pictures.
TEST_F(RemoteTabPage, LinuxHiDpiDisplayIsPaintedAndPointedAtItsScaledSize) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_TRUE(p && p->ffi());
  show(*p, 960, 400);
  auto& fm = p->ffi()->ffiModel();
  auto& pi = fm.pi();
  pi.platform = "Linux";
  models::Display plain, hidpi;
  plain.width = 1920;
  plain.height = 1080;
  hidpi.x = 1920;
  hidpi.width = 3840;
  hidpi.height = 2160;
  hidpi.scale = 2;
  pi.setDisplays({plain, hidpi});
  pi.currentDisplay = -1;
  pi.isSet.set(true);
  bool done = false;
  fm.updateCurDisplay().then([&](const auto&) { done = true; });
  ASSERT_TRUE(gtktest::pump_until([&] { return done; }));
  ASSERT_EQ(fm.rect(), (models::Rect{0, 0, 3840, 1080}));
  auto& c = p->ffi()->canvasModel();
  c.update(0, 0, 0.25);
  const auto& layers = p->image().layers();
  ASSERT_EQ(layers.size(), 2u);
  const auto placed = [](const DisplayPlacement& d) { return std::vector<double>{d.left, d.top, d.width, d.height}; };
  EXPECT_EQ(placed(layers[0].place), (std::vector<double>{0, 0, 480, 270}));
  EXPECT_EQ(placed(layers[1].place), (std::vector<double>{480, 0, 480, 270}));
  EXPECT_DOUBLE_EQ(c.getDisplayWidth() * c.scale(), 960);
  EXPECT_DOUBLE_EQ(c.getDisplayHeight() * c.scale(), 270);

  const models::WindowFrameState fs{state.fullscreen().get(), state.isMaximized().get()};
  struct Case {
    double x, y;  // in the view
    std::optional<models::Point> remote;
  } cases[] = {
      {240, 135, models::Point{960, 540}},    // the plain display's centre
      {720, 135, models::Point{2880, 540}},   // the HiDPI display's centre
      {950, 260, models::Point{3800, 1040}},  // near its lower right corner
      {720, 300, std::nullopt},               // below the pictures: no display there
  };
  for (const auto& k : cases) {
    const auto at = p->input().handlePointerDevicePos("mouse", false, "", k.x + models::leftToEdge(fs),
                                                      k.y + models::topToEdge(fs), 0, false, false, false);
    ASSERT_EQ(at.has_value(), k.remote.has_value()) << k.x << "," << k.y;
    if (!at) continue;
    EXPECT_DOUBLE_EQ(at->x, k.remote->x) << k.x << "," << k.y;
    EXPECT_DOUBLE_EQ(at->y, k.remote->y) << k.x << "," << k.y;
  }
}

// The tab bar tells how to leave relative mouse mode while the shown
// session is in it, and only then.
TEST_F(RemoteTabPage, RelativeMouseModeHintFollowsTheShownSession) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  Gtk::Box holder;
  Gtk::Widget* hint = relativeMouseModeHint(window.controllerPtr(), state);
  holder.add(*hint);
  ASSERT_TRUE(window.controller().jumpToByKey("222"));
  EXPECT_FALSE(hint->get_visible());
  state.relativeMouseModeState().set({{"111", true}});
  EXPECT_FALSE(hint->get_visible());  // another tab's session
  ASSERT_TRUE(window.controller().jumpToByKey("111"));
  EXPECT_TRUE(hint->get_visible());
  state.relativeMouseModeState().set({{"111", false}});
  EXPECT_FALSE(hint->get_visible());
}

// The display shortcuts stay put while a privacy mode that keeps the
// session on one display is on (a Linux peer's virtual-display mode).
TEST_F(RemoteTabPage, DisplayShortcutsWaitForAPrivacyModeThatPinsTheDisplay) {
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_TRUE(p && p->ffi() && p->shortcuts());
  auto& pi = p->ffi()->ffiModel().pi();
  pi.platform = "Linux";
  pi.displays.set(std::vector<models::Display>(3));
  pi.currentDisplay = 0;
  auto switched = [&] {
    return std::count_if(log.begin(), log.end(), [](const auto& l) { return l.find("switch display by") == 0; });
  };
  for (const std::string privacy : {"privacy_mode_impl_virtual_display", ""}) {
    SCOPED_TRACE(privacy);
    shared_state::PrivacyModeState.find(window.states(), "111").set(privacy);
    log.clear();
    p->shortcuts()->onTriggered("switch_display_next").detachLogged();
    gtktest::settle();
    EXPECT_EQ(switched(), privacy.empty() ? 1 : 0);
  }
  set_debug_print_sink(prev);
}

// The view-mode shortcuts leave the session's model as the core now has the
// options (the core tells only the peer's other windows). Without a core
// both read back as off.
TEST_F(RemoteTabPage, ViewModeShortcutsTakeTheOptionsReadBack) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_TRUE(p && p->ffi() && p->shortcuts());
  auto& fm = p->ffi()->ffiModel();
  fm.pi().version = "1.4.6";  // a peer that has a view-only mode
  for (const std::string action : {"toggle_view_only", "toggle_show_my_cursor"}) {
    SCOPED_TRACE(action);
    fm.setViewOnly("111", true);
    fm.setShowMyCursor(true);
    p->shortcuts()->onTriggered(action).detachLogged();
    gtktest::settle();
    EXPECT_FALSE(fm.showMyCursor());
    EXPECT_EQ(fm.viewOnly(), action == "toggle_show_my_cursor");  // no cursor shown: view-only untouched
  }
}

// Before the peer's first cursor shape, a shown remote cursor is the
// built-in arrow centred on the pointer's place.
TEST_F(RemoteTabPage, RemoteCursorWithoutAShapeIsTheArrowCentred) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  RemotePage* p = window.page("111");
  ASSERT_TRUE(p && p->ffi());
  shared_state::ShowRemoteCursorState.find(window.states(), "111").set(true);
  shared_state::RemoteCursorMovedState.find(window.states(), "111").set(true);
  p->ffi()->cursorModel().notifyListeners();
  CursorPaint* paint = nullptr;
  for (auto* w : p->get_children())
    if (auto* c = dynamic_cast<CursorPaint*>(w)) paint = c;
  ASSERT_NE(paint, nullptr);
  ASSERT_TRUE(paint->image() && paint->placement());
  const auto& cm = p->ffi()->cursorModel();
  const auto& c = p->ffi()->canvasModel();
  const double hx = paint->image()->get_width() / 2.0, hy = paint->image()->get_height() / 2.0;
  EXPECT_DOUBLE_EQ(paint->placement()->x, (cm.x() - cm.displayOriginX() - hx) * c.scale() + c.x());
  EXPECT_DOUBLE_EQ(paint->placement()->y, (cm.y() - cm.displayOriginY() - hy) * c.scale() + c.y());
}

TEST_F(RemoteTabPage, WindowCalls) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}, {"session_id", "6F1C2A3B-0000-4000-8000-00000000000A"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  EXPECT_EQ(call("get_remote_list"), "111,222");
  const std::string ids = call("get_session_id_list").value_or("");
  EXPECT_EQ(ids.substr(0, 41), "111,6f1c2a3b-0000-4000-8000-00000000000a;");
  EXPECT_EQ(ids.substr(41, 4), "222,");
  EXPECT_EQ(call("active_session", "111"), "true");
  EXPECT_EQ(call("active_session", "333"), "false");
  // The tab of a peer that shows the display asked for.
  window.page("111")->ffi()->ffiModel().pi().currentDisplay = 1;
  EXPECT_EQ(call("active_display_session", R"({"id":"111","display":1})"), "true");
  for (const char* other : {R"({"id":"111","display":0})", R"({"id":"222","display":1})"})
    EXPECT_EQ(call("active_display_session", other), "false") << other;
  // The calling window tests these two answers for a boolean.
  for (const char* m : {"active_session", "active_display_session"}) {
    const auto yes = remoteWindowCallAnswer(m, std::optional<std::string>("true"));
    const auto no = remoteWindowCallAnswer(m, std::optional<std::string>("false"));
    EXPECT_EQ(yes.result.as_bool(), std::optional<bool>(true)) << m;
    EXPECT_EQ(no.result.as_bool(), std::optional<bool>(false)) << m;
  }
  EXPECT_TRUE(remoteWindowCallAnswer("get_remote_list", std::optional<std::string>("true")).result.is_string());
  EXPECT_EQ(window.states().find<std::int64_t>(shared_state::kRemoteCountTag).get(), 2);

  // A bad session id or JSON fails the call; nothing is added.
  bool failed = false;
  window.handleWindowCall("new_remote_desktop", R"({"id":"333","session_id":"nope"})",
                          [&](Result<std::optional<std::string>> r) { failed = !r; });
  EXPECT_TRUE(failed);
  window.handleWindowCall("new_remote_desktop", "{", [&](Result<std::optional<std::string>> r) { failed = !r; });
  EXPECT_TRUE(failed);
  EXPECT_EQ(window.controller().length(), 2);

  call("onDestroy");
  EXPECT_EQ(window.controller().length(), 0);
}

// The display stays awake while any session page of the window lives and
// its window is not minimised (the option is unset: the core cannot be read
// here, and an unset option keeps it awake).
TEST_F(RemoteTabPage, SessionPagesKeepTheDisplayAwake) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  EXPECT_EQ(window.wakelock().keyCount(), 2u);
  EXPECT_TRUE(window.wakelock().keepAwakeActive());

  Gtk::Window top;
  top.add(*window.page("111"));
  gtk_widget_realize(GTK_WIDGET(top.gobj()));
  const auto state = [&](GdkWindowState changed, GdkWindowState now) {
    GdkEvent* e = gdk_event_new(GDK_WINDOW_STATE);
    e->window_state.window = GDK_WINDOW(g_object_ref(top.get_window()->gobj()));
    e->window_state.changed_mask = changed;
    e->window_state.new_window_state = now;
    gtk_widget_event(GTK_WIDGET(top.gobj()), e);
    gdk_event_free(e);
  };
  state(GDK_WINDOW_STATE_ICONIFIED, GDK_WINDOW_STATE_ICONIFIED);
  EXPECT_EQ(window.wakelock().keyCount(), 1u);
  state(GDK_WINDOW_STATE_ICONIFIED, GdkWindowState(0));
  EXPECT_EQ(window.wakelock().keyCount(), 2u);
  top.remove();

  window.controller().closeBy("111");
  window.controller().closeBy("222");
  gtktest::settle();
  EXPECT_EQ(window.wakelock().keyCount(), 0u);
  EXPECT_FALSE(window.wakelock().keepAwakeActive());
}

// Another window opening a display of a peer: a tab already showing that
// display is chosen (and the call says so); another display is not.
TEST_F(RemoteTabPage, ActiveDisplaySessionChoosesTheTabShowingThatDisplay) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  window.page("111")->ffi()->ffiModel().pi().currentDisplay = 1;
  window.controller().jumpToByKey("222");
  EXPECT_EQ(call("active_display_session", R"({"id":"111","display":0})"), "false");
  EXPECT_EQ(window.controller().state().selected, 1);
  EXPECT_EQ(call("active_display_session", R"({"id":"111","display":1})"), "true");
  EXPECT_EQ(window.controller().state().selected, 0);
  bool failed = false;
  window.handleWindowCall("active_display_session", R"({"id":"111"})",
                          [&](Result<std::optional<std::string>> r) { failed = !r; });
  EXPECT_TRUE(failed);
}

// The close button with several tabs asks first (the option is unset
// here, which reads as on); Cancel keeps them, OK lets them go, and so
// does a question cleared away by something else.
TEST_F(RemoteTabPage, ClosingSeveralTabsAsksFirst) {
  Gtk::Window top;
  Gtk::Overlay overlay;
  Gtk::Label body("pages");
  overlay.add(body);
  top.add(overlay);
  gtktest::show_at(top, 0, 0, 600, 400);
  OverlayDialogManager dm(overlay);
  window.setDialogs(&dm);
  // Tabs without sessions: no session's message comes over the question.
  auto addTab = [&](const std::string& id) {
    models::TabInfo t;
    t.key = t.label = id;
    t.page = std::make_shared<Gtk::Label>("page");
    window.controller().add(std::move(t));
  };
  addTab("111");
  auto one = window.confirmCloseTabs();
  ASSERT_TRUE(one.done() && one.result()->ok() && **one.result());  // one tab: nothing to ask
  addTab("222");
  // The dialog's keys: Escape cancels, Return confirms.
  auto key = [&](const char* name) {
    gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(top.get_window()->gobj()))});
    gtktest::settle();
    gtktest::xdotool({"key", name});
    gtktest::settle();
  };
  auto cancelled = window.confirmCloseTabs();
  ASSERT_TRUE(gtktest::pump_until([&] { return dm.count() == 1u; }));

  EXPECT_FALSE(cancelled.done());
  key("Escape");
  ASSERT_TRUE(gtktest::pump_until([&] { return cancelled.done(); }));
  EXPECT_FALSE(cancelled.result()->ok() && **cancelled.result());
  auto confirmed = window.confirmCloseTabs();
  ASSERT_TRUE(gtktest::pump_until([&] { return dm.count() == 1u; }));
  key("Return");
  ASSERT_TRUE(gtktest::pump_until([&] { return confirmed.done(); }));
  EXPECT_TRUE(confirmed.result()->ok() && **confirmed.result());
  // A session's message that clears the dialogs answers the question as
  // Cancel does: the next press asks again.
  auto cleared = window.confirmCloseTabs();
  ASSERT_TRUE(gtktest::pump_until([&] { return dm.count() == 1u; }));
  dm.dismissAll();
  ASSERT_TRUE(gtktest::pump_until([&] { return cleared.done(); }));
  EXPECT_FALSE(cleared.result()->ok() && **cleared.result());
  window.setDialogs(nullptr);
}

// The tab shows how the session is connected once it knows, and its
// tooltip follows the connection and the fingerprint.
TEST_F(RemoteTabPage, TabShowsTheConnectionOnceKnown) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  std::unique_ptr<Gtk::Widget> row(sessionTabContent(window, "111", nullptr, nullptr));
  std::function<Gtk::Widget*(Gtk::Widget&, const std::string&)> named = [&](Gtk::Widget& w,
                                                                          const std::string& prefix) -> Gtk::Widget* {
    if (w.get_name().raw().rfind(prefix, 0) == 0) return &w;
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) {
        if (auto* f = named(*child, prefix)) return f;
      }
    }
    return nullptr;
  };
  EXPECT_EQ(named(*row, "session-tab-connection-"), nullptr);
  EXPECT_FALSE(row->get_has_tooltip());
  auto& ct = window.connTypes().find("111");
  ct.setSecure(true);
  ct.setDirect(false);
  EXPECT_EQ(named(*row, "session-tab-connection-"), nullptr);  // the stream type is still unknown
  ct.setStreamType("Relay");
  auto* icon = named(*row, "session-tab-connection-");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->get_name(), "session-tab-connection-secure_relay");
  EXPECT_EQ(row->get_tooltip_text(), "Relayed and encrypted connection (TCP)\nFingerprint:\nN/A");
  shared_state::FingerprintState.find(window.states(), "111").set("ab:cd");
  EXPECT_EQ(row->get_tooltip_text(), "Relayed and encrypted connection (TCP)\nFingerprint:\nab:cd");
}

// Another window takes over a session ("get_cached_session_data"), or asks
// where this window shows the peer's displays ("remote_window_coords").
TEST_F(RemoteTabPage, CachedSessionDataAndWindowCoords) {
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  auto logged = [&](const std::string& part) {
    return std::count_if(log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));

  // Unknown tab, bad argument: logged, no answer, nothing closed.
  EXPECT_EQ(call("get_cached_session_data", R"({"id":"333","close":true})"), std::nullopt);
  EXPECT_EQ(call("get_cached_session_data", "{"), std::nullopt);
  EXPECT_EQ(logged("Failed to get cached session data: "), 2);
  auto data = call("get_cached_session_data", R"({"id":"111","close":false})");
  ASSERT_TRUE(data);
  EXPECT_TRUE(nlohmann::json::parse(*data).contains("peerInfo"));
  EXPECT_EQ(window.controller().length(), 2);

  // Coordinates need the displays shown and this window's frame.
  EXPECT_EQ(call("remote_window_coords"), std::nullopt);  // no displays yet
  RemotePage* p = window.page("222");
  ASSERT_NE(p, nullptr);
  auto& pi = p->ffi()->ffiModel().pi();
  models::Display d0, d1;
  d0.width = d1.width = 1920;
  d0.height = d1.height = 1080;
  d1.x = 1920;
  pi.setDisplays({d0, d1});
  pi.currentDisplay = 1;
  window.controller().jumpToByKey("222");
  window.setFrameReader([] { return std::optional<models::Rect>(); });
  EXPECT_EQ(call("remote_window_coords"), std::nullopt);
  EXPECT_EQ(logged("Failed to get frame of window 7, it may be hidden"), 1);
  window.setFrameReader([] { return std::optional<models::Rect>(models::rectLTWH(100, 50, 800, 600)); });
  p->ffi()->cursorModel().updateDisplayOrigin(1920, 0, false);
  auto coords = call("remote_window_coords");
  ASSERT_TRUE(coords);
  const auto j = nlohmann::json::parse(*coords);
  EXPECT_EQ(j["windowRect"], nlohmann::json({{"l", 100.0}, {"t", 50.0}, {"w", 800.0}, {"h", 600.0}}));
  EXPECT_EQ(j["remoteRect"]["l"], 1920.0);
  EXPECT_EQ(j["remoteRect"]["w"], 1920.0);
  // The cursor stands at the remote point under the view's top-left corner.
  const auto& c = p->ffi()->canvasModel();
  EXPECT_DOUBLE_EQ(p->ffi()->cursorModel().x(), -c.x() / c.scale() + 1920);
  EXPECT_TRUE(j.contains("canvas") && j.contains("cursor"));

  // Handing the session over closes its tab without ending the session.
  data = call("get_cached_session_data", R"({"id":"111","close":true})");
  ASSERT_TRUE(data);
  EXPECT_EQ(window.controller().length(), 1);
  EXPECT_EQ(window.page("111"), nullptr);
  set_debug_print_sink(prev);
}

// What a session asks of its window: the desktop's clipboard and screens,
// and the main window, through this window's manager, for a display of its
// own and for a pointer bump (whose answer says whether the pointer moved).
TEST_F(RemoteTabPage, SessionAsksTheDesktopAndTheMainWindow) {
  ManualScheduler manual;
  testing::FakePlatform platform{manual};
  testing::FakeWindowCore core{manual};
  utils::NorValisMultiWindowManager manager{platform, core, manual, &state};
  manager.setCurrentWindow(7, utils::WindowType::RemoteDesktop);
  bool mainMoves = true;
  platform.answer = [&](std::int64_t target, const std::string& method, const utils::Json&) {
    return target == 0 && method == "bump_mouse" ? std::optional<utils::Json>(mainMoves) : std::nullopt;
  };
  RemoteTabPageState::WindowHooks hooks;
  hooks.manager = [&manager] { return &manager; };
  window.setWindowHooks(std::move(hooks));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  window.page("111")->ffi()->ffiModel().pi().setDisplays({models::Display{}, models::Display{}});
  models::SessionUi* ui = window.sessionUi("111");

  ui->setClipboardText("copied on the peer");
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), "copied on the peer");

  const auto screens = ui->localScreens();
  const auto real = host::screens();
  ASSERT_EQ(screens.size(), real.size());
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens[0].width(), real[0].frame.width);
  EXPECT_EQ(screens[0].height(), real[0].frame.height);

  ui->openMonitorInNewTabOrWindow(1, "111", models::Rect{1920, 0, 3840, 1080});
  ui->openMonitorInNewTabOrWindow(-1, "111", models::Rect{});  // no screen: none sent
  std::vector<bool> moved;
  const auto record = [&](const Result<bool>& r) { moved.push_back(r && *r); };
  ui->bumpMouse(5, -3).then(record);
  manual.run_pending();
  mainMoves = false;  // under Wayland
  ui->bumpMouse(5, -3).then(record);
  manual.run_pending();
  EXPECT_EQ(moved, (std::vector<bool>{true, false}));
  const std::vector<std::string> expected = {
      "invoke 0 open_monitor_session " +
          utils::Json(utils::Json({{"window_id", 7},
                                   {"peer_id", "111"},
                                   {"display", 1},
                                   {"display_count", 2},
                                   {"window_type", static_cast<int>(utils::WindowType::RemoteDesktop)},
                                   {"screen_rect", {{"l", 1920.0}, {"t", 0.0}, {"r", 3840.0}, {"b", 1080.0}}}})
                          .dump())
              .dump(),
      "invoke 0 open_monitor_session " +
          utils::Json(utils::Json({{"window_id", 7},
                                   {"peer_id", "111"},
                                   {"display", -1},
                                   {"display_count", 2},
                                   {"window_type", static_cast<int>(utils::WindowType::RemoteDesktop)}})
                          .dump())
              .dump(),
      R"(invoke 0 bump_mouse {"dx":5,"dy":-3})", R"(invoke 0 bump_mouse {"dx":5,"dy":-3})"};
  std::vector<std::string> invoked;
  for (const auto& l : platform.log)
    if (l.rfind("invoke ", 0) == 0) invoked.push_back(l);
  EXPECT_EQ(invoked, expected);
  call("onDestroy");
}

// The camera window: "new_view_camera" adds camera views (one per peer);
// the remote-desktop method is not its own.
// A toolbar button's state colour darkens while the pointer is over it; a
// button without a state shows white at 12 % only then.
TEST(ToolbarButtons, StateColoursChangeWhileHovered) {
  desktop::installCss();
  struct Case {
    const char* state;
    bool hovered;
    const char* expected;
  } cases[] = {
      {nullptr, false, "rgba(0,0,0,0)"},        {nullptr, true, "rgba(255,255,255,0.12)"},
      {"active", false, "rgb(168,50,70)"},      {"active", true, "rgb(122,28,44)"},
      {"danger", false, "rgb(192,54,44)"},      {"danger", true, "rgb(164,43,34)"},
      {"monitor", false, "rgb(59,52,55)"},      {"monitor", true, "rgb(20,17,19)"},
      {"monitor-current", false, "rgb(168,50,70)"}, {"monitor-current", true, "rgb(122,28,44)"},
  };
  for (const auto& c : cases) {
    Gtk::Button b;
    auto ctx = b.get_style_context();
    ctx->add_class("nv-tb");
    if (c.state) ctx->add_class(c.state);
    const auto flags = c.hovered ? GTK_STATE_FLAG_PRELIGHT : GTK_STATE_FLAG_NORMAL;
    ctx->set_state(static_cast<Gtk::StateFlags>(flags));
    GdkRGBA* bg = nullptr;
    gtk_style_context_get(ctx->gobj(), flags, "background-color", &bg, nullptr);
    ASSERT_NE(bg, nullptr);
    Gdk::RGBA shown(bg, true);
    gdk_rgba_free(bg);
    EXPECT_EQ(shown, Gdk::RGBA(c.expected)) << (c.state ? c.state : "no state") << (c.hovered ? " hovered" : "")
                                            << ": " << shown.to_string();
  }
}

TEST(CameraTabPage, NewViewCameraAddsCameraViewsOnly) {
  models::PlatformFFI ffi;
  models::StateGlobal state;
  auto sched = std::make_shared<GlibScheduler>();
  RemoteTabPageState window{9, ffi, state, sched, true};
  auto call = [&](const std::string& method, const std::string& arg) {
    bool ok = false;
    window.handleWindowCall(method, arg, [&](Result<std::optional<std::string>> r) { ok = bool(r); });
    return ok;
  };
  EXPECT_TRUE(call("new_view_camera", R"({"id":"111","connToken":"t1"})"));
  EXPECT_TRUE(call("new_view_camera", R"({"id":"111"})"));  // the open tab is selected
  EXPECT_TRUE(call("new_remote_desktop", R"({"id":"222"})"));
  EXPECT_EQ(window.controller().length(), 1);
  EXPECT_EQ(window.controller().tabType(), models::DesktopTabType::viewCamera);
  RemotePage* p = window.page("111");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->get_name(), "view-camera-page");
  EXPECT_EQ(p->ffi()->connType(), models::ConnType::viewCamera);
  EXPECT_FALSE(call("new_view_camera", R"({"id":"333","session_id":"bad"})"));
}

// A camera or desktop tab handed to another window goes without closing its
// session and without leaving the view at the peer; one closed here ends
// both.
TEST(CameraTabPage, DisposeKeepsTheSessionOfAPeerMarkedFalse) {
  for (const bool camera : {true, false}) {
    SCOPED_TRACE(camera ? "camera" : "desktop");
    models::PlatformFFI ffi;
    models::StateGlobal state;
    auto sched = std::make_shared<GlibScheduler>();
    RemoteTabPageState window{9, ffi, state, sched, camera};
    std::vector<std::string> log;
    auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
    auto logged = [&](const std::string& part) {
      return std::count_if(log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    auto call = [&](const std::string& method, const std::string& arg) {
      window.handleWindowCall(method, arg, [](Result<std::optional<std::string>>) {});
    };
    const std::string open = camera ? "new_view_camera" : "new_remote_desktop";
    call(open, R"({"id":"111"})");
    call(open, R"({"id":"222"})");
    ASSERT_NE(window.page("111"), nullptr);
    const std::string sid = window.page("111")->sessionId();
    call("get_cached_session_data", R"({"id":"111","close":true})");
    gtktest::pump_until([&] { return logged("model 111 closed") > 0; }, std::chrono::seconds(10));
    EXPECT_EQ(window.page("111"), nullptr);
    EXPECT_EQ(logged(std::string(camera ? "VIEW CAMERA PAGE" : "REMOTE PAGE") + " dispose session " + sid + " 111"), 1);
    EXPECT_EQ(logged("session_close failed"), 0);
    EXPECT_EQ(logged("sessionEnterOrLeave"), 0);  // the core, without its library here, logs each call it refuses
    EXPECT_FALSE(cameraCloseSessionOnDispose().count("111"));
    log.clear();

    window.controller().closeBy("222");
    gtktest::pump_until([&] { return logged("model 222 closed") > 0; }, std::chrono::seconds(10));
    EXPECT_EQ(logged("session_close failed"), 1);
    EXPECT_EQ(logged("sessionEnterOrLeave"), 1);
    set_debug_print_sink(prev);
  }
}

// A key pressed on a camera page is not handed to the input model; the
// same key on a desktop page is (the model's first step, asking the core for
// the input source, is refused and logged here: the core's library is
// absent).
TEST(CameraTabPage, KeysOfACameraPageGoNowhere) {
  models::PlatformFFI ffi;
  models::StateGlobal state;
  auto sched = std::make_shared<GlibScheduler>();
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  auto inputCalls = [&] {
    return std::count_if(log.begin(), log.end(), [](const auto& l) {
      return l.find("input source") != std::string::npos || l.rfind("[InputModel] ", 0) == 0;
    });
  };
  for (bool camera : {true, false}) {
    RemoteTabPageState window{camera ? 9 : 8, ffi, state, sched, camera};
    window.handleWindowCall(camera ? "new_view_camera" : "new_remote_desktop", R"({"id":"111"})",
                            [](Result<std::optional<std::string>>) {});
    RemotePage* p = window.page("111");
    ASSERT_NE(p, nullptr);
    Gtk::Window w;
    w.add(*p);
    w.show_all();
    gtktest::settle();
    log.clear();
    for (GdkEventType t : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* e = gdk_event_new(t);
      e->key.window = static_cast<GdkWindow*>(g_object_ref(p->image().get_window()->gobj()));
      e->key.keyval = GDK_KEY_a;
      e->key.hardware_keycode = 38;
      p->image().event(e);
      gdk_event_free(e);
    }
    if (camera) {
      EXPECT_EQ(inputCalls(), 0);
    } else {
      EXPECT_GT(inputCalls(), 0);
    }
    w.remove();
  }
  set_debug_print_sink(prev);
}

TEST(RemoteTabTexts, ConnectionAndFingerprint) {
  EXPECT_EQ(getConnectionText(true, false, "Relay"), "Relayed and encrypted connection (TCP)");
  EXPECT_EQ(getConnectionText(true, true, ""), "Direct and encrypted connection");
  EXPECT_EQ(getConnectionText(false, true, "UDP"), "Direct and unencrypted connection (UDP)");
  EXPECT_EQ(fingerprintTooltipText(""), "N/A");
  const std::string fp41 = std::string(39, 'a') + "XZ";
  EXPECT_EQ(fingerprintTooltipText(fp41), std::string(39, 'a') + "\nZ");
  EXPECT_EQ(fingerprintTooltipText("ab cd"), "ab cd");
}

}  // namespace
}  // namespace app::desktop
