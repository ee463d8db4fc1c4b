// The systemd unit of the root service, checked by systemd's own verifier.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "server/startup/service_supervisor.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// "[Section]Key" -> value of the unit's directives (the last one wins).
std::map<std::string, std::string> directives(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::string section;
  for (std::size_t at = 0; at < unit.size();) {
    std::size_t end = unit.find('\n', at);
    if (end == std::string::npos) end = unit.size();
    const std::string line = unit.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("[")) {
      section = line;
    } else if (const auto eq = line.find('='); !line.starts_with("#") && eq != std::string::npos) {
      out[section + line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace

// The service exists to keep a host server running: it is started again
// after any end but a stop asked of systemd, a few seconds apart, and a
// crash loop ends at the start limit instead of going on without end. Its
// host servers get SIGTERM with time to end before anything is killed.
TEST(ServiceUnit, RestartsAfterEveryEndWithinAStartLimit) {
  const auto d = directives(testsupport::read_file(testsupport::build_path("res/norvalis.service")));
  EXPECT_EQ(d.at("[Service]Restart"), "always");
  EXPECT_EQ(d.at("[Unit]StartLimitIntervalSec"), "120");
  EXPECT_EQ(d.at("[Unit]StartLimitBurst"), "5");
  EXPECT_EQ(d.count("[Service]StartLimitBurst"), 0u) << "the limit belongs to [Unit]";
  EXPECT_EQ(d.at("[Service]RestartSec"), "5");
  // The burst fits in the interval: a crash loop reaches the limit.
  EXPECT_LT(std::stoi(d.at("[Unit]StartLimitBurst")) * std::stoi(d.at("[Service]RestartSec")),
            std::stoi(d.at("[Unit]StartLimitIntervalSec")));
  EXPECT_EQ(d.at("[Service]KillMode"), "mixed");
  EXPECT_EQ(d.at("[Service]TimeoutStopSec"), "30");
  // At its stop the service waits for its servers' grace, then for strays'
  // (a sudo killed after its grace leaves its server behind): both within
  // the time systemd gives it.
  EXPECT_LT(2 * server::service_supervisor::kServerStopGrace,
            std::chrono::seconds(std::stoi(d.at("[Service]TimeoutStopSec"))));
}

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
  // Its documentation is the manual page the build installs beside it.
  fs::create_directories(dir.path() / "man/man1");
  fs::copy_file(testsupport::build_path("res/norvalis.1"), dir.path() / "man/man1/norvalis.1");
  testsupport::ProcessOptions o;
  o.env["MANPATH"] = (dir.path() / "man").string();
  auto r = testsupport::run_process({"/usr/bin/systemd-analyze", "verify", (dir.path() / "norvalis.service").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(unit.find("After=network.target"), std::string::npos);
  EXPECT_EQ(unit.find("Requires=network.target"), std::string::npos);

  // systemd's own exposure score of the hardening (10 is none at all; the
  // unit without it scored 9.6).
  auto sec = testsupport::run_process(
      {"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", (dir.path() / "norvalis.service").string()});
  const std::string key = "Overall exposure level for norvalis.service: ";
  const auto at = sec.out.find(key);
  ASSERT_NE(at, std::string::npos) << sec.out << sec.err;
  const double score = std::stod(sec.out.substr(at + key.size()));
  std::printf("systemd-analyze security: %.1f\n", score);
  EXPECT_LE(score, 6.6) << sec.out;
}
