// The install as a desktop sees it: the files `cmake --install` puts down
// (into a scratch DESTDIR), each accepted by the validator its format has,
// and the list of them the install keeps; the usage text of "--help"; and
// the suite's check that it left the machine's install as it was.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "machine_apart.h"
#include "test_support.h"
#include "vexo_common/config/option_table.h"

namespace fs = std::filesystem;

namespace {

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("nv-install");
    auto r = install_again();
    install_ = r.exit_code == 0 ? r.out : "cmake --install failed: " + r.out + r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path installed(const std::string& rel) { return dir_->path() / "root/usr/local" / rel; }

  static testsupport::ProcessResult install_again() {
    testsupport::ProcessOptions o;
    o.env["DESTDIR"] = (dir_->path() / "root").string();
    return testsupport::run_process(
        {NORVALIS_CMAKE_COMMAND, "--install", testsupport::build_path("").string(), "--prefix", "/usr/local"}, o);
  }

  // The install's own list of what it put down, as the installed paths.
  static std::set<std::string> listed() {
    std::istringstream in(testsupport::read_file(installed("lib/norvalis/installed-files")));
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }

  static bool has_tool(const char* path) { return fs::exists(path); }

  // A PNG's width and height (bytes 16..23 of its header, big-endian); zero
  // for a file that is no PNG.
  static std::pair<int, int> png_size(const fs::path& file) {
    const std::string png = testsupport::read_file(file);
    if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
  }

  static testsupport::TempDir* dir_;
  static std::string install_;
};

testsupport::TempDir* Install::dir_ = nullptr;
std::string Install::install_;

TEST_F(Install, PutsDownTheLauncherIconsManualPageAndMetainfo) {
  const std::vector<std::string> files = {
      "bin/norvalis",
      "lib/norvalis/norvalis",
      "lib/systemd/system/norvalis.service",
      "share/applications/com.norvalis.app.desktop",
      "share/metainfo/com.norvalis.app.metainfo.xml",
      "share/norvalis/screenshots/main-window.png",
      "share/icons/hicolor/symbolic/apps/norvalis-symbolic.svg",
      "share/man/man1/norvalis.1",
      "share/icons/hicolor/scalable/apps/norvalis.svg",
      "share/icons/hicolor/16x16/apps/norvalis.png",
      "share/icons/hicolor/32x32/apps/norvalis.png",
      "share/icons/hicolor/64x64/apps/norvalis.png",
      "share/icons/hicolor/128x128/apps/norvalis.png",
      "share/icons/hicolor/256x256/apps/norvalis.png",
      "share/icons/hicolor/512x512/apps/norvalis.png",
  };
  for (const auto& f : files) EXPECT_TRUE(fs::exists(installed(f))) << f << "\n" << install_;
  // The install's list beside the program names every file and link it put
  // down (the debug information and the program's link in bin/ included),
  // each by its installed path, and nothing else: scripts/uninstall removes
  // by it.
  std::set<std::string> put_down;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(installed(""), ec)) {
    if (!e.is_directory() || e.is_symlink()) put_down.insert("/usr/local/" + e.path().lexically_relative(installed("")).string());
  }
  ASSERT_TRUE(put_down.contains("/usr/local/lib/norvalis/installed-files")) << install_;
  EXPECT_EQ(listed(), put_down);
  // Each size is a real picture of that size.
  for (int size : {16, 64, 512}) {
    const auto got = png_size(installed("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                        "/apps/norvalis.png"));
    EXPECT_EQ(got, std::make_pair(size, size));
  }
}

// The software centre's entry is named by its reverse-domain id, the
// program's GTK application id, names the launcher, links the homepage and
// shows the screenshot the build took of the main window, at the size it
// declares.
TEST_F(Install, TheMetainfoMatchesTheLauncherAndShowsTheBuildsScreenshot) {
  const std::string meta = testsupport::read_file(installed("share/metainfo/com.norvalis.app.metainfo.xml"));
  EXPECT_NE(meta.find("<id>com.norvalis.app</id>"), std::string::npos) << meta;
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">com.norvalis.app.desktop</launchable>"), std::string::npos);
  EXPECT_NE(meta.find("<url type=\"homepage\">https://"), std::string::npos);
  const size_t shot = meta.find("<image type=\"source\" width=\"");
  ASSERT_NE(shot, std::string::npos) << meta;
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(meta.c_str() + shot, "<image type=\"source\" width=\"%d\" height=\"%d\"", &width, &height), 2);
  EXPECT_EQ(png_size(installed("share/norvalis/screenshots/main-window.png")), std::make_pair(width, height));
}

