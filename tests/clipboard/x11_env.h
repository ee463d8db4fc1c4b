// One Xvfb for the whole test program, named by $DISPLAY: the listener's X11
// connection is made once per process, so every test shares the display.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace cliptest {

class XEnv : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static const std::string& display();
  static bool ok();
};

// xclip on the test display; its output, or "" with the failure in `err`.
testsupport::ProcessResult xclip(const std::vector<std::string>& args, const std::string& input = {});
// Starts xclip serving `content` as `target` on CLIPBOARD (or PRIMARY) and
// waits until it holds the selection.
void xclip_copy(const std::string& target, const std::string& content, bool primary = false);
// The test owner program with several targets.
std::string clip_owner_path();

}  // namespace cliptest
