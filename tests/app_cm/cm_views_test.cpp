// The connection manager's blocks and page under Xvfb: tiles clicked with
// xdotool, the card's buttons found by name, the core and the window as the
// fakes of fake_cm.h on the real GLib loop.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "widgets/audio_input.h"
#include "windows/app_root.h"
#include "pages/server_page.h"
#include "widgets/vq/cm_blocks.h"
#include "fake_cm.h"
#include "fake_core_api.h"
#include "app_window_fixture.h"
#include "popup_lookup.h"

using namespace app;
using namespace app::desktop;
using gtktest::click;
using gtktest::findNamed;
using gtktest::pump_until;
using gtktest::TestWindow;

namespace {

std::vector<VqPermission> sixWithThreeGranted(std::vector<bool>* changed) {
  std::vector<VqPermission> out;
  for (int i = 0; i < 6; ++i) {
    VqPermission p{"keyboard", "P" + std::to_string(i), i < 3, nullptr};
    if (changed && i != 5) p.onChanged = [changed](bool v) { changed->push_back(v); };
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

TEST(VqPermissionGrid, CountTileWidthAndWhichTilesReact) {
  std::vector<bool> changed;
  auto* grid = Gtk::manage(new VqPermissionGrid({.title = "Permissions", .permissions = sixWithThreeGranted(&changed)}));
  TestWindow w(grid, 400, 200);
  EXPECT_EQ(grid->countText(), "3/6");
  auto tiles = grid->tiles();
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(tiles[0]->get_allocated_width(), 94);
  EXPECT_EQ(tiles[0]->get_allocated_height(), 44);
  EXPECT_EQ(tiles[0]->get_tooltip_text(), "P0: ON");
  EXPECT_EQ(tiles[4]->get_tooltip_text(), "P4: OFF");
  // A screen reader hears each tile as an on/off control named by its permission.
  for (std::size_t i : {0u, 4u}) {
    auto acc = tiles[i]->get_accessible();
    EXPECT_EQ(acc->get_name(), "P" + std::to_string(i));
    EXPECT_EQ(acc->get_role(), Atk::ROLE_TOGGLE_BUTTON);
    AtkStateSet* states = atk_object_ref_state_set(acc->gobj());
    EXPECT_EQ(atk_state_set_contains_state(states, ATK_STATE_CHECKED), i == 0) << i;
    g_object_unref(states);
  }
  click(*tiles[0]);
  ASSERT_TRUE(pump_until([&] { return changed.size() == 1; }));
  EXPECT_FALSE(changed[0]);  // the granted tile asks to refuse
  click(*tiles[5]);           // no change action: inert
  click(*tiles[4]);
  ASSERT_TRUE(pump_until([&] { return changed.size() == 2; }));
  EXPECT_TRUE(changed[1]);
}

TEST(VqPermissionGrid, NotEditableGridIgnoresTaps) {
  std::vector<bool> changed;
  auto* grid = Gtk::manage(
      new VqPermissionGrid({.title = "Permissions", .permissions = sixWithThreeGranted(&changed), .editable = false}));
  TestWindow w(grid, 400, 200);
  click(*grid->tiles()[0]);
  gtktest::settle();
  EXPECT_TRUE(changed.empty());
  auto none = sixWithThreeGranted(nullptr);
  for (auto& p : none) p.enabled = false;
  EXPECT_EQ(VqPermissionGrid({.permissions = none}).countText(), "0/6");
}

TEST(VqCmHeader, TagsOnlyWhenGiven) {
  VqCmHeader plain({.eyebrow = "Incoming connection", .name = "Ann Lee", .id = "123 456 789"});
  EXPECT_FALSE(plain.hasTags());
  VqCmHeader tagged({.name = "Ann Lee", .tags = {"Terminal"}});
  EXPECT_TRUE(tagged.hasTags());
}

// The card of a waiting login: Accept and Cancel, or only Cancel under
// "approve-mode" "password"; a click on Accept answers the login after the
// click guard.
TEST(ServerPage, WaitingCardButtonsAndAccept) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", false).dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  Gtk::Widget* accept = findNamed(*page, "cm-button-Accept");
  ASSERT_NE(accept, nullptr);
  ASSERT_NE(findNamed(*page, "cm-button-Cancel"), nullptr);
  click(*accept);
  ASSERT_TRUE(pump_until([&] { return !core.calls_of("cmLoginRes").empty(); }));
  EXPECT_EQ(core.calls_of("cmLoginRes"), std::vector<std::string>{"cmLoginRes 8 true"});
  EXPECT_TRUE(window.minimized) << "the window stays up after Accept";
  // Admitted: the card now offers Disconnect and shows the running time.
  ASSERT_TRUE(pump_until([&] { return findNamed(*page, "cm-button-Disconnect") != nullptr; }));
  ASSERT_NE(findNamed(*page, "cm-duration"), nullptr);
  EXPECT_TRUE(pump_until(
      [&] {
        auto* l = dynamic_cast<Gtk::Label*>(findNamed(*page, "cm-duration"));
        return l && l->get_text() == "00:00:01";
      },
      std::chrono::milliseconds(3000)));

  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(9, "5", false).dump()}});
  server.approveMode = "password";
  server.notifyListeners();
  ASSERT_TRUE(pump_until([&] { return findNamed(*page, "cm-button-Cancel") != nullptr; }));
  EXPECT_EQ(findNamed(*page, "cm-button-Accept"), nullptr);
}