// The installed program and libraries carry no debug information: it sits
// in ".debug" beside each, named by the binary's debug link, and the
// stripped program still runs.
TEST_F(Install, BinariesAreStrippedAndTheirDebugInformationKeptApart) {
  if (!has_tool("/usr/bin/objcopy") || !has_tool("/usr/bin/readelf")) GTEST_SKIP() << "binutils is not installed";
  auto has_section = [](const fs::path& file, const std::string& section) {
    auto r = testsupport::run_process({"/usr/bin/readelf", "-S", "-W", file.string()});
    return r.exit_code == 0 && r.out.find(" " + section + " ") != std::string::npos;
  };
  for (const std::string rel : {"lib/norvalis/norvalis", "lib/norvalis/lib/libnorvalis.so",
                                "lib/norvalis/lib/libnorvalis_app.so", "lib/norvalis/lib/libnorvalis_host.so"}) {
    SCOPED_TRACE(rel);
    const fs::path file = installed(rel);
    ASSERT_TRUE(fs::exists(file)) << install_;
    EXPECT_FALSE(has_section(file, ".debug_info"));
    EXPECT_FALSE(has_section(file, ".symtab"));
    const fs::path built = rel == "lib/norvalis/norvalis" ? testsupport::build_path("runner/norvalis")
                                                           : testsupport::build_path("runner/lib") / file.filename();
    if (!fs::exists(built) || !has_section(built, ".debug_info")) continue;  // a build without debug information
    const fs::path debug = file.parent_path() / ".debug" / (file.filename().string() + ".debug");
    EXPECT_TRUE(has_section(debug, ".debug_info")) << debug;
    testsupport::TempDir out("nv-debuglink");
    const fs::path link = out.path() / "link";
    ASSERT_EQ(testsupport::run_process({"/usr/bin/objcopy", "--dump-section", ".gnu_debuglink=" + link.string(),
                                        file.string(), (out.path() / "copy").string()})
                  .exit_code,
              0);
    EXPECT_EQ(std::string(testsupport::read_file(link).c_str()), file.filename().string() + ".debug");
  }
  auto r = testsupport::run_process({installed("lib/norvalis/norvalis").string(), "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Installed again with nothing rebuilt, the stripped program is up to date
  // and stays the very file a running host server was started from: the
  // settings commands find the host server by its program's path.
  struct stat before {};
  ASSERT_EQ(::stat(installed("lib/norvalis/norvalis").c_str(), &before), 0);
  auto again = install_again();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Up-to-date: " + installed("lib/norvalis/norvalis").string()), std::string::npos)
      << again.out;
  struct stat after {};
  ASSERT_EQ(::stat(installed("lib/norvalis/norvalis").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(has_section(installed("lib/norvalis/norvalis"), ".symtab"));
}

// Installed again, the list keeps what an earlier install listed and is still
// there (a file a later build no longer installs goes with the uninstall
// too), drops what is gone, and the entry's file of an older name is gone.
TEST_F(Install, InstalledAgainTheListKeepsWhatAnEarlierInstallListedAndIsStillThere) {
  ASSERT_TRUE(listed().contains("/usr/local/bin/norvalis")) << install_;
  testsupport::write_file(installed("share/norvalis/dropped"), "an earlier build's\n");
  testsupport::write_file(installed("share/metainfo/norvalis.metainfo.xml"), "<component/>\n");
  // The launcher's name before it was named after the application id.
  testsupport::write_file(installed("share/applications/norvalis.desktop"), "[Desktop Entry]\n");
  const std::string earlier = testsupport::read_file(installed("lib/norvalis/installed-files"));
  testsupport::write_file(installed("lib/norvalis/installed-files"),
                          earlier + "/usr/local/share/norvalis/dropped\n/usr/local/share/norvalis/gone\n"
                                    "/usr/local/share/metainfo/norvalis.metainfo.xml\n"
                                    "/usr/local/share/applications/norvalis.desktop\n/etc/elsewhere\n");
  auto again = install_again();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const auto now = listed();
  EXPECT_TRUE(now.contains("/usr/local/share/norvalis/dropped"));
  EXPECT_TRUE(now.contains("/usr/local/bin/norvalis"));
  EXPECT_TRUE(now.contains("/usr/local/share/metainfo/com.norvalis.app.metainfo.xml"));
  EXPECT_TRUE(now.contains("/usr/local/share/applications/com.norvalis.app.desktop"));
  for (const char* not_listed : {"/usr/local/share/norvalis/gone", "/usr/local/share/metainfo/norvalis.metainfo.xml",
                                 "/usr/local/share/applications/norvalis.desktop", "/etc/elsewhere"})
    EXPECT_FALSE(now.contains(not_listed)) << not_listed;
  EXPECT_FALSE(fs::exists(installed("share/metainfo/norvalis.metainfo.xml")));
  EXPECT_FALSE(fs::exists(installed("share/applications/norvalis.desktop")));
}

TEST_F(Install, TheLauncherHandlesNorvalisLinksAndPassesItsValidator) {
  const std::string desktop = testsupport::read_file(installed("share/applications/com.norvalis.app.desktop"));
  EXPECT_NE(desktop.find("\nExec=norvalis %u\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/norvalis;\n"), std::string::npos);
  EXPECT_NE(desktop.find("\nIcon=norvalis\n"), std::string::npos);
  EXPECT_NE(desktop.find("\nCategories=Network;RemoteAccess;\n"), std::string::npos);
  // The window's WM_CLASS is checked against it in the runner's window test.
  EXPECT_NE(desktop.find("\nStartupWMClass=norvalis\n"), std::string::npos);
  if (!has_tool("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed";
  auto r = testsupport::run_process(
      {"/usr/bin/desktop-file-validate", installed("share/applications/com.norvalis.app.desktop")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Install, MetainfoAndManualPagePassTheirValidators) {
  if (has_tool("/usr/bin/appstreamcli")) {
    // The whole prefix, so that the entry's launchable is checked against
    // the launcher beside it; pedantic, so that the id is checked for its
    // form too.
    auto r = testsupport::run_process(
        {"/usr/bin/appstreamcli", "validate-tree", "--no-net", "--pedantic", installed("").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("cid-"), std::string::npos) << r.out;
  }
  if (!has_tool("/usr/bin/man")) GTEST_SKIP() << "man-db is not installed";
  testsupport::ProcessOptions o;
  o.env["MANWIDTH"] = "80";
  o.env["MAN_KEEP_FORMATTING"] = std::nullopt;
  auto r = testsupport::run_process(
      {"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", installed("share/man/man1/norvalis.1").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no troff warnings
  for (const char* section :
       {"NAME", "SYNOPSIS", "ROLES", "SETTINGS COMMANDS", "OPTION KEYS", "ENVIRONMENT", "EXAMPLES", "FILES",
        "EXIT STATUS"}) {
    EXPECT_NE(r.out.find(section), std::string::npos) << section;
  }
  for (const char* role : {"--server", "--service", "--cm", "--connect", "--get-id", "--option", "--password",
                           "--set-unlock-pin", "--install-service"}) {
    EXPECT_NE(r.out.find(role), std::string::npos) << role;
  }
}

// What "norvalis FLAG" prints, from a home of its own and with no display
// (no window may open).
testsupport::ProcessResult run_usage(const char* flag = "--help") {
  testsupport::TempDir home("nv-help");
  testsupport::ProcessOptions o;
  o.env["HOME"] = home.path().string();
  o.env["DISPLAY"] = std::nullopt;
  return testsupport::run_process({testsupport::build_path("runner/norvalis").string(), flag}, o);
}

TEST(Usage, HelpPrintsTheRolesAndCommandsAndEndsWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = run_usage(flag);
    EXPECT_EQ(r.exit_code, 0) << flag << r.err;
    EXPECT_NE(r.out.find("Usage: norvalis"), std::string::npos) << flag << r.out;
    EXPECT_NE(r.out.find("--server"), std::string::npos);
    EXPECT_NE(r.out.find("See norvalis(1)."), std::string::npos);
  }
}

// The keys "--option" takes, each with the kind of value it takes, are
// listed by "--help" and the manual page from the table the command checks
// values against: none missing, none of another kind.
TEST(Usage, HelpAndTheManualPageListTheOptionKeysWithTheirKinds) {
  auto r = run_usage();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page = testsupport::read_file(testsupport::build_path("res/norvalis.1"));
  ASSERT_NE(page.find(".SH OPTION KEYS"), std::string::npos) << page;
  const std::string keys = page.substr(page.find(".SH OPTION KEYS"));
  const auto roff = [](std::string text) {
    for (auto at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2)) text.insert(at, "\\");
    return text;
  };
  const auto groups = vexo_common::config::option_key_groups();
  std::size_t listed = 0;
  for (const auto& group : groups) {
    // Each group's entries come after its heading and before the next one's.
    const auto help_from = r.out.find("  " + group.takes + ":\n");
    ASSERT_NE(help_from, std::string::npos) << group.takes << "\n" << r.out;
    const auto help_to = r.out.find(":\n", help_from + group.takes.size() + 4);
    const auto page_from = keys.find(".B " + roff(group.takes) + "\n");
    ASSERT_NE(page_from, std::string::npos) << group.takes;
    const auto page_to = keys.find(".TP", page_from);
    for (const auto& entry : group.entries) {
      const auto in_help = r.out.find(" " + entry, help_from);
      EXPECT_TRUE(in_help != std::string::npos && in_help < help_to) << entry;
      const auto in_page = keys.find("\n" + roff(entry), page_from);
      EXPECT_TRUE(in_page != std::string::npos && in_page < page_to) << entry;
    }
    listed += group.entries.size();
  }
  EXPECT_EQ(listed, vexo_common::config::option_specs().size());
  for (const char* key : {"direct-server", "direct-access-port (1 to 65535)", "custom-rendezvous-server",
                          "relay-server", "key", "stop-service", "access-mode (custom, full, view)"})
    EXPECT_NE(r.out.find(key), std::string::npos) << key;
}

// The options a text names, "--connect" and the like (the manual page writes
// its dashes as "\-").
std::set<std::string> options_in(std::string text) {
  for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
  std::set<std::string> out;
  static const std::regex option("--[a-z][a-z0-9_-]*[a-z0-9]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

// "--help" is the short form of the manual page: both name the same options.
TEST(Usage, HelpAndTheManualPageNameTheSameOptions) {
  auto r = run_usage();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page = testsupport::read_file(testsupport::build_path("res/norvalis.1"));
  ASSERT_FALSE(page.empty());
  const auto help = options_in(r.out), manual = options_in(page);
  ASSERT_TRUE(help.contains("--connect") && manual.contains("--connect")) << r.out;
  std::vector<std::string> only_help, only_manual;
  std::set_difference(help.begin(), help.end(), manual.begin(), manual.end(), std::back_inserter(only_help));
  std::set_difference(manual.begin(), manual.end(), help.begin(), help.end(), std::back_inserter(only_manual));
  EXPECT_TRUE(only_help.empty()) << "only in --help: " << testing::PrintToString(only_help);
  EXPECT_TRUE(only_manual.empty()) << "only in the manual page: " << testing::PrintToString(only_manual);
}

// Which texts "--connect" dials as an address and which it takes as an ID,
// said in the same words by "--help", the manual page and the README: a
// host name without its port is an ID.
TEST(Usage, HelpTheManualPageAndTheReadmeSayWhichTextIsAnAddress) {
  auto help = run_usage();
  ASSERT_EQ(help.exit_code, 0) << help.err;
  // Each text with its line breaks and runs of spaces as one space.
  const auto flat = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
  };
  const std::pair<const char*, std::string> texts[] = {
      {"--help", flat(help.out)},
      {"the manual page", flat(testsupport::read_file(testsupport::build_path("res/norvalis.1")))},
      {"the README", flat(testsupport::read_file(fs::path(NORVALIS_SOURCE_DIR) / "README.md"))},
  };
  for (const auto& [where, text] : texts) {
    EXPECT_NE(text.find("an IP address, or a host name followed by :PORT"), std::string::npos) << where;
  }
}

// The packages scripts/install-deps installed for the tests (the list it
// keeps) start nothing at boot or at a user's login and add no session to
// the login screen: the tests start their servers and compositors themselves.
TEST(InstallDeps, WhatItInstalledForTheTestsStartsNothingAtBootOrLoginAndShowsNoSession) {
  const fs::path list = "/var/lib/norvalis/test-packages.list";
  if (!fs::exists(list)) GTEST_SKIP() << "scripts/install-deps installed no test package on this machine";
  const bool systemctl = fs::exists("/usr/bin/systemctl");
  std::istringstream packages(testsupport::read_file(list));
  std::string package;
  while (std::getline(packages, package)) {
    if (package.empty()) continue;
    auto files = testsupport::run_process({"/usr/bin/dpkg", "-L", package});
    std::istringstream lines(files.out);
    for (std::string f; std::getline(lines, f);) {
      const auto under = [&](std::string_view folder) { return f.starts_with(folder) && f.find('/', folder.size()) == std::string::npos; };
      const std::string unit = fs::path(f).filename().string();
      const bool is_unit = f.ends_with(".service") || f.ends_with(".socket");
      if (systemctl && is_unit && (under("/lib/systemd/system/") || under("/usr/lib/systemd/system/"))) {
        auto enabled = testsupport::run_process({"/usr/bin/systemctl", "is-enabled", unit});
        EXPECT_NE(enabled.out, "enabled\n") << package << "'s " << unit << " starts at boot";
      } else if (systemctl && is_unit && under("/usr/lib/systemd/user/")) {
        auto enabled = testsupport::run_process({"/usr/bin/systemctl", "--global", "is-enabled", unit});
        EXPECT_NE(enabled.out, "enabled\n") << package << "'s " << unit << " starts at every login";
      } else if ((under("/usr/share/xsessions/") || under("/usr/share/wayland-sessions/") ||
                  under("/etc/xdg/autostart/")) && f.ends_with(".desktop")) {
        EXPECT_FALSE(fs::exists(f)) << package << " adds " << f;
      }
    }
  }
}

// The suite's end-of-run check, on two states made up here (as "take" writes
// them): it fails for a change to the NorValis install, its service or root's
// home (the one the states name), and only notes what other programs change
// in /usr/local and /etc meanwhile, each path named.
TEST(MachineState, FailsForTheInstallTheServiceAndRootsHomeAndNotesTheRest) {
  testsupport::TempDir dir("nv-machine-state");
  const std::string places = "# install: /usr/local\n# service: /etc\n# home: /home/admin\n";
  const std::string kept = "d 755 root:root 4096 1.0 1.0 /usr/local/lib -> \n"
                           "f 644 root:root 10 1.0 1.0 /etc/passwd -> \n"
                           "0123456789abcdef0123456789abcdef  /etc/passwd\n";
  testsupport::write_file(dir.path() / "before", places + kept);
  auto changes = [&](const std::string& after) {
    testsupport::write_file(dir.path() / "after", places + after);
    return testsupport::run_process({"/bin/bash", std::string(NORVALIS_SOURCE_DIR) + "/tests/machine_state.sh",
                                     "changes", (dir.path() / "before").string(), (dir.path() / "after").string()});
  };
  auto same = changes(kept);
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.err, "");

  struct Case {
    std::string line;  // added to the state after
    bool fails;
  };
  const Case cases[] = {
      {"f 755 root:root 9 2.0 2.0 /usr/local/lib/norvalis/norvalis -> ", true},
      {"l 777 root:root 24 2.0 2.0 /usr/local/bin/norvalis -> ../lib/norvalis/norvalis", true},
      {"f 644 root:root 9 2.0 2.0 /usr/local/share/icons/hicolor/48x48/apps/norvalis.png -> ", true},
      {"f 644 root:root 9 2.0 2.0 /usr/local/share/metainfo/com.norvalis.app.metainfo.xml -> ", true},
      {"f 644 root:root 9 2.0 2.0 /usr/local/lib/systemd/system/norvalis.service -> ", true},
      {"l 777 root:root 9 2.0 2.0 /etc/systemd/system/multi-user.target.wants/norvalis.service -> /x", true},
      {"f 644 root:root 9 2.0 2.0 /home/admin/.config/norvalis/NorValis.toml -> ", true},
      {"0123456789abcdef0123456789abcdee  /etc/group", false},
      {"f 755 root:root 9 2.0 2.0 /usr/local/lib/norvalis-e2e-12-ab/norvalis -> ", false},
      {"f 644 root:root 9 2.0 2.0 /usr/local/share/applications/mimeinfo.cache -> ", false},
      {"f 644 root:root 9 2.0 2.0 /root/.bashrc -> ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = c.line.substr(c.line.find(" /") + 1, c.line.find(" -> ") - c.line.find(" /") - 1);
    auto r = changes(kept + c.line + "\n");
    EXPECT_EQ(r.exit_code, c.fails ? 1 : 0) << r.err;
    const std::string heading = c.fails ? "The tests changed the machine's NorValis install, its service or root's home"
                                        : "Note: changed meanwhile elsewhere in /usr/local and /etc";
    EXPECT_NE(r.err.find(heading + " (1 paths"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  " + path + "\n"), std::string::npos) << r.err;
  }
  // Another program's account, beside a changed file of the install: both
  // named, under their own headings, and the run fails.
  auto both = changes("d 755 root:root 4096 1.0 1.0 /usr/local/lib -> \n"
                      "f 644 root:root 12 2.0 2.0 /etc/passwd -> \n"
                      "fedcba9876543210fedcba9876543210  /etc/passwd\n"
                      "f 644 root:root 9 2.0 2.0 /usr/local/share/man/man1/norvalis.1 -> \n");
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err, "Note: changed meanwhile elsewhere in /usr/local and /etc (1 paths; other programs on the machine "
                      "write there, the tests' programs only to overlays of their own):\n  /etc/passwd\n"
                      "The tests changed the machine's NorValis install, its service or root's home (1 paths):\n"
                      "  /usr/local/share/man/man1/norvalis.1\n");
}

// What a test program run as root writes where the machine keeps its
// install, its services and root's home stays in the program's own view of
// them: the process that started it (ctest, in the machine's view) does not
// see it. And in that view no NorValis is installed, whatever the machine has.
TEST(MachineApart, WhatATestWritesWhereTheMachineKeepsItsInstallStaysWithTheTest) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can write there";
  ASSERT_EQ(testsupport::machine_apart_failure(), "");
  const fs::path machine = "/proc/" + std::to_string(getppid()) + "/root";
  std::error_code ec;
  if (fs::exists(machine / "usr/local/.norvalis-test-machine-apart", ec))
    GTEST_SKIP() << "started by a test program, whose view this one shares";
  ASSERT_NE(fs::read_symlink("/proc/self/ns/mnt", ec), fs::read_symlink(machine.parent_path() / "ns/mnt", ec))
      << "this program works in the machine's own view";
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string name = ".norvalis-apart-probe-" + std::to_string(getpid());
  for (const fs::path& dir : {fs::path("/usr/local/lib"), fs::path("/etc/systemd"), fs::path("/etc"), fs::path(root->pw_dir)}) {
    const fs::path probe = dir / name;
    testsupport::write_file(probe, "written by a test\n");
    EXPECT_TRUE(fs::exists(probe)) << probe;
    EXPECT_FALSE(fs::exists(machine / probe.relative_path(), ec)) << probe << " reached the machine";
    fs::remove(probe, ec);
  }
  for (const char* installed : {"/usr/local/bin/norvalis", "/usr/local/lib/norvalis",
                               "/usr/local/share/applications/com.norvalis.app.desktop"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed, ec))) << installed << " of the machine's install is seen";
}

}  // namespace
