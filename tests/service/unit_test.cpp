// The systemd unit of the root service, checked by systemd's own verifier.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;

TEST(ServiceUnit, PassesSystemdVerification) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = testsupport::read_file(testsupport::build_path("res/norvalis.service"));
  ASSERT_NE(unit.find("ExecStart="), std::string::npos);
  EXPECT_NE(unit.find(" --service\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  // The unit names the installed program; the verifier wants one that
  // exists, so the copy checked here names the built one.
  std::string checked;
  for (std::size_t at = 0; at < unit.size();) {
    std::size_t end = unit.find('\n', at);
    if (end == std::string::npos) end = unit.size();
    const std::string line = unit.substr(at, end - at);
    checked += line.starts_with("ExecStart=")
                   ? "ExecStart=" + testsupport::build_path("runner/norvalis").string() + " --service"
                   : line;
    checked += "\n";
    at = end + 1;
  }
  testsupport::TempDir dir("nv-unit");
  testsupport::write_file(dir.path() / "norvalis.service", checked);
  auto r = testsupport::run_process({"/usr/bin/systemd-analyze", "verify", (dir.path() / "norvalis.service").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}
