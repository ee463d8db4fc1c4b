// The install window of the real norvalis program ("--install"), read
// through the accessibility bus: 800 x 600 without a title bar, with the
// folder an installation goes to in its path field; "Accept and Install"
// switches the system service on as root, through the administrator prompt
// and stand-ins for sudo and systemctl on the PATH, and the page says how it
// went (on a machine without systemctl, why nothing was installed);
// "Run without install" starts the program again with "--noinstall" and the
// first one ends with 0. In a dark look its texts stay legible. "Change path" goes through the folder
// chooser and appends the program's name; a chosen folder that is not empty
// warns and asks, one the program's user cannot list is an error, and a
// close request ends the program even with a dialog open. With the warning
// and the note on the outcome both shown, the buttons stay in the window.
#include "install_page.h"
#include "keyboard_walk.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

using e2etest::kNotEmptyTip;
using e2etest::programs_with;

class UiInstallPage : public e2etest::InstallPageTest {};

constexpr const char* kNoSystemctl =
    "Installation failed!\nThe system service cannot be started or stopped: systemctl was not found";

// A chosen folder becomes the folder plus "NorValis"; when that one holds
// something, the orange tip shows under the path and "Accept and install"
// asks first: Cancel leaves the page idle, Continue starts the install.
TEST_F(UiInstallPage, AFolderThatIsNotEmptyWarnsAndAsksBeforeInstalling) {
  // (The folder shown at the start is this build's installation folder,
  // which the machine may hold already: the tip may show for it.)
  const auto folder = choose_a_folder_that_is_not_empty();
  ASSERT_FALSE(HasFailure());
  shot("install-page-warning");

  click(enabled_button("Accept and install"));
  // The dialog's message names the chosen folder below the picked one.
  const std::string message = std::string(kNotEmptyTip) + "\n" + folder.string();
  ASSERT_TRUE(wait_shown("label", message)) << context();
  EXPECT_TRUE(shown("label", "Warning"));
  EXPECT_FALSE(accept_enabled());
  click(enabled_button("Cancel"));
  ASSERT_TRUE(wait_gone("label", message)) << context();
  EXPECT_TRUE(testsupport::wait_until([&] { return accept_enabled(); }, 10s, 100ms));
  EXPECT_FALSE(shown("label", kNoSystemctl));

  click(enabled_button("Accept and install"));
  ASSERT_TRUE(wait_shown("label", message)) << context();
  click(enabled_button("Continue"));
  EXPECT_TRUE(wait_shown("label", kNoSystemctl)) << context();
  EXPECT_TRUE(wait_gone("label", message));
}

