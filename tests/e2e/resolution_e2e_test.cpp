// The host's screen modes reach the viewer and the viewer's choice is set:
// on an X server with modes added to its output, one of them named by its
// maker ("1024x768_a"), a session's peer_info lists every size once, and a
// change to one of them takes the screen to that size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_session_test.h"
#include "session_window.h"
#include "test_support.h"
#include "x11_window.h"

namespace {

using namespace std::chrono_literals;
using Size = std::pair<int, int>;

class HostResolutions : public e2etest::HostSessionTest {
 protected:
  HostResolutions() : HostSessionTest("1280x800x24") {}
  void SetUp() override {
    if (!start_host(kPassword)) return;
    modes_.emplace(host_.display());
    ASSERT_TRUE(modes_->add("1024x768_a", 1024, 768));
    ASSERT_TRUE(modes_->add("800x600", 800, 600));
  }
  static constexpr const char* kPassword = "Resolution-Pass-3";
  std::optional<e2etest::XScreenModes> modes_;
};

TEST_F(HostResolutions, TheViewerGetsTheHostsModesAndItsChoiceIsSet) {
  e2etest::SessionWindow w;
  client::Session s = open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, w.handler());
  ASSERT_TRUE(w.wait([](const e2etest::SessionWindow& w) { return w.has("peer_info") || w.has("msgbox"); }, 60s))
      << w.dump() << host_.logs();
  const auto info = w.last("peer_info");
  ASSERT_TRUE(info) << w.dump() << host_.logs();
  std::vector<Size> listed;
  for (const auto& r : nlohmann::json::parse(info->at("resolutions").get<std::string>()))
    listed.emplace_back(r.at("width").get<int>(), r.at("height").get<int>());
  EXPECT_EQ(listed, (std::vector<Size>{{1280, 800}, {1024, 768}, {800, 600}})) << info->dump();

  ASSERT_TRUE(e2etest::ask_until_picture(s, w, 20)) << "no picture\n" << host_.logs();
  // The size of the named mode, then a plain one.
  for (const Size& want : {Size{1024, 768}, Size{800, 600}}) {
    s.change_resolution(0, want.first, want.second);
    EXPECT_TRUE(testsupport::wait_until([&] { return modes_->size() == want; }, 30s, 100ms))
        << want.first << "x" << want.second << " not set\n" << host_.logs();
  }
}

}  // namespace
