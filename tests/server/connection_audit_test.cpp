// Where a host connection sends its audit records: the API server derived
// from the options, and whole sessions over loopback on a host whose
// records have an address. The records are taken by a recording poster in
// place of the HTTP client, which this build does not have.
#include <gtest/gtest.h>

#include "common/server_address.h"
#include "connection_test_util.h"

namespace servertest {
namespace {

TEST(ConnectionAudit, ApiServerFromTheOptions) {
  struct Case {
    const char* api;
    const char* custom;
    const char* builtin_21114;  // "allow-https-21114"
    const char* want;
  };
  const Case cases[] = {
      {"", "", "", "https://api.norvalis.org"},
      {"", "norvalis.org", "", "https://api.norvalis.org"},
      {"", "rdv.norvalis.org:21116", "", "https://api.norvalis.org"},
      {"", "10.0.0.5:21116", "", "https://10.0.0.5"},
      {"", "rdv:21116", "", "https://rdv"},  // a host name with a port is no IPv6 address
      {"", "rdv.example.net:21116", "", "https://rdv.example.net"},
      {"", "fe80::1", "", "https://[fe80::1]"},
      {"", "2001:db8::21", "", "https://[2001:db8::21]"},
      {"", "[fe80::1]:21116", "", "https://[fe80::1]"},
      {"http://10.0.0.7:21114/", "", "", "https://10.0.0.7"},
      {"http://10.0.0.7:21114/", "", "Y", "https://10.0.0.7:21114"},
      {"https://api.example.net/", "rdv:21116", "", "https://api.example.net"},
  };
  for (const auto& c : cases) {
    cfg::reset_for_tests();
    cfg::BUILDIN_OPTIONS().set({{"allow-https-21114", c.builtin_21114}});
    EXPECT_EQ(common::get_api_server(c.api, c.custom), c.want) << "api " << c.api << ", custom " << c.custom;
  }
  cfg::BUILDIN_OPTIONS().set({{"register-device", "N"}});
  EXPECT_EQ(common::get_api_server("https://api.example.net", ""), "");
  cfg::reset_for_tests();
  // The public server takes no audit records.
  EXPECT_EQ(common::get_custom_api_server("", "", "conn"), "");
  EXPECT_EQ(common::get_custom_api_server("", "rdv:21116", "file"), "https://rdv/api/audit/file");
}

using ConnectionAuditSession = ConnectionHostTest;

// A host whose audit records have an address takes the peer through the key
// exchange and the login and keeps the session; every record goes to the
// endpoint the options name.
TEST_F(ConnectionAuditSession, RecordsWithAnAddressKeepTheSessionUp) {
  struct Case {
    const char* option;
    const char* value;
    const char* endpoint;
  };
  const Case cases[] = {
      {"api-server", "http://127.0.0.1:21114/", "https://127.0.0.1/api/audit/conn"},
      {"custom-rendezvous-server", "rendezvous.example.net:21116", "https://rendezvous.example.net/api/audit/conn"},
      {"custom-rendezvous-server", "rdv:21116", "https://rdv/api/audit/conn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " = " + c.value);
    cn::clear_registries_for_tests();
    cfg::Config::set_option("api-server", "");
    cfg::Config::set_option("custom-rendezvous-server", "");
    cfg::Config::set_option(c.option, c.value);
    vexo_common::Locked<std::vector<std::pair<std::string, nlohmann::json>>> posted;
    host_.reset();
    host().set_audit_poster([&posted](std::string url, nlohmann::json body) -> Task<vexo_common::Status> {
      posted.with([&](auto& v) { v.emplace_back(std::move(url), std::move(body)); });
      co_return vexo_common::Ok();
    });
    {
      TestPeer peer;
      ASSERT_TRUE(peer.connect(host().port()));
      peer.login(peer.read_challenge(), "Secret-1");
      auto res = peer.login_response();
      ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
      host().clock->advance(5s);
      ASSERT_TRUE(peer.round_trip(1));  // still up after the records went out
      ASSERT_TRUE(testsupport::wait_until([&] { return posted.with([](auto& v) { return v.size() >= 2; }); }));
      posted.with([&](auto& v) {
        EXPECT_EQ(v[0].second.value("action", ""), "new");
        EXPECT_EQ(v[1].second.value("type", -1), 0);  // the authorized desktop session
        for (const auto& [url, body] : v) EXPECT_EQ(url, c.endpoint) << body.dump();
      });
    }
    host_.reset();
  }
}

}  // namespace
}  // namespace servertest
