// What a host server started by hand writes to its standard error on a
// machine without an NVIDIA driver: nothing about the GPU probe, which only
// found no driver (its log has that at debug level), and no error.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "real_host.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(HostQuietStart, AGpuProbeThatFindsNoDriverLeavesStandardErrorQuiet) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  if (void* cuda = ::dlopen("libcuda.so.1", RTLD_LAZY)) {
    ::dlclose(cuda);
    GTEST_SKIP() << "this machine has an NVIDIA driver";
  }
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Quiet-Start-3");
  ASSERT_TRUE(st) << st.error();
  // The hardware codec check has probed the NVIDIA libraries (and said so
  // in one place or the other).
  const std::string said = "Cannot load libcuda.so.1";
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return host.logs().find(said) != std::string::npos || host.error_output().find(said) != std::string::npos;
      },
      120s, 200ms))
      << host.logs();
  const std::string err = host.error_output();
  EXPECT_EQ(err.find("libcuda"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  const std::string logs = host.logs();
  const auto at = logs.find(said);
  ASSERT_NE(at, std::string::npos) << "the log has it\n" << err;
  const auto from = logs.rfind('\n', at);
  const std::size_t start = from == std::string::npos ? 0 : from + 1;
  EXPECT_NE(logs.substr(start, at - start).find(" DEBUG "), std::string::npos) << "at debug level";
  EXPECT_TRUE(host.running()) << err;
}

}  // namespace
