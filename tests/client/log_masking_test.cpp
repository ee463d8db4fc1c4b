// Credentials in wire messages never reach the log files: a process with the
// program's file log logs a login request and, from a real lookup by ID, a
// rendezvous message that carry them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log_masking_probe.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace probe = clienttest::log_masking_probe;

namespace {

// Every file under the log folder, one after another.
std::string all_logs(const fs::path& home) {
  std::string text;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home / ".local/share/logs", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) text += testsupport::read_file(it->path());
  }
  return text;
}

TEST(LogMasking, PasswordsTokensAndKeysOfLoggedMessagesStayOutOfTheLogFiles) {
  testsupport::TempDir home("nv-log-masking");
  testsupport::ProcessOptions opts;
  opts.env["HOME"] = home.path().string();
  opts.env["XDG_CONFIG_HOME"] = std::nullopt;
  opts.env["SPDLOG_LEVEL"] = std::nullopt;
  auto run = testsupport::run_process({testsupport::build_path("tests/client/log_masking_probe").string()}, opts);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Remote desktop is offline\n") << run.err;

  const std::string logs = all_logs(home.path());
  // Both messages were logged, with their other fields.
  EXPECT_NE(logs.find("login request: LoginRequest { username: \"555000111\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("Unexpected protobuf msg received x1, last: RendezvousMessage"), std::string::npos) << logs;
  EXPECT_NE(logs.find("RequestRelay { id: \"555000111\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("<redacted>"), std::string::npos);
  for (const char* secret : {probe::kPassword, probe::kTrustedDeviceToken, probe::kRendezvousToken, probe::kLicenceKey})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " is in the log:\n" << logs;
}

}  // namespace