// The owner's pointer over the window keeps it up: a move over the page
// cancels the self-minimise that an admitted client's tab started.
TEST(ServerPage, APointerMoveOverThePageKeepsTheWindowUp) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  gtktest::xdotool({"mousemove", "600", "600"});
  gtktest::settle();
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  ASSERT_TRUE(server.hasHiddenTimer());
  ASSERT_TRUE(gtktest::point_at(*page, 20, 20));
  EXPECT_TRUE(pump_until([&] { return !server.hasHiddenTimer(); }));
  EXPECT_FALSE(window.minimized);
}

// The page is built anew at each change of its models: the keyboard stays
// on the control it was on (here Disconnect), not thrown back to the first.
TEST(ServerPage, AChangeOfTheModelsKeepsTheFocusOnItsControl) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  Gtk::Widget* disconnect = nullptr;
  ASSERT_TRUE(pump_until([&] { return (disconnect = findNamed(*page, "cm-button-Disconnect")) != nullptr; }));
  disconnect->grab_focus();
  ASSERT_TRUE(disconnect->is_focus());
  // The controls of the page as it stands are marked: the next page's are not.
  for (int i = 0; i < 2; ++i) {
    g_object_set_data(G_OBJECT(disconnect->gobj()), "built-before", GINT_TO_POINTER(1));
    server.notifyListeners();
    ASSERT_TRUE(pump_until([&] {
      Gtk::Widget* now = findNamed(*page, "cm-button-Disconnect");
      return now && !g_object_get_data(G_OBJECT(now->gobj()), "built-before");
    })) << "the page was not built anew";
    disconnect = findNamed(*page, "cm-button-Disconnect");
    EXPECT_TRUE(disconnect->is_focus()) << "after change " << i;
  }
}