// The page at its 800 x 600 with both the folder's warning and the note on
// how the installation went: its buttons stay on screen inside the window,
// where the pointer, the keyboard and a screen reader each press them, and
// the note that answers "Accept and install" is in view too.
TEST_F(UiInstallPage, WithTheWarningAndTheNoteItsButtonsStayInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(choose_a_folder_that_is_not_empty());
  ASSERT_FALSE(HasFailure());
  click(enabled_button("Accept and install"));
  ASSERT_TRUE(wait_shown("push button", "Continue")) << context();
  click(enabled_button("Continue"));
  ASSERT_TRUE(wait_shown("label", kNoSystemctl)) << context();
  shot("install-page-warning-and-note");

  std::optional<AccessibleNode> frame;
  for (const auto& n : bus_.tree())
    if (n.role == "frame" && n.showing) frame = n;
  ASSERT_TRUE(frame) << context();
  const auto inside = [&](const AccessibleNode& n) {
    return n.x >= frame->x && n.y >= frame->y && n.x + n.width <= frame->x + frame->width &&
           n.y + n.height <= frame->y + frame->height;
  };
  const auto where = [](const AccessibleNode& n) {
    return std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" +
           std::to_string(n.height);
  };
  for (const auto& [role, name] : std::vector<std::pair<std::string, std::string>>{
           {"push button", "Accept and install"},
           {"push button", "Cancel"},
           {"push button", "Run without install"},
           {"push button", "Change path"},
           {"label", kNoSystemctl}}) {
    const auto n = shown(role, name);
    ASSERT_TRUE(n) << name << "\n" << context();
    EXPECT_TRUE(inside(*n)) << name << " at " << where(*n) << ", the window at " << where(*frame);
  }

  // The pointer: a click at the button's centre on the screen opens the
  // folder's dialog again.
  click(enabled_button("Accept and install"));
  ASSERT_TRUE(wait_shown("push button", "Continue")) << context();
  click(enabled_button("Cancel"));
  ASSERT_TRUE(wait_gone("push button", "Continue")) << context();
  ASSERT_TRUE(testsupport::wait_until([&] { return accept_enabled(); }, 30s, 100ms)) << context();

  // The keyboard and a screen reader: the page given the keyboard, Tab
  // reaches every control, and one reached presses with Return.
  const std::string id = wait_window(frame->name);
  ASSERT_FALSE(id.empty()) << context();
  xdo({"windowfocus", "--sync", id});
  const auto page = [&] { return bus_.tree(); };
  EXPECT_EQ(e2etest::window_faults(bus_, ui_.display(), page, "the install page with its note"), "");
  // Each stop of Tab is a named control in view whole: in the window's
  // footer, or in the form, which scrolls to one below its fold.
  std::optional<AccessibleNode> form;
  for (const auto& n : bus_.tree())
    if (n.role == "scroll pane" && n.showing && n.y == frame->y) form = n;
  ASSERT_TRUE(form) << context();
  const auto in_view = [&](const AccessibleNode& n) {
    const bool inForm = n.y >= form->y && n.y + n.height <= form->y + form->height;
    return inside(n) && (inForm || n.y >= form->y + form->height);
  };
  const e2etest::TabWalker walk(ui_.display(), page);
  if (walk.current(3s).empty()) xdo({"key", "Tab"});
  std::vector<std::string> round{walk.current()};
  for (int i = 0; i < 30; ++i) {
    const auto nodes = bus_.tree();
    const AccessibleNode* f = e2etest::focused_node(nodes);
    ASSERT_TRUE(f) << context();
    EXPECT_FALSE(f->name.empty()) << "a " << f->role << " without a name at " << where(*f);
    EXPECT_TRUE(in_view(*f)) << f->role << " '" << f->name << "' at " << where(*f) << " with the form at "
                             << where(*form);
    const std::string next = walk.after("Tab", round.back());
    if (std::find(round.begin(), round.end(), next) != round.end()) break;
    round.push_back(next);
  }
  EXPECT_GE(round.size(), 7u) << context();
  walk.forward([](const AccessibleNode& n) { return n.name == "Accept and install"; });
  ASSERT_TRUE(e2etest::focus_on(bus_.tree(), "push button", "Accept and install")) << context();
  const auto focused = shown("push button", "Accept and install");
  ASSERT_TRUE(focused);
  EXPECT_TRUE(inside(*focused)) << "focused at " << where(*focused);
  xdo({"key", "Return"});
  ASSERT_TRUE(wait_shown("push button", "Continue")) << context();
  click(enabled_button("Cancel"));
  ASSERT_TRUE(wait_gone("push button", "Continue")) << context();
  ASSERT_TRUE(testsupport::wait_until([&] { return accept_enabled(); }, 30s, 100ms)) << context();

  // A screen reader's press.
  const auto accept = shown("push button", "Accept and install");
  ASSERT_TRUE(accept);
  // GTK offers the button's press under its translated name ("Click").
  const auto actions = bus_.actions(*accept);
  ASSERT_EQ(actions.size(), 1u) << context();
  ASSERT_TRUE(bus_.do_action(*accept, actions.front())) << context();
  EXPECT_TRUE(wait_shown("push button", "Continue")) << context();
}

// A chosen folder that the program's user cannot list: the error shows
// under the path, and "Accept and install" shows it in an "Error" dialog
// whose OK leaves the page idle without installing.
TEST_F(UiInstallPage, AFolderTheUserCannotListIsAnErrorAndInstallsNothing) {
  const auto parent = parent_with("NorValis");
  std::ofstream(parent / "NorValis" / "secret") << "x";
  std::filesystem::permissions(parent / "NorValis", std::filesystem::perms::owner_all);  // root's alone
  ASSERT_NO_FATAL_FAILURE(choose_folder(parent));
  const std::string folder = (parent / "NorValis").string();
  const auto errorLine = [&]() -> std::optional<AccessibleNode> {
    for (const auto& n : bus_.tree())
      if (n.role == "label" && n.showing && n.name.rfind("Error: ", 0) == 0 && n.name.find(folder) != std::string::npos)
        return n;
    return std::nullopt;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return errorLine().has_value(); }, 30s, 100ms)) << context();

  click(enabled_button("Accept and install"));
  ASSERT_TRUE(wait_shown("label", "Error")) << context();
  click(enabled_button("OK"));
  ASSERT_TRUE(wait_gone("push button", "OK")) << context();
  EXPECT_TRUE(testsupport::wait_until([&] { return accept_enabled(); }, 10s, 100ms));
  EXPECT_FALSE(shown("label", kNoSystemctl));
}

