// LAN discovery across a real link: two network namespaces joined by a veth
// pair, the real host server (`norvalis --server` on an X server) in one and
// a discovery run in the other. Nothing is ever broadcast from this machine's
// own namespace. Needs root (ip netns, the host's settings commands).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "config_test_fixture.h"
#include "real_host.h"
#include "user_host.h"
#include "test_support.h"
#include "veth_pair.h"
#include "vexo_common/config.h"
#include "vexo_common/config/lan_peers.h"

namespace {

using vexo_common::config::LanPeers;

constexpr const char* kHostMac = "02:4e:56:00:00:01";
constexpr const char* kHostIp = "10.231.0.1";
using testsupport::InNetns;

class LanOverVeth : public cfgtest::ConfigTest {};

TEST_F(LanOverVeth, DiscoveryStoresTheRealHostWithItsAddressAndMac) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and the host's settings need root";
  testsupport::VethPair net("nvl", "10.231.0.", kHostMac);
  const std::string err = net.set_up();
  ASSERT_TRUE(err.empty()) << err;

  // A peer heard in an earlier run, and one the window lists as this one.
  LanPeers::store({{"old-peer", "u", "h", "Linux", true, {{"10.231.0.9", "02:00:00:00:00:09"}}}});

  InNetns in_host(net.host());
  ASSERT_TRUE(in_host.ok());
  e2etest::RealHost host("640x480x24");
  // No "allow-lan-discovery-details": the MAC address comes all the same.
  auto started = host.start("Lan-veth-1", {});
  ASSERT_TRUE(started.ok()) << started.error();
  // Turned on while the host server (and its listener) runs.
  auto on = host.command({"--option", "enable-lan-discovery", "Y"});
  ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
  auto id = host.command({"--get-id"});
  ASSERT_EQ(id.exit_code, 0) << id.err;
  std::string host_id = id.out;
  while (!host_id.empty() && (host_id.back() == '\n' || host_id.back() == '\r')) host_id.pop_back();
  ASSERT_FALSE(host_id.empty());

  // The host's listener starts with the server; a run may come before it
  // binds, so runs repeat until one hears it (each one stores the list).
  std::vector<vexo_common::config::DiscoveryPeer> list;
  std::string last_err;
  const bool heard = testsupport::wait_until(
      [&] {
        testsupport::ProcessOptions o;
        o.timeout = std::chrono::seconds(30);
        auto run = testsupport::run_process({"/usr/sbin/ip", "netns", "exec", net.other(), LAN_RUN_CHILD, "discover", "500"}, o);
        last_err = run.err;
        if (run.exit_code != 0) return false;
        list = LanPeers::load();
        return !list.empty() && list.front().id == host_id;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  ASSERT_TRUE(heard) << last_err << "\n" << host.logs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[0].platform, "Linux");
  EXPECT_EQ(list[0].ip_mac, (std::map<std::string, std::string>{{kHostIp, kHostMac}}));
  // Not heard in this run: kept, offline, behind the peers heard.
  EXPECT_EQ(list[1].id, "old-peer");
  EXPECT_FALSE(list[1].online);
  EXPECT_EQ(list[1].ip_mac.size(), 1u);

  // With discovery off on the host, a new run hears nothing and marks it offline.
  auto off = host.command({"--option", "enable-lan-discovery", "N"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  testsupport::ProcessOptions o;
  o.timeout = std::chrono::seconds(30);
  auto run = testsupport::run_process({"/usr/sbin/ip", "netns", "exec", net.other(), LAN_RUN_CHILD, "discover", "500"}, o);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  list = LanPeers::load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, host_id);
  EXPECT_FALSE(list[0].online);
  EXPECT_FALSE(list[1].online);
}

// Whether a UDP socket of the calling thread's network is bound to `port`.
bool udp_port_bound(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  std::istringstream lines(testsupport::read_file("/proc/thread-self/net/udp"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, address;
    if ((fields >> slot >> address) && (address + " ").find(local) != std::string::npos) return true;
  }
  return false;
}

// Only an installed program answers LAN discovery: run from its build tree
// (a developer's build) the host server says so in its log and holds no
// socket on the discovery port, with discovery turned on all the same; the
// same program placed as an install takes the port.
TEST(LanListener, OnlyAnInstalledHostServerTakesTheDiscoveryPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network of its own and a user of its own need root";
  constexpr std::uint16_t kDiscoveryPort = 21119;
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "build tree");
    testsupport::PrivateNetwork net;
    ASSERT_TRUE(net.ok()) << net.why();
    e2etest::UserHost host("640x480x24");
    if (installed) host.run_installed();
    auto started = host.start({{"enable-lan-discovery", "Y"}});
    ASSERT_TRUE(started) << started.error();
    if (installed) {
      EXPECT_TRUE(testsupport::wait_until([&] { return udp_port_bound(kDiscoveryPort); }, std::chrono::seconds(30),
                                          std::chrono::milliseconds(100)))
          << host.logs();
    } else {
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return host.logs().find("LAN discovery does not answer: this build is not installed") != std::string::npos; },
          std::chrono::seconds(30), std::chrono::milliseconds(100)))
          << host.logs();
      // Decided before the rendezvous cycles start: no listener comes later.
      EXPECT_FALSE(udp_port_bound(kDiscoveryPort));
    }
  }
}

}  // namespace