// The voice call's "Audio input": a menu of the sound inputs with the
// current one marked; choosing one stores it as the voice-call device of the
// connection manager, and the host's own audio option stays; with no input
// the owner is told so.
TEST(ServerPage, AudioInputMenuChoosesTheVoiceCallDevice) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  core.audio.devices = {"Monitor of Speaker", "Mic"};
  core.audio.voiceCall[true] = "Monitor of Speaker";
  auto client = cmtest::clientJson(8, "123456789", true);
  client["in_voice_call"] = true;
  server.handleEvent({{"name", "add_connection"}, {"client", client.dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  auto audioButton = [&] { return findNamed(*page, "cm-button-Audio input"); };
  ASSERT_TRUE(pump_until([&] { return audioButton() != nullptr; }));
  ASSERT_NE(findNamed(*page, "cm-button-Stop voice call"), nullptr);
  click(*audioButton());
  Gtk::MenuItem *mic = nullptr, *speaker = nullptr;
  ASSERT_TRUE(pump_until([&] {
    mic = gtktest::shownMenuItem("Mic");
    speaker = gtktest::shownMenuItem("Monitor of Speaker");
    return mic && speaker;
  }));
  EXPECT_TRUE(dynamic_cast<Gtk::CheckMenuItem*>(speaker)->get_active());
  EXPECT_FALSE(dynamic_cast<Gtk::CheckMenuItem*>(mic)->get_active());
  click(*mic);
  ASSERT_TRUE(pump_until([&] { return core.audio.voiceCall[true] == "Mic"; }));
  EXPECT_EQ(core.audio.calls_of("setVoiceCallInputDevice"), std::vector<std::string>{"setVoiceCallInputDevice cm Mic"});
  EXPECT_TRUE(core.audio.calls_of("mainSetOption").empty());
  EXPECT_TRUE(core.audio.voiceCall[false].empty());
  ASSERT_TRUE(pump_until([&] { return gtktest::shownMenuItem("Mic") == nullptr; })) << "the menu stays open";

  // Opened again, the menu marks the stored device.
  click(*audioButton());
  ASSERT_TRUE(pump_until([&] { return (mic = gtktest::shownMenuItem("Mic")) != nullptr; }));
  EXPECT_TRUE(dynamic_cast<Gtk::CheckMenuItem*>(mic)->get_active());
  gtktest::xdotool({"key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return gtktest::shownMenuItem("Mic") == nullptr; }));

  core.audio.devices.clear();
  click(*audioButton());
  Gtk::Window* prompt = nullptr;
  ASSERT_TRUE(pump_until([&] { return (prompt = gtktest::shownWindowTitled("Prompt")) != nullptr; }));
  auto* dialog = dynamic_cast<Gtk::MessageDialog*>(prompt);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->property_text().get_value(), "no_audio_input_device_tip");
  dialog->response(Gtk::RESPONSE_OK);
  EXPECT_TRUE(pump_until([&] { return gtktest::shownWindowTitled("Prompt") == nullptr; }));
}

// The selector as a view: the builder's view once the devices arrive, and
// its store function writes the host's option; nothing without a device or
// when the list cannot be read.
TEST(AudioInputView, ShowsTheBuildersViewWhileThereAreDevices) {
  cmtest::FakeAudioInputCalls calls(app::glib_scheduler());
  calls.devices = {"Mic", "Line"};
  calls.options["audio-input"] = "Line";
  std::vector<std::string> shown;
  std::string current;
  std::function<void(const std::string&)> store;
  auto* view = Gtk::manage(new AudioInputView(
      calls, {},
      [&](const std::vector<std::string>& devices, const std::string& cur, std::function<void(const std::string&)> set) {
        shown = devices;
        current = cur;
        store = std::move(set);
        auto* card = Gtk::make_managed<Gtk::Label>("Audio Input Device");
        card->set_name("audio-card");
        return card;
      },
      false, false));
  TestWindow w(view, 300, 200);
  ASSERT_TRUE(pump_until([&] { return findNamed(*view, "audio-card") != nullptr; }));
  EXPECT_EQ(shown, calls.devices);
  EXPECT_EQ(current, "Line");
  store("Mic");
  ASSERT_TRUE(pump_until([&] { return calls.options["audio-input"] == "Mic"; }));
  EXPECT_TRUE(calls.calls_of("setVoiceCallInputDevice").empty());

  calls.devices.clear();
  view->rebuild();
  EXPECT_TRUE(pump_until([&] { return findNamed(*view, "audio-card") == nullptr; }));
  calls.devices = {"Mic"};
  calls.listFails = true;
  view->rebuild();
  gtktest::settle();
  EXPECT_EQ(findNamed(*view, "audio-card"), nullptr);
  calls.listFails = false;
  view->rebuild();
  EXPECT_TRUE(pump_until([&] { return findNamed(*view, "audio-card") != nullptr; }));
}

// The window's tabs are the shared tab bar's chips: a message from the
// connection that is not selected raises a badge on its chip; a click on that
// chip selects it, and the badge goes with the read messages.
TEST(ServerPage, UnreadBadgeOnTheSharedTabBar) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  chat.isConnManager = true;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(9, "987654321", true).dump()}});
  server.tabController.jumpToByKey("8");
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  auto* tabs = dynamic_cast<DesktopTab*>(findNamed(*page, "cm-tab-view"));
  ASSERT_NE(tabs, nullptr);
  ASSERT_TRUE(pump_until([&] { return tabs->chip("8") && tabs->chip("9"); }));
  EXPECT_EQ(findNamed(*tabs->chip("9"), "cm-unread-badge"), nullptr);

  // The owner is typing to the first connection when the second one writes.
  chat.inputHasFocus = [] { return true; };
  server.handleEvent({{"name", "chat_server_mode"}, {"id", "9"}, {"text", "hello"}});
  ASSERT_TRUE(pump_until([&] { return tabs->chip("9") && findNamed(*tabs->chip("9"), "cm-unread-badge"); }));
  EXPECT_EQ(findNamed(*tabs->chip("8"), "cm-unread-badge"), nullptr);

  ASSERT_TRUE(pump_until([&] { return tabs->chip("9")->get_allocated_width() > 1; }));
  click(*tabs->chip("9"));
  ASSERT_TRUE(pump_until([&] { return server.selectedTab() == 1; }));
  // The window's selection hook (made with the window) reads the messages.
  server.findClient(9)->unreadChatCount->set(0);
  server.notifyListeners();
  EXPECT_TRUE(pump_until([&] { return tabs->chip("9") && !findNamed(*tabs->chip("9"), "cm-unread-badge"); }));
}

