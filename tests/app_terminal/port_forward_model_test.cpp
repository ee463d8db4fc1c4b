// The port-forward tab's model over a recording core that stores tunnels in
// the peer record as the core does: the port fields' filter, adding (empty
// host, blank host, refused ports), removing, the banner and RDP mode.
#include <gtest/gtest.h>

#include "models/port_forward_model.h"
#include "terminal_rig.h"

namespace {

using namespace app;
using namespace app::models;
using app::testing::RecordingTerminalCore;

TEST(PortForwardModel, PortFieldsKeepOnlyPortNumbers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0", "0"},   {"8080", "8080"}, {"65535", "65535"}, {"65536", ""}, {"08", ""},
               {"-1", ""},   {"", ""},         {"80a", ""},        {" 80", ""},   {"999999", ""}};
  for (const auto& c : cases) EXPECT_EQ(filterPortText(c.in), c.out) << c.in;
}

TEST(PortForwardModel, AddAndRemoveFollowTheStoredRecord) {
  ManualScheduler sched;
  RecordingTerminalCore core(sched);
  PortForwardModel m("peer", "sid", false, core);
  m.refreshTunnelConfig();
  EXPECT_FALSE(m.bannerVisible());

  struct Case {
    const char* name;
    std::string local, host, remote;
    bool added;
  } cases[] = {
      {"empty host is localhost", "8080", "", "80", true},
      {"host trimmed", "8081", "  db.lan ", "5432", true},
      {"host of blanks", "8082", "   ", "22", false},
      {"local port 0", "0", "h", "22", false},
      {"local port 65536", "65536", "h", "22", false},
      {"remote port not a number", "8083", "h", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool added = false;
    m.add(c.local, c.host, c.remote).then([&](const Result<bool>& r) { added = r && *r; });
    sched.run_pending();
    EXPECT_EQ(added, c.added);
  }
  EXPECT_EQ(core.calls_of("addPf"), (std::vector<std::string>{"addPf 8080 localhost 80", "addPf 8081 db.lan 5432"}));
  EXPECT_EQ(m.tunnels.get(),
            (std::vector<PortForwardRow>{{8080, "localhost", 80}, {8081, "db.lan", 5432}}));
  EXPECT_TRUE(m.bannerVisible());

  m.remove(8080).detach();
  m.remove(8081).detach();
  sched.run_pending();
  EXPECT_TRUE(m.tunnels.get().empty());
  EXPECT_FALSE(m.bannerVisible());
}

TEST(PortForwardModel, RdpModeShowsTheBannerAndNeverLoadsTunnels) {
  ManualScheduler sched;
  RecordingTerminalCore core(sched);
  PortForwardModel m("peer", "sid", true, core);
  EXPECT_TRUE(m.bannerVisible());
  m.refreshTunnelConfig();
  EXPECT_TRUE(core.calls_of("getPeer").empty());
  m.newRdp().detach();
  sched.run_pending();
  EXPECT_EQ(core.calls_of("newRdp").size(), 1u);
}

TEST(PortForwardModel, StoredRecordsOfAnyShape) {
  EXPECT_TRUE(parsePortForwards("not json").empty());
  EXPECT_TRUE(parsePortForwards(R"({"port_forwards": 3})").empty());
  EXPECT_EQ(parsePortForwards(R"({"port_forwards": [[1, "h", 2], [1, 2, 3], ["x"], [4, "g", 5, "extra"]]})"),
            (std::vector<PortForwardRow>{{1, "h", 2}, {4, "g", 5}}));
}

}  // namespace
