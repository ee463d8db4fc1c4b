/*
 * Runs the X server the tests share and the xclip processes that act as the other program. main
 * registers XEnv before the tests run, so SetUp starts Xvfb and records its display name first;
 * xclip then gets that name in its environment. If Xvfb does not start, the name stays empty and
 * ok() is false.
 */
#include "x11_env.h"

#include <cstdlib>

namespace cliptest {

namespace {
std::unique_ptr<testsupport::Xvfb> g_x;
std::string g_display;
}  // namespace

void XEnv::SetUp() {
  g_x = std::make_unique<testsupport::Xvfb>();
  if (g_x->ok()) {
    g_display = g_x->display();
    setenv("DISPLAY", g_display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
}
void XEnv::TearDown() { g_x.reset(); }
const std::string& XEnv::display() { return g_display; }
bool XEnv::ok() { return !g_display.empty(); }

testsupport::ProcessResult xclip(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{"/usr/bin/xclip"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = g_display;
  o.stdin_data = input;
  o.timeout = std::chrono::milliseconds(10000);
  return testsupport::run_process(argv, o);
}

void xclip_copy(const std::string& target, const std::string& content, bool primary) {
  // xclip forks a server that keeps the selection and exits once it is
  // taken; the parent returns after the fork.
  auto r = xclip({"-selection", primary ? "primary" : "clipboard", "-t", target, "-i"}, content);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The parent's return does not yet prove ownership, so TARGETS is polled until it names the
  // target. A failed ASSERT ends only this function, and the calling test goes on.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto t = xclip({"-selection", primary ? "primary" : "clipboard", "-o", "-t", "TARGETS"});
        return t.exit_code == 0 && t.out.find(target) != std::string::npos;
      },
      std::chrono::milliseconds(5000), std::chrono::milliseconds(20)));
}

std::string clip_owner_path() { return NORVALIS_CLIP_OWNER; }

}  // namespace cliptest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cliptest::XEnv());
  return RUN_ALL_TESTS();
}