// The window manager's close request ends the program with 0, also while
// the folder dialog is open over the locked page.
TEST_F(UiInstallPage, ACloseRequestWithTheDialogOpenEndsTheProgram) {
  choose_a_folder_that_is_not_empty();
  ASSERT_FALSE(HasFailure());
  click(enabled_button("Accept and install"));
  ASSERT_TRUE(wait_shown("push button", "Continue")) << context();

  std::string window;
  std::istringstream in(xdo({"search", "--onlyvisible", "--pid", std::to_string(ui_.pid())}));
  std::getline(in, window);
  ASSERT_FALSE(window.empty()) << context();
  ASSERT_TRUE(e2etest::request_close(ui_.display(), window));
  const auto ended = ui_.wait(60s);
  EXPECT_FALSE(ended.timed_out) << context();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// The page shows where an installation goes. On a machine without
// systemctl "Accept and install" says why nothing was installed and leaves
// the page free for another try or to close it.
TEST_F(UiInstallPage, WithoutSystemctlAcceptSaysWhyNothingWasInstalled) {
  std::optional<AccessibleNode> frame;
  for (const auto& n : bus_.tree())
    if (n.role == "frame" && n.showing) frame = n;
  ASSERT_TRUE(frame) << context();
  EXPECT_EQ(frame->width, 800);
  EXPECT_EQ(frame->height, 600);
  std::string path;
  for (const auto& n : bus_.tree())
    if (n.role == "text" && n.showing) path = bus_.text(n).value_or("");
  EXPECT_FALSE(path.empty()) << context();
  EXPECT_EQ(path.rfind('/', 0), 0u) << path;
  EXPECT_TRUE(shown("check box", "Create start menu shortcuts"));

  click(enabled_button("Accept and install"));
  // Where this build's folder already holds an installation, the page asks
  // first.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return shown("label", kNoSystemctl).has_value() || shown("push button", "Continue").has_value(); }, 30s,
      100ms))
      << context();
  if (shown("push button", "Continue")) click(enabled_button("Continue"));
  ASSERT_TRUE(wait_shown("label", kNoSystemctl)) << context();
  EXPECT_TRUE(prompt_pids().empty()) << "no administrator prompt without a service to switch";
  for (const char* name : {"Accept and install", "Cancel", "Change path"}) {
    auto b = shown("push button", name);
    ASSERT_TRUE(b) << name;
    EXPECT_TRUE(b->sensitive) << name;
  }
  EXPECT_FALSE(shown("progress bar", ""));
  shot("install-page-no-systemctl");
}

struct ServiceCase {
  const char* name;
  const char* systemctl;  // what the test's systemctl does after noting its call
  const char* note;       // what the page then says
  const char* rootError;  // the administrator prompt's error, where it shows one
};
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class UiInstallPageService : public UiInstallPage, public ::testing::WithParamInterface<ServiceCase> {
 protected:
  UiInstallPageService() { systemctl_ = GetParam().systemctl; }
};

// "Accept and install" locks the page and opens the administrator prompt;
// the password typed there with Return runs systemctl as root to enable and
// start the service, and the page says how it went: after a success only
// Cancel is left, after a failure (which the prompt shows first) the page
// may be tried again.
TEST_P(UiInstallPageService, AcceptSwitchesTheServiceOnAsRootAndSaysHowItWent) {
  click(enabled_button("Accept and install"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (shown("push button", "Continue")) click(enabled_button("Continue"));
        for (const auto& n : bus_.tree())
          if (n.role == "password text" && n.showing) return true;
        return false;
      },
      60s, 200ms))
      << "no administrator prompt\n" << context();
  for (const char* name : {"Accept and install", "Cancel", "Change path"}) {
    auto b = shown("push button", name);
    ASSERT_TRUE(b) << name;
    EXPECT_FALSE(b->sensitive) << name << " while the prompt is open";
  }
  ASSERT_NO_FATAL_FAILURE(focus_prompt());
  xdo({"type", "secret"});
  xdo({"key", "Return"});
  if (GetParam().rootError) {
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.showing && n.name.find(GetParam().rootError) != std::string::npos) return true;
          return false;
        },
        60s, 200ms))
        << "the prompt does not show the failure\n" << context();
    ASSERT_NO_FATAL_FAILURE(focus_prompt());
    xdo({"key", "Return"});
  }
  ASSERT_TRUE(wait_shown("label", GetParam().note, 60s)) << context();
  EXPECT_EQ(systemctl_calls(), "enable norvalis\nstart norvalis\n");
  EXPECT_TRUE(testsupport::wait_until([&] { return prompt_pids().empty(); }, 30s, 100ms));
  auto cancel = shown("push button", "Cancel");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->sensitive);
  EXPECT_EQ(accept_enabled(), GetParam().rootError != nullptr);
  shot(std::string("install-page-service-") + GetParam().name);
}