// A connection the tab bar selects on its own, as a new one, becomes the
// selected one for the window's hook too: the chat beside the card is then
// that peer's, not the previous one's.
TEST(ServerPage, ANewConnectionsCardRunsTheSelectionHook) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  chat.isConnManager = true;
  std::vector<std::string> selected;
  server.tabController.onSelected = [&](const std::string& key) {
    selected.push_back(key);
    if (auto c = server.findClient(std::stoi(key))) chat.changeCurrentKey({c->peerId, c->id});
  };
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  ASSERT_TRUE(pump_until([&] { return !selected.empty(); }));
  EXPECT_EQ(selected.back(), "8");
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(9, "987654321", true).dump()}});
  ASSERT_TRUE(pump_until([&] { return selected.back() == "9"; }));
  EXPECT_EQ(chat.currentKey.connId, 9);
  EXPECT_EQ(chat.currentKey.peerId, "987654321");
}

namespace {
// The texts of every label under `w`, shown or not.
void labelTexts(Gtk::Widget& w, std::vector<std::string>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&w)) out.push_back(label->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) labelTexts(*child, out);
}
}  // namespace

// A peer's flood in the window: the chat shows what its conversation keeps,
// each message at most its kept length, and the note on what was dropped.
TEST(ServerPage, AChatFloodShowsABoundedConversationAndTheNote) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  chat.isConnManager = true;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  // Words, as chat is: the labels wrap them (one long word takes GTK far
  // longer to lay out, which is not what this test is about).
  auto words = [](std::size_t bytes, const std::string& word) {
    std::string s;
    while (s.size() + word.size() <= bytes) s += word;
    return s;
  };
  const std::string kib = words(1024, "chat "), mib = words(1024 * 1024, "flood ");
  for (int i = 0; i < 2000; ++i) server.handleEvent({{"name", "chat_server_mode"}, {"id", "8"}, {"text", kib}});
  for (int i = 0; i < 20; ++i) server.handleEvent({{"name", "chat_server_mode"}, {"id", "8"}, {"text", mib}});
  ASSERT_NE(page->chatView(), nullptr);
  auto shown = [&] {
    std::vector<std::string> texts;
    labelTexts(*page->chatView(), texts);
    return texts;
  };
  ASSERT_TRUE(pump_until([&] {
    for (const auto& t : shown())
      if (t.find("from the peer were dropped: they came too fast") != std::string::npos) return true;
    return false;
  }));
  std::size_t bubbles = 0, longest = 0;
  for (const auto& t : shown()) {
    bubbles += t == kib || t.starts_with("flood ");
    longest = std::max(longest, t.size());
  }
  EXPECT_LE(bubbles, models::kChatMaxMessagesKept);
  EXPECT_LE(longest, models::kChatMaxMessageBytes);
}

