// The peer record's JSON forms, the server's peer payload and the readers of
// the API server's replies, as tables of the cases that differ.
#include <gtest/gtest.h>

#include "models/ab_model.h"
#include "models/group_model.h"

namespace app::models {
namespace {

using nlohmann::json;

TEST(PeerRecord, ReadRules) {
  struct Row {
    const char* record;
    bool relay;
    const char* note;
    std::optional<bool> sameServer;
  };
  const Row rows[] = {
      {R"({"id":"1","forceAlwaysRelay":"true"})", true, "", std::nullopt},
      {R"({"id":"1","forceAlwaysRelay":true})", false, "", std::nullopt},  // a JSON true is not the text
      {R"({"id":"1","forceAlwaysRelay":"TRUE"})", false, "", std::nullopt},
      {R"({"id":"1","note":5})", false, "", std::nullopt},  // a note that is not a text is empty
      {R"({"id":"1","note":"hi","same_server":true})", false, "hi", true},
      {R"({"id":null,"same_server":null,"tags":null})", false, "", std::nullopt},
  };
  for (const auto& r : rows) {
    const Peer p = Peer::fromJson(json::parse(r.record));
    EXPECT_EQ(p.forceAlwaysRelay, r.relay) << r.record;
    EXPECT_EQ(p.note, r.note) << r.record;
    EXPECT_EQ(p.same_server, r.sameServer) << r.record;
    EXPECT_FALSE(p.online);
  }
  // A member of the wrong type fails the whole read.
  for (const char* bad : {R"({"id":5})", R"({"alias":[]})", R"({"tags":"a"})", R"({"same_server":"yes"})",
                          R"({"loginName":{}})", R"([])"}) {
    EXPECT_THROW(Peer::fromJson(json::parse(bad)), std::exception) << bad;
  }
}

TEST(PeerRecord, WrittenForms) {
  Peer p = Peer::fromJson(json::parse(
      R"({"id":"1","hash":"h","password":"pw","username":"u","hostname":"box","platform":"Linux","alias":"a",
          "tags":["x"],"forceAlwaysRelay":"true","rdpPort":"3389","rdpUsername":"r","loginName":"ann",
          "device_group_name":"Lab","note":"n"})"));
  p.online = true;
  const std::string full = p.toJson().dump();
  EXPECT_EQ(full,
            R"({"id":"1","hash":"h","password":"pw","username":"u","hostname":"box","platform":"Linux","alias":"a",)"
            R"("tags":["x"],"forceAlwaysRelay":"true","rdpPort":"3389","rdpUsername":"r","loginName":"ann",)"
            R"("device_group_name":"Lab","note":"n","same_server":null})");
  EXPECT_EQ(p.toCustomJson(false).dump(),
            R"({"id":"1","username":"u","hostname":"box","platform":"Linux","alias":"a","tags":["x"]})");
  EXPECT_EQ(p.toCustomJson(true).back(), "h");
  const auto cached = p.toGroupCacheJson();
  EXPECT_EQ(cached.dump(),
            R"({"id":"1","username":"u","hostname":"box","platform":"Linux","login_name":"ann","device_group_name":"Lab"})");
  // The core gives the group cache back without the device group.
  json back = json::parse(cached.dump());
  back.erase("device_group_name");
  const Peer again = Peer::fromGroupCacheJson(back);
  EXPECT_EQ(again.loginName, "ann");
  EXPECT_EQ(again.device_group_name, "");
  // The full form reads back as it was written.
  EXPECT_EQ(Peer::fromJson(json::parse(full)).toJson().dump(), full);
}

TEST(PeerPayload, PlatformAndPeer) {
  struct Row {
    json os;
    std::optional<std::string> platform;
  };
  const Row rows[] = {{"Linux / Ubuntu 22.04", "Linux"}, {"Debian Linux 12", "Linux"}, {"Haiku", std::nullopt},
                      {"windows / 11", "Windows"},       {"macOS / 14.1", "Mac OS"},   {"Android", "Android"},
                      {json(), std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(PeerPayload::platform(r.os), r.platform) << r.os.dump();

  const auto payload = PeerPayload::fromJson(json::parse(
      R"({"id":"7","user":"u1","user_name":"ann","device_group_name":"Lab","note":"n","status":1,
          "info":{"username":"root","os":"Haiku","device_name":"box"}})"));
  const Peer p = payload.toPeer();
  EXPECT_EQ(p.id, "7");
  EXPECT_EQ(p.loginName, "ann");
  EXPECT_EQ(p.username, "root");
  EXPECT_EQ(p.hostname, "box");
  EXPECT_EQ(p.platform, "");
  EXPECT_EQ(p.device_group_name, "Lab");
  EXPECT_THROW(PeerPayload::fromJson(json::parse(R"({"id":"7","status":"on"})")), std::exception);
  // An "info" that is not an object counts as empty.
  EXPECT_EQ(PeerPayload::fromJson(json::parse(R"({"id":"7","info":5})")).toPeer().hostname, "");
}

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(ApiReplies, ActionReplies) {
  struct Row {
    int status;
    const char* body;
    const char* error;
  };
  const Row rows[] = {
      {200, "", ""},                      // the only success
      {200, "{}", "null"},                // an object without "error"
      {500, "oops", "HTTP 500, oops"},    // not JSON
      {403, "", "HTTP 403"},
      {200, R"({"error":"denied"})", "denied"},
      {400, R"({"error":7})", "7"},
      {200, "[1]", "[1]"},                // JSON, but no object to hold an error
      {502, R"({"error":""})", R"(HTTP 502, {"error":""})"},
  };
  for (const auto& r : rows) {
    http::Response resp;
    resp.statusCode = r.status;
    resp.body = r.body;
    EXPECT_EQ(jsonDecodeActionResp(resp), r.error) << r.status << " " << r.body;
  }
}

TEST(ApiReplies, PageReadersKeepShortBodiesAndNameTheDecoderForLongOnes) {
  const std::string short127(127, 'x'), long128(128, 'x');
  EXPECT_EQ(thrown([&] { jsonDecodeRespMap(short127, 500); }), "HTTP 500, " + short127);
  const std::string longError = thrown([&] { jsonDecodeRespMap(long128, 500); });
  EXPECT_EQ(longError.rfind("HTTP 500, ", 0), 0u);
  EXPECT_EQ(longError.find(long128), std::string::npos);  // the decoder's text, not the body
  EXPECT_EQ(thrown([&] { jsonDecodeRespMap(short127, 200); }), short127);
  EXPECT_EQ(thrown([&] { jsonDecodeRespMap(long128, 200); }).rfind("HTTP", 0), std::string::npos);
  // Characters, not bytes: 127 two-byte letters are still a short body.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(thrown([&] { jsonDecodeRespMap(wide, 404); }), "HTTP 404, " + wide);
  // The right kind of JSON or its own text.
  EXPECT_EQ(jsonDecodeRespMap(R"({"a":1})", 200)["a"], 1);
  EXPECT_EQ(jsonDecodeRespList("[1,2]", 200).size(), 2u);
  EXPECT_EQ(thrown([] { jsonDecodeRespList(R"({"error":"no"})", 401); }), R"(HTTP 401, {"error":"no"})");
  EXPECT_EQ(thrown([] { jsonDecodeRespMap("", 500); }).rfind("HTTP 500, ", 0), 0u);
  // The decoder's text stays short however long the reply it quotes.
  EXPECT_LE(thrown([] { jsonDecodeRespMap(std::string(100000, '\r') + "\x0b", 500); }).size(), 300u);
}

TEST(ApiReplies, IntegersAreClampedAndFloatsRefused) {
  EXPECT_EQ(replyInt(json(250), "total"), 250);
  EXPECT_EQ(replyInt(json(std::uint64_t(1) << 40), "total"), INT32_MAX);
  EXPECT_EQ(replyInt(json(-(std::int64_t(1) << 40)), "total"), INT32_MIN);
  EXPECT_THROW(replyInt(json(3.3e101), "total"), std::runtime_error);
  EXPECT_THROW(replyInt(json("250"), "total"), std::runtime_error);
}

TEST(ApiReplies, ShareRuleTexts) {
  auto tr = [](const std::string& s) { return "<" + s + ">"; };
  EXPECT_EQ(shareRuleDesc(1, tr), "<Read-only>");
  EXPECT_EQ(shareRuleDesc(2, tr), "<Read/Write>");
  EXPECT_EQ(shareRuleDesc(3, tr), "<Full Control>");
  EXPECT_EQ(shareRuleDesc(9, tr), "9");
}

}  // namespace
}  // namespace app::models

#include "models/api_server_warning.h"

namespace app::models {
namespace {

TEST(ApiServerWarning, PlainHttpToAnotherHostWarns) {
  struct Row {
    const char* address;
    bool warn;
  };
  const Row rows[] = {
      {"http://192.168.1.5", true},     {"http://192.168.1.5:21114", true}, {"HTTP://api.example.com/x", true},
      {"  http://10.0.0.2  ", true},    {"http://localhost:21114", false},  {"http://LOCALHOST", false},
      {"http://127.0.0.1", false},      {"http://[::1]:21114", false},      {"http://[fe80::1]", true},
      {"https://192.168.1.5", false},   {"192.168.1.5:21114", false},       {"", false},
      {"http://", false},               {"http://[", false},
  };
  for (const auto& r : rows) EXPECT_EQ(shouldWarnApiServer(r.address), r.warn) << r.address;
  // The hint judges the address the core resolved: its key names where the
  // address came from (the API field, else the ID server), and no address
  // (the core failed to resolve) shows none.
  EXPECT_EQ(apiServerWarningKey("http://192.168.1.5", "http://192.168.1.5"), "api_server_connection_tip");
  EXPECT_EQ(apiServerWarningKey("http://192.168.1.5", " "), "api_server_empty_tip");
  EXPECT_EQ(apiServerWarningKey("https://192.168.1.5", "http://192.168.1.5"), std::nullopt);
  EXPECT_EQ(apiServerWarningKey(std::nullopt, "http://192.168.1.5"), std::nullopt);
  // Derived from the ID server, the API server is reached over https.
  EXPECT_EQ(resolveApiServer("", "192.168.1.5:21116"), "https://192.168.1.5");
  EXPECT_EQ(resolveApiServer(" ", "[fe80::1]:21116"), "https://[fe80::1]");
  EXPECT_EQ(resolveApiServer("", "fe80::1"), "https://[fe80::1]");
  EXPECT_EQ(resolveApiServer("", "id.example.com"), "https://id.example.com");
}

// Where the requests go, and the line that tells the user why that is not
// what was typed.
TEST(ApiServerUse, PlainHttpGoesOverHttpsAndThePlainHttpPortIsLeftOut) {
  struct Row {
    const char* api;
    const char* id;
    bool allow21114;
    const char* address;
    const char* text;
  };
  const Row rows[] = {
      {"http://10.0.0.7:21114", "", false, "https://10.0.0.7",
       "Requests go to https://10.0.0.7: http:// is sent as https://; port 21114 is left out, so port 443 is used"},
      {"http://10.0.0.7:21114/", "", true, "https://10.0.0.7:21114",
       "Requests go to https://10.0.0.7:21114: http:// is sent as https://"},
      {"https://api.example.com:21114", "", false, "https://api.example.com",
       "Requests go to https://api.example.com: port 21114 is left out, so port 443 is used"},
      {"http://10.0.0.7:8080", "", false, "https://10.0.0.7:8080",
       "Requests go to https://10.0.0.7:8080: http:// is sent as https://"},
      {"", "10.0.0.5:21116", false, "https://10.0.0.5",
       "Requests go to https://10.0.0.5: taken from the ID server, on the https port 443"},
      {"https://api.example.com/", "", false, "https://api.example.com", ""},
      {" https://api.example.com ", "", false, "https://api.example.com", ""},
      {"", "", false, "", ""},
  };
  for (const auto& r : rows) {
    const auto use = apiServerUse(r.api, r.id, r.allow21114);
    EXPECT_EQ(use.address, r.address) << r.api;
    EXPECT_EQ(apiServerUseText(r.api, use), r.text) << r.api;
  }
}

}  // namespace
}  // namespace app::models
