// The consent asked before typing into a Linux peer on Wayland: who is asked,
// what OK and Cancel do to the connection and the peer, and a failing action
// or a failing store. The guarded action finishes when the test says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "fake_core_api.h"
#include "models/wayland_keyboard_prompt.h"

namespace {

using namespace app::models;
using app::Completer;
using app::Task;

TEST(WaylandKeyboardPrompt, AskedOnlyForWaylandPeersWithoutConsentOrAnEarlierOk) {
  clearWaylandKeyboardPromptSuppressedForConnection("c1");
  EXPECT_FALSE(shouldShowWaylandKeyboardPrompt(false, "c1", false));  // not Linux, or Linux on X11
  EXPECT_FALSE(shouldShowWaylandKeyboardPrompt(true, "c1", true));    // consent remembered
  EXPECT_TRUE(shouldShowWaylandKeyboardPrompt(false, "c1", true));
  setWaylandKeyboardPromptSuppressedForConnection("c1");
  EXPECT_FALSE(shouldShowWaylandKeyboardPrompt(false, "c1", true));
  EXPECT_TRUE(shouldShowWaylandKeyboardPrompt(false, "c2", true));  // another connection to the same peer
  clearWaylandKeyboardPromptSuppressedForConnection("c1");            // the connection ended
  EXPECT_TRUE(shouldShowWaylandKeyboardPrompt(false, "c1", true));
}

// The core remembers the consent: each write stays open until the test
// completes it.
struct ConsentCore final : app_test::FakeCoreApi {
  std::vector<std::string>& log;
  std::vector<Completer<void>> stores;
  explicit ConsentCore(std::vector<std::string>& log) : log(log) {}
  Task<void> mainSetPeerOption(const std::string& id, const std::string& key, const std::string& value) override {
    log.push_back("persist " + id + " " + key + "=" + value);
    stores.emplace_back();
    return stores.back().task();
  }
};

struct Rig {
  std::vector<std::string> log;
  std::vector<Completer<void>> actions;
  std::shared_ptr<ConsentCore> core = std::make_shared<ConsentCore>(log);
  std::vector<Completer<void>>& stores = core->stores;
  std::shared_ptr<WaylandKeyboardPrompt> prompt;
  explicit Rig(std::string conn) {
    clearWaylandKeyboardPromptSuppressedForConnection(conn);
    WaylandKeyboardPromptDeps d;
    d.connectionId = conn;
    d.peerId = "peer";
    d.core = core;
    d.guardedAction = [this] {
      log.push_back("action");
      actions.emplace_back();
      return actions.back().task();
    };
    d.close = [this] { log.push_back("close"); };
    d.toast = [this](const std::string& t) { log.push_back("toast " + t); };
    prompt = WaylandKeyboardPrompt::create(std::move(d));
  }
};

TEST(WaylandKeyboardPrompt, OkRunsTheActionOnceAndSuppressesOnlyThisConnection) {
  Rig r("ok-1");
  auto first = r.prompt->ok();
  auto second = r.prompt->ok();  // a double click while the action runs
  r.prompt->cancel();            // Escape while busy
  r.prompt->setRemember(true);   // the box is disabled while busy
  EXPECT_TRUE(r.prompt->busy());
  ASSERT_EQ(r.actions.size(), 1u);
  r.actions[0].complete({});
  EXPECT_TRUE(first.done());
  EXPECT_EQ(r.log, (std::vector<std::string>{"action", "close"}));
  EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection("ok-1"));
  EXPECT_TRUE(r.prompt->closed());
}

TEST(WaylandKeyboardPrompt, RememberPersistsTheConsentAndAFailedStoreShowsAToast) {
  for (bool storeFails : {false, true}) {
    Rig r("remember");
    r.prompt->setRemember(true);
    r.prompt->ok().detach();
    r.actions[0].complete({});
    ASSERT_EQ(r.stores.size(), 1u);
    r.stores[0].complete(storeFails ? app::Status(app::Err(std::string("disk full"))) : app::Status());
    std::vector<std::string> want{"action", "persist peer allow-wayland-keyboard=Y", "close"};
    if (storeFails) want.push_back("toast Failed");
    EXPECT_EQ(r.log, want);
    // Suppressed either way: this connection is not asked again.
    EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection("remember"));
  }
}

TEST(WaylandKeyboardPrompt, AFailingActionLeavesTheDialogOpenToAnswerAgain) {
  std::vector<std::string> lines;
  app::set_debug_print_sink([&](const std::string& l) { lines.push_back(l); });
  Rig r("fails");
  r.prompt->ok().detach();
  r.actions[0].complete(app::Err(std::string("peer refused")));
  app::set_debug_print_sink({});
  EXPECT_FALSE(r.prompt->busy());
  EXPECT_FALSE(r.prompt->closed());
  EXPECT_EQ(r.log, std::vector<std::string>{"action"});
  EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection("fails"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Failed to enable Wayland keyboard input consent: peer refused", 0), 0u);
  // Answered again: it goes through.
  r.prompt->ok().detach();
  r.actions[1].complete({});
  EXPECT_TRUE(r.prompt->closed());
}

TEST(WaylandKeyboardPrompt, CancelRunsNothingAndAsksAgainNextTime) {
  Rig r("cancel");
  r.prompt->cancel();
  r.prompt->cancel();
  EXPECT_EQ(r.log, std::vector<std::string>{"close"});
  auto late = r.prompt->ok();  // a press on a closed dialog
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(r.actions.empty());
  EXPECT_TRUE(shouldShowWaylandKeyboardPrompt(false, "cancel", true));
}

}  // namespace