namespace {
// The texts of the shown labels under `w`, in order.
void shownTexts(Gtk::Widget& w, std::vector<std::string>& out) {
  if (!w.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&w)) out.push_back(label->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) shownTexts(*child, out);
}
// The label under `w` whose text is `text`; null when none is.
Gtk::Widget* findLabel(Gtk::Widget& w, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && label->get_text() == text) return label;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children())
      if (auto* found = findLabel(*child, text)) return found;
  return nullptr;
}
}  // namespace

// Lines that come one by one, faster than the conversation takes in the
// peer's and then past what it keeps: the view shows exactly the model's conversation
// (oldest first, the counting note's latest count, the note on what was
// removed), and a new line leaves the bubbles already shown in place.
TEST(ServerPage, ChatLinesOneByOneShowTheConversationAndKeepTheBubblesShown) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  chat.isConnManager = true;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  auto ours = [](const std::string& t) {
    return t.starts_with("line ") || t.find("dropped") != std::string::npos || t.starts_with("Older messages");
  };
  auto shown = [&] {
    std::vector<std::string> texts, out;
    shownTexts(*page->chatView(), texts);
    for (auto& t : texts)
      if (ours(t)) out.push_back(std::move(t));
    return out;
  };
  auto expected = [&] {
    std::vector<std::string> out;
    const auto* body = chat.find(chat.currentKey);
    if (!body) return out;
    if (body->olderDropped) out.push_back("Older messages were removed");
    for (auto it = body->messages.rbegin(); it != body->messages.rend(); ++it) out.push_back(it->text);
    return out;
  };
  auto labelOf = [&](const std::string& text) -> Gtk::Widget* {
    return page->chatView() ? findLabel(*page->chatView(), text) : nullptr;
  };
  Gtk::Widget* first = nullptr;
  for (int i = 0; i < 260; ++i) {
    const std::string line = "line " + std::to_string(i);
    // The peer's first lines, some beyond its rate (counted in one note),
    // then the owner's own, which no rate holds back.
    if (i < 30) {
      server.handleEvent({{"name", "chat_server_mode"}, {"id", "8"}, {"text", line}});
    } else {
      chat.insertMessage(chat.currentKey, models::ChatMessage{chat.localUser, 0, line});
      chat.notifyListeners();
    }
    ASSERT_TRUE(pump_until([&] { return !expected().empty() && shown() == expected(); })) << "after line " << i;
    if (i == 1) first = labelOf("line 1");
    if (i == 5) {
      EXPECT_EQ(labelOf("line 1"), first) << "a new line laid the conversation out again";
    }
  }
  const auto* body = chat.find(chat.currentKey);
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->olderDropped);
  EXPECT_EQ(shown().front(), "Older messages were removed");
}

