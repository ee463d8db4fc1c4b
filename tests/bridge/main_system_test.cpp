// The main window's machine questions whose inputs the exports fix (system
// file paths, this program's own path), run on the bodies in process.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/ui_api_main_system.h"
#include "test_support.h"
#include "vexo_common/config.h"

namespace {

TEST(MainSystem, LoginScreenWaylandFromTheFirstReadableGdmFile) {
  struct Case {
    const char* custom;  // nullptr: the file does not exist
    const char* daemon;
    bool wayland;
  };
  const Case cases[] = {
      {"[daemon]\n#WaylandEnable=false\n", "", true},
      {"[daemon]\n# WaylandEnable = false\n", "", true},
      {"[daemon]\nWaylandEnable=false\n", "", false},
      {"[daemon]\nWaylandEnable=true\n", "", true},
      {"[daemon]\n", "WaylandEnable=true\n", false},  // a readable first file hides the others
      {nullptr, "WaylandEnable=true\n", true},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir("nv-gdm");
    const auto custom = dir.path() / "custom.conf";
    const auto daemon = dir.path() / "daemon.conf";
    if (c.custom) testsupport::write_file(custom, c.custom);
    if (c.daemon) testsupport::write_file(daemon, c.daemon);
    EXPECT_EQ(ui_api::main_is_login_wayland({custom, dir.path() / "missing.conf", daemon}), c.wayland)
        << (c.custom ? c.custom : "(none)") << " / " << (c.daemon ? c.daemon : "(none)");
  }
}

TEST(MainSystem, RunWithoutInstallPageAndVersion) {
  using ui_api::install_show_run_without_install;
  EXPECT_FALSE(install_show_run_without_install({}));
  EXPECT_TRUE(install_show_run_without_install({"C:/x/NorValis-Install.EXE"}));
  EXPECT_FALSE(install_show_run_without_install({"C:/x/install.exe", "--silent"}));
  EXPECT_FALSE(install_show_run_without_install({"/usr/bin/norvalis"}));
  vexo_common::config::HARD_OPTIONS().write([](auto& o) { o["disable-installation"] = "Y"; });
  EXPECT_FALSE(install_show_run_without_install({"install.exe"}));
  vexo_common::config::HARD_OPTIONS().write([](auto& o) { o.erase("disable-installation"); });

  const std::vector<std::pair<std::string, std::string>> versions = {
      {"", ""}, {"1.2.3", "1.2.3"}, {"///", ""}, {"https://example.org/releases/tag/1.4.2//", "1.4.2"}};
  for (const auto& [url, v] : versions) EXPECT_EQ(ui_api::new_version_of(url), v) << url;
  ui_api::NEW_VERSION().set("https://example.org/tag/2.0.0/");
  EXPECT_EQ(ui_api::main_get_new_version(), "2.0.0");
  ui_api::main_get_software_update_url();
  EXPECT_EQ(ui_api::main_get_new_version(), "");
}

// When the successor cannot start, this UI process stays and reports it
// instead of ending with status 0 and leaving the user without a window.
TEST(MainSystem, RunWithoutInstallStaysWhenTheSuccessorFails) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto st = ui_api::install_run_without_install("/nonexistent/norvalis");
    ::_exit(!st.ok() && st.err().text.find("--noinstall") != std::string::npos ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the process ended although its successor never started";

  // A successor that starts takes over: this process ends with status 0.
  const pid_t ok_pid = ::fork();
  ASSERT_GE(ok_pid, 0);
  if (ok_pid == 0) {
    (void)ui_api::install_run_without_install("/bin/true");
    ::_exit(5);
  }
  ASSERT_EQ(::waitpid(ok_pid, &status, 0), ok_pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