const ServiceCase kServiceCases[] = {
    {"Started", "exit 0\n", "Installation successful!\nThe system service is installed and running. Close this window to leave.",
     nullptr},
    {"Refused",
     "echo 'Failed to enable unit: Unit file norvalis.service does not exist.'\nexit 1\n",
     "Installation failed!\nThe system service could not be started: the command run as root failed",
     "Unit file norvalis.service does not exist."},
};
INSTANTIATE_TEST_SUITE_P(Outcomes, UiInstallPageService, ::testing::ValuesIn(kServiceCases),
                         [](const ::testing::TestParamInfo<ServiceCase>& i) { return std::string(i.param.name); });

// The page as a screen-reader and keyboard user meets it, and every text of
// it legible (the dark looks below too), the warning under the path among
// them.
TEST_F(UiInstallPage, IsNamedReachableAndLegible) {
  const auto page = [&] { return bus_.tree(); };
  // The page opens with the keyboard on its first control.
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::focused_node(page()) != nullptr; }, 30s, 200ms))
      << "nothing focused in the new window\n" << context();
  choose_a_folder_that_is_not_empty();
  ASSERT_FALSE(HasFailure());
  // No window manager here: the page is given the keyboard.
  std::string frame;
  for (const auto& n : page())
    if (n.role == "frame" && n.showing) frame = n.name;
  // The window bears the program's name, as the desktop's window list shows it.
  EXPECT_EQ(frame, "NorValis");
  const std::string id = wait_window(frame);
  ASSERT_FALSE(id.empty()) << context();
  xdo({"windowfocus", "--sync", id});
  xdo({"mousemove", "0", "0"});
  EXPECT_EQ(e2etest::window_faults(bus_, ui_.display(), page, "the install page"), "");
  EXPECT_EQ(e2etest::faint_texts(bus_, ui_.display(), page(), "the install page"), "");
}

TEST_F(UiInstallPage, RunWithoutInstallRestartsTheProgram) {
  click(enabled_button("Run without install"));
  const auto ended = ui_.wait(60s);
  EXPECT_FALSE(ended.timed_out) << context();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(testsupport::wait_until([&] { return !programs_with("--noinstall", ui_.home()).empty(); }, 30s, 100ms));
}

struct DarkLook {
  const char* name;
  const char* gtkTheme;   // GTK_THEME, where set
  const char* localToml;  // the program's own options, where set
};
void PrintTo(const DarkLook& look, std::ostream* os) { *os << look.name; }

class UiInstallPageDark : public UiInstallPage, public ::testing::WithParamInterface<DarkLook> {
 protected:
  UiInstallPageDark() {
    if (GetParam().gtkTheme) extra_env_["GTK_THEME"] = GetParam().gtkTheme;
    if (GetParam().localToml) local_toml_ = GetParam().localToml;
  }
};

// The title, the agreement sentence, the note on the options and the
// warning under the path, measured on the screen against what lies behind
// them.
TEST_P(UiInstallPageDark, TheTitleAndTheAgreementAreLegible) {
  const std::string tip = "By starting the installation, you accept the license agreement.";
  ASSERT_TRUE(wait_shown("label", tip)) << context();
  choose_a_folder_that_is_not_empty();
  ASSERT_FALSE(HasFailure());
  // The pointer off the page: no control shows its hover.
  xdo({"mousemove", "0", "0"});
  const auto pic = e2etest::grab_screen(ui_.display());
  shot(std::string("install-page-dark-") + (GetParam().gtkTheme ? "gtk" : "own"));
  for (const std::string& name : {std::string("Installation"), tip}) {
    auto n = shown("label", name);
    ASSERT_TRUE(n) << name;
    const auto c = e2etest::text_colours(pic, n->x, n->y, n->width, n->height);
    ASSERT_TRUE(c.found) << name;
    EXPECT_GE(c.ratio, 4.5) << name << std::hex << ": #" << c.text << " on #" << c.background;
    // Dark: the background is the darker of the two.
    EXPECT_LT(e2etest::contrast_ratio(c.background, 0x000000), e2etest::contrast_ratio(c.text, 0x000000)) << name;
  }
  EXPECT_EQ(e2etest::faint_texts(bus_, ui_.display(), bus_.tree(), std::string("the install page in ") + GetParam().name),
            "");
}

const DarkLook kDarkLooks[] = {
    {"GtkThemeAdwaitaDark", "Adwaita:dark", nullptr},
    {"TheProgramsDarkTheme", nullptr, "[options]\ntheme = 'dark'\n"},
};
INSTANTIATE_TEST_SUITE_P(Looks, UiInstallPageDark, ::testing::ValuesIn(kDarkLooks),
                         [](const ::testing::TestParamInfo<DarkLook>& i) { return std::string(i.param.name); });

}  // namespace