// Each bubble's top corner towards its author's side is square, the other
// rounded: the peer's at the top left, the owner's at the top right.
TEST(ServerPage, ChatBubblesSquareTheTopCornerOnTheirAuthorsSide) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  chat.isConnManager = true;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  chat.changeCurrentKey({"123456789", 8});
  chat.insertMessage(chat.currentKey, models::ChatMessage{models::ChatUser{"123456789", "Peer"}, 0, "from the peer"});
  chat.insertMessage(chat.currentKey, models::ChatMessage{chat.localUser, 0, "from the owner"});
  auto* view = Gtk::manage(new ChatPageView(chat, {}));
  TestWindow w(view, 400, 490);
  view->refresh();
  const auto& p = theme::VqPalette::light();
  auto bubbleOf = [&](const std::string& text) -> Gtk::Widget* {
    for (Gtk::Widget* at = findLabel(*view, text); at; at = at->get_parent())
      if (dynamic_cast<VqSurface*>(at)) return at;
    return nullptr;
  };
  Gtk::Widget* peer = nullptr;
  Gtk::Widget* owner = nullptr;
  ASSERT_TRUE(pump_until([&] {
    peer = bubbleOf("from the peer");
    owner = bubbleOf("from the owner");
    return peer && owner && peer->get_mapped() && owner->get_mapped() && peer->get_allocated_width() > 20;
  }));
  gtktest::wait_redraw(*owner);
  // The pixel one in from each top corner: the fill where the corner is
  // square, the page behind it where it is rounded.
  auto corner = [](Gtk::Widget& bubble, bool right) {
    int x = 0, y = 0;
    gtktest::widget_origin(bubble, x, y);
    return gtktest::screen_pixel(right ? x + bubble.get_allocated_width() - 2 : x + 1, y + 1);
  };
  const std::uint32_t peerFill = p.surfaceAlt.argb & 0xFFFFFF, ownerFill = p.accent.argb & 0xFFFFFF;
  EXPECT_EQ(corner(*peer, false), peerFill);
  EXPECT_NE(corner(*peer, true), peerFill);
  EXPECT_EQ(corner(*owner, true), ownerFill);
  EXPECT_NE(corner(*owner, false), ownerFill);
}

#include "widgets/insecure_prompt.h"

// The prompt in a session's real dialog manager: Escape and Enter both
// disconnect (the answer, then the tab closes), Continue goes on without
// closing, a second prompt replaces the first, other types show nothing.
TEST(InsecureConnectionPrompt, EscapeAndEnterDisconnectContinueGoesOn) {
  auto* overlay = Gtk::manage(new Gtk::Overlay());
  overlay->add(*Gtk::manage(new Gtk::EventBox()));
  TestWindow w(overlay, 640, 360);
  OverlayDialogManager dm(*overlay);
  std::vector<std::string> log;
  SessionDialogCalls s;
  s.sessionId = "sid";
  s.closeConnection = [&] { log.push_back("close"); };
  struct Core : app_test::FakeCoreApi {
    std::vector<std::string>& log;
    explicit Core(std::vector<std::string>& l) : log(l) {}
    Task<void> sessionSetCommon(const std::string& sid, const std::string& key, const std::string& value) override {
      log.push_back(sid + " " + key + "=" + value);
      return Task<void>::ready({});
    }
  };
  auto calls = std::make_shared<Core>(log);
  const std::string type = "insecure-connection-nocancel-hasclose";
  const auto show = [&](const std::string& title) {
    return showInsecureConnectionPrompt(s, dm, calls, type, title, "conn-e2ee-unavailable-tip", "");
  };
  EXPECT_FALSE(showInsecureConnectionPrompt(s, dm, calls, "error", "Error", "x", ""));
  EXPECT_EQ(dm.count(), 0u);

  ASSERT_TRUE(show("Host Key Changed"));
  ASSERT_TRUE(show("Insecure Connection"));
  ASSERT_TRUE(pump_until([&] { return dm.card(dm.topTag()) != nullptr; }));
  EXPECT_EQ(dm.count(), 1u) << "the second prompt replaces the first";
  Gtk::Widget* card = dm.card(dm.topTag());
  auto* title = static_cast<Gtk::Label*>(findNamed(*card, "msgbox-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->get_text(), "Insecure Connection");
  auto* text = static_cast<Gtk::Label*>(findNamed(*card, "msgbox-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->get_selectable());
  ASSERT_NE(findNamed(*card, "dialog-button-Disconnect"), nullptr);

  for (const char* key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    log.clear();
    if (dm.count() == 0) {
      ASSERT_TRUE(show("Insecure Connection"));
    }
    ASSERT_TRUE(pump_until([&] { return dm.card(dm.topTag()) != nullptr; }));
    // No window manager: the keyboard goes to the window under the pointer.
    gtktest::point_at(*overlay, 10, 10);
    gtktest::xdotool({"key", key});
    ASSERT_TRUE(pump_until([&] { return log.size() == 2u; }));
    EXPECT_EQ(log, (std::vector<std::string>{"sid continue-insecure-connection=N", "close"}));
    EXPECT_EQ(dm.count(), 0u);
  }

  log.clear();
  ASSERT_TRUE(show("Insecure Connection"));
  ASSERT_TRUE(pump_until([&] { return dm.card(dm.topTag()) != nullptr; }));
  Gtk::Widget* goOn = findNamed(*dm.card(dm.topTag()), "dialog-button-Continue");
  ASSERT_NE(goOn, nullptr);
  ASSERT_TRUE(pump_until([&] { return goOn->get_allocated_width() > 1; }));
  click(*goOn);
  ASSERT_TRUE(pump_until([&] { return dm.count() == 0u; }));
  EXPECT_EQ(log, std::vector<std::string>{"sid continue-insecure-connection=Y"});
}

#include "fake_core.h"

// While the peer's remote mouse moved within 120 ms of the pointer entering
// the card, the card absorbs clicks; once the pointer comes back without a
// recent remote movement, the same click works.
TEST(ServerPage, RemoteInputBlockAbsorbsClicksOnTheCard) {
  cmtest::FakeCmCore core(glib_scheduler());
  cmtest::FakeWindow window;
  app::testing::FakeCore calls(glib_scheduler());
  models::ServerModel server(core, glib_scheduler(), &window, {.connectionManager = true, .poll = false});
  models::ChatModel chat(server);
  models::CmFileModel files(server, &chat);
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", false).dump()}});
  ServerPage::Hooks hooks;
  hooks.coreCalls = &calls;
  calls.mouseTime = static_cast<double>(glib_scheduler().unix_ms()) + 60'000;  // the peer's mouse keeps moving
  auto* page = Gtk::manage(new ServerPage(server, chat, files, hooks));
  TestWindow w(page, 300, 490);
  Gtk::Widget* accept = findNamed(*page, "cm-button-Accept");
  ASSERT_NE(accept, nullptr);
  ASSERT_TRUE(gtktest::point_at(*accept, 10, 10));
  ASSERT_TRUE(pump_until([&] { return !calls.calls_of("mainGetMouseTime").empty(); }));
  pump_until([] { return false; }, std::chrono::milliseconds(300));  // every check of the entry has answered
  click(*accept);
  pump_until([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_TRUE(core.calls_of("cmLoginRes").empty());
  // Nor do keys: the remote user's keyboard does not press the card's
  // button either, focused or not.
  accept->grab_focus();
  gtktest::xdotool({"key", "space"});
  gtktest::xdotool({"key", "Return"});
  pump_until([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_TRUE(core.calls_of("cmLoginRes").empty());

  // The pointer leaves and comes back; the remote mouse is quiet now.
  calls.mouseTime = 0;
  gtktest::xdotool({"mousemove", "600", "600"});
  gtktest::settle();
  const std::size_t asked = calls.calls_of("mainGetMouseTime").size();
  ASSERT_TRUE(gtktest::point_at(*accept, 10, 10));
  ASSERT_TRUE(pump_until([&] { return calls.calls_of("mainGetMouseTime").size() > asked; }));
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  click(*accept);
  EXPECT_TRUE(pump_until([&] { return !core.calls_of("cmLoginRes").empty(); }));
}

namespace {
// A waiting connection's models with the remote-click guard's core calls.
struct GuardedCm {
  cmtest::FakeCmCore core{glib_scheduler()};
  cmtest::FakeWindow window;
  app::testing::FakeCore calls{glib_scheduler()};
  models::ServerModel server{core, glib_scheduler(), &window, {.connectionManager = true, .poll = false}};
  models::ChatModel chat{server};
  models::CmFileModel files{server, &chat};
  GuardedCm() {
    server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", false).dump()}});
  }
  ServerPage* page() {
    ServerPage::Hooks hooks;
    hooks.coreCalls = &calls;
    return Gtk::manage(new ServerPage(server, chat, files, hooks));
  }
};
}  // namespace

// The window coming back to the front tests the blocks again, as the
// pointer entering them does: the peer's remote mouse may have brought it.
TEST(ServerPage, TheWindowComingToTheFrontRetestsTheBlocks) {
  GuardedCm m;
  auto& calls = m.calls;
  auto* page = m.page();
  TestWindow w(page, 300, 490);
  gtktest::xdotool({"mousemove", "1000", "760"});
  gtktest::settle();
  const std::size_t asked = calls.calls_of("mainGetMouseTime").size();
  auto* top = dynamic_cast<Gtk::Window*>(page->get_toplevel());
  ASSERT_NE(top, nullptr);
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  focus->focus_change.window = GDK_WINDOW(g_object_ref(top->get_window()->gobj()));
  focus->focus_change.in = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(top->gobj()), focus);
  gdk_event_free(focus);
  // One check per block.
  EXPECT_TRUE(pump_until([&] { return calls.calls_of("mainGetMouseTime").size() >= asked + 2; }));
}

// The page is built anew at each change of its models: the card it replaces
// is destroyed, not kept beside the window (a transfer's thousands of
// changes would each leave a whole card behind), and so is the tab view once
// no connection is left.
TEST(ServerPage, ARebuildDestroysTheCardItReplaces) {
  // Made first, gone last: a card kept by mistake may still be finalized
  // as the test ends.
  std::array<bool, 3> gone{};
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(8, "123456789", true).dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 300, 490);
  Gtk::Widget* disconnect = nullptr;
  ASSERT_TRUE(pump_until([&] { return (disconnect = findNamed(*page, "cm-button-Disconnect")) != nullptr; }));
  for (bool& flag : gone) {
    g_object_weak_ref(
        G_OBJECT(disconnect->gobj()), [](gpointer f, GObject*) { *static_cast<bool*>(f) = true; }, &flag);
    g_object_set_data(G_OBJECT(disconnect->gobj()), "built-before", GINT_TO_POINTER(1));
    server.notifyListeners();
    ASSERT_TRUE(pump_until([&] {
      Gtk::Widget* now = findNamed(*page, "cm-button-Disconnect");
      return now && !g_object_get_data(G_OBJECT(now->gobj()), "built-before");
    })) << "the page was not built anew";
    EXPECT_TRUE(flag) << "the card of build " << (&flag - gone.data()) << " outlived its replacement";
    disconnect = findNamed(*page, "cm-button-Disconnect");
  }
  // The last connection gone, its tab view goes with it; the next
  // connection gets a tab view of its own.
  server.handleEvent({{"name", "on_client_remove"}, {"id", "8"}, {"close", "true"}});
  ASSERT_TRUE(pump_until([&] { return findNamed(*page, "cm-tab-view") == nullptr; }));
  server.handleEvent({{"name", "add_connection"}, {"client", cmtest::clientJson(9, "987654321", true).dump()}});
  EXPECT_TRUE(pump_until([&] { return findNamed(*page, "cm-button-Disconnect") != nullptr; }));
}
