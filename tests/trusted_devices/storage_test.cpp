// The grants store: its stored forms, the rules that decide which grants are
// active, and loading, migrating and revoking against real configuration files.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <thread>

#include "config_test_fixture.h"
#include "trusted_devices/config.h"
#include "trusted_devices/storage.h"
#include "vexo_common/password_security.h"

namespace td = trusted_devices;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;

namespace {

td::Digest filled(std::uint8_t v) {
  td::Digest d;
  d.fill(v);
  return d;
}

std::string bytes_text(std::size_t n, int value = 1) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

td::Record record(std::uint8_t v, std::int64_t time, std::optional<std::int64_t> expires, bool legacy = false) {
  td::Record r;
  r.verifier = filled(v);
  r.info = {time, expires, "id" + std::to_string(v), "pc", "Linux"};
  r.legacy = legacy;
  return r;
}

const std::string D32 = bytes_text(32);
const std::string INFO = R"({"time":-5,"expires_at":null,"id":"1","name":"n","platform":"p"})";

}  // namespace

TEST(TrustedDeviceForms, ReadersTakeObjectsAndArraysAndRefuseMalformedText) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const std::vector<Case> grants = {
      {"object", R"({"scope":null,"generation":)" + D32 + R"(,"records":[]})", true},
      {"keys in any order, scope absent", R"({"records":[],"generation":)" + D32 + "}", true},
      {"array form", "[" + D32 + "," + D32 + ",[[" + D32 + "," + INFO + "]]]", true},
      {"array form missing records", "[null," + D32 + "]", false},
      {"array form with an extra value", "[null," + D32 + ",[],1]", false},
      {"unknown key inside a record", R"({"generation":)" + D32 + R"(,"records":[{"verifier":)" + D32 +
                                          R"(,"info":)" + INFO + R"(,"x":{"y":1}}]})",
       true},
      {"repeated key", R"({"generation":)" + D32 + R"(,"records":[],"records":[]})", false},
      {"repeated key inside a record", R"({"generation":)" + D32 + R"(,"records":[{"verifier":)" + D32 +
                                           R"(,"verifier":)" + D32 + R"(,"info":)" + INFO + "}]}",
       false},
      {"same key in two records", R"({"generation":)" + D32 + R"(,"records":[{"verifier":)" + D32 + R"(,"info":)" +
                                      INFO + R"(},{"verifier":)" + D32 + R"(,"info":)" + INFO + "}]}",
       true},
      {"missing generation", R"({"scope":null,"records":[]})", false},
      {"generation of 31 bytes", R"({"generation":)" + bytes_text(31) + R"(,"records":[]})", false},
      {"generation of 33 bytes", R"({"generation":)" + bytes_text(33) + R"(,"records":[]})", false},
      {"byte of 256", R"({"generation":)" + bytes_text(32, 256) + R"(,"records":[]})", false},
      {"byte of -1", R"({"generation":)" + bytes_text(32, -1) + R"(,"records":[]})", false},
      {"trailing text", R"({"generation":)" + D32 + R"(,"records":[]} x)", false},
      {"trailing white space", R"({"generation":)" + D32 + "," + R"("records":[]} )" + "\n", true},
      {"record without info", R"({"generation":)" + D32 + R"(,"records":[{"verifier":)" + D32 + "}]}", false},
      {"time as a fraction", R"({"generation":)" + D32 + R"(,"records":[{"verifier":)" + D32 +
                                 R"(,"info":{"time":1.5,"id":"","name":"","platform":""}}]})",
       false},
      {"not JSON", "{", false},
  };
  for (const auto& c : grants) EXPECT_EQ(td::parse_grants(c.text).ok(), c.ok) << c.what;

  const std::vector<Case> issuers = {
      {"namespace only", R"({"namespace":"direct-ip:h"})", true},
      {"null public key only", R"({"public_key":null})", false},
      {"key of 32 bytes", R"({"namespace":"a","public_key":)" + D32 + "}", true},
      {"key of 31 bytes", R"({"namespace":"a","public_key":)" + bytes_text(31) + "}", false},
      {"array form", R"(["a",null])", true},
  };
  for (const auto& c : issuers) EXPECT_EQ(td::parse_issuer(c.text).ok(), c.ok) << c.what;

  const std::vector<Case> legacy = {
      {"entry", R"([{"hwid":[1,2],"time":1,"id":"7","name":"pc","platform":"Linux"}])", true},
      {"empty hwid, expiry", R"([{"hwid":[],"time":1,"expires_at":9,"id":"7","name":"pc","platform":"Linux"}])", true},
      {"missing platform", R"([{"hwid":[1],"time":1,"id":"7","name":"pc"}])", false},
      {"missing hwid", R"([{"time":1,"id":"7","name":"pc","platform":"Linux"}])", false},
      {"not a list", R"({"hwid":[1]})", false},
  };
  for (const auto& c : legacy) EXPECT_EQ(td::parse_legacy_devices(c.text).ok(), c.ok) << c.what;

  // What reads comes back in the written order, the unknown key lost.
  auto g = td::parse_grants("[" + D32 + "," + D32 + ",[[" + D32 + "," + INFO + "]]]");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(td::grants_to_json(*g), R"({"scope":)" + D32 + R"(,"generation":)" + D32 + R"(,"records":[{"verifier":)" +
                                        D32 + R"(,"info":)" + INFO + R"(,"legacy":false}]})");
}

// A grant record that does not read says what was expected, in the words
// the IPC readers use, so a bad stored record is told apart from bad JSON.
TEST(TrustedDeviceForms, GrantRecordErrorsNameWhatWasExpected) {
  const std::string D31 = bytes_text(31), D33 = bytes_text(33);
  const std::string HIGH = D31.substr(0, D31.size() - 1) + ",256]";  // 31 ones, then 256
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x")", R"(invalid type: string "x", expected struct Record)"},
      {"[]", "invalid length 0, expected struct Record with 4 elements"},
      {"[" + D32 + "]", "invalid length 1, expected struct Record with 4 elements"},
      {"[" + D32 + "," + INFO + ",false,null,1]", "trailing characters"},
      {R"({"info":)" + INFO + "}", "missing field `verifier`"},
      {R"({"verifier":)" + D32 + "}", "missing field `info`"},
      {R"({"verifier":)" + D31 + R"(,"info":)" + INFO + "}", "invalid length 31, expected an array of length 32"},
      {R"({"verifier":)" + D33 + R"(,"info":)" + INFO + "}", "trailing characters"},
      {R"({"verifier":)" + HIGH + R"(,"info":)" + INFO + "}", "invalid value: integer `256`, expected u8"},
      {R"({"verifier":"v","info":)" + INFO + "}", R"(invalid type: string "v", expected an array of length 32)"},
      {"[" + D32 + "," + INFO + ",null]", "invalid type: unit value, expected a boolean"},
      {"[" + D32 + "," + INFO + ",false,1.5]", "invalid type: floating point `1.5`, expected an array of length 32"},
      {R"({"verifier":)" + D32 + R"(,"info":)" + INFO + R"(,"legacy":true,"legacy":false})", R"(duplicate field "legacy")"},
  };
  for (const auto& [text, error] : cases) {
    auto r = td::parse_record(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.err().text, error) << text;
  }
  auto g = td::parse_grants(R"({"generation":)" + D32 + R"(,"records":"x"})");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.err().text, R"(invalid type: string "x", expected a sequence)");

  // Two values, or an object without the optional ones (or with a null
  // origin), leave legacy off and no origin.
  for (const std::string& text : {"[" + D32 + "," + INFO + "]", R"({"info":)" + INFO + R"(,"verifier":)" + D32 + "}",
                                   R"({"verifier":)" + D32 + R"(,"info":)" + INFO + R"(,"origin":null})"}) {
    auto r = td::parse_record(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.err().text;
    EXPECT_FALSE(r->legacy);
    EXPECT_FALSE(r->origin);
  }
}

TEST(TrustedDeviceForms, LegacyKeyHashesTheExactCompactText) {
  EXPECT_EQ(td::legacy_device_key({1, 2}, "7", "pc", "Linux"), td::sha256(R"([[1,2],"7","pc","Linux"])"));
  // Control characters escape as lower-case \u00xx, other UTF-8 stays as is.
  EXPECT_EQ(td::legacy_device_key({255}, "a\"\\\n\x01\x1f", "\xc3\xa9", "\t"),
            td::sha256("[[255],\"a\\\"\\\\\\n\\u0001\\u001f\",\"\xc3\xa9\",\"\\t\"]"));
  EXPECT_FALSE(td::legacy_device_key({}, "7", "pc", "Linux"));
  EXPECT_EQ(td::scope_text(std::nullopt, "", "", true), R"([null,"","",true])");
}

TEST(TrustedDeviceGrants, PruneKeepsTheLatestGrantsAndEveryLegacyRecord) {
  const std::int64_t now = 1'000'000;
  td::Grants g;
  for (int i = 0; i < 130; ++i) g.records.push_back(record(static_cast<std::uint8_t>(i), 1000 + (130 - i), 0));
  for (int i = 0; i < 5; ++i) g.records.push_back(record(static_cast<std::uint8_t>(200 + i), 10 + i, 0, true));
  EXPECT_TRUE(g.prune(now));
  ASSERT_EQ(g.records.size(), 133u);
  for (std::size_t i = 1; i < g.records.size(); ++i) EXPECT_LE(g.records[i - 1].info.time, g.records[i].info.time);
  EXPECT_EQ(std::count_if(g.records.begin(), g.records.end(), [](auto& r) { return r.legacy; }), 5);
  // The two earliest-issued grants (times 1001 and 1002) went.
  for (const auto& r : g.records) EXPECT_TRUE(r.legacy || r.info.time > 1002);

  td::Grants h;
  h.records = {record(1, 5, 0), record(2, 3, std::nullopt), record(3, 5, 0), record(4, 1, now),
               record(5, now + 1, 0), record(6, 2, now + 1)};
  EXPECT_TRUE(h.prune(now));
  ASSERT_EQ(h.records.size(), 3u);  // no expiry, expired, issued in the future: gone
  EXPECT_EQ(h.records[0].verifier, filled(6));
  EXPECT_EQ(h.records[1].verifier, filled(1));  // equal times keep their order
  EXPECT_EQ(h.records[2].verifier, filled(3));
  EXPECT_FALSE(h.prune(now));
}

TEST(TrustedDeviceGrants, ExpirationPeriodShortensThenLiftsLimits) {
  const std::int64_t now = 50 * td::DAY_MS;
  td::Grants g;
  g.records = {record(1, 0, 0), record(2, 0, now + 30 * td::DAY_MS), record(3, 0, now + td::DAY_MS),
               record(4, 0, std::nullopt)};
  EXPECT_TRUE(g.apply_expiration_days(7, now));
  EXPECT_EQ(g.records[0].info.expires_at, now + 7 * td::DAY_MS);
  EXPECT_EQ(g.records[1].info.expires_at, now + 7 * td::DAY_MS);
  EXPECT_EQ(g.records[2].info.expires_at, now + td::DAY_MS);
  EXPECT_EQ(g.records[3].info.expires_at, std::nullopt);
  EXPECT_FALSE(g.apply_expiration_days(7, now));
  EXPECT_TRUE(g.apply_expiration_days(0, now));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.records[i].info.expires_at, 0);
  EXPECT_EQ(g.records[3].info.expires_at, std::nullopt);
  // A period past the end of time saturates.
  g.records[0].info.expires_at = 0;
  g.apply_expiration_days(0xffffffffu, std::numeric_limits<std::int64_t>::max() - 5);
  EXPECT_EQ(g.records[0].info.expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST(TrustedDeviceGrants, FindCredentialChecksBindingThenActiveGrants) {
  const std::int64_t now = 10'000;
  td::Grants g;
  ASSERT_TRUE(g.reset(filled(7)).ok());
  g.records = {record(1, 0, 0), record(2, 0, 0, true), record(3, 0, 5000)};
  const auto binding = g.binding();
  const td::DeviceIdentity device1{"id1", "pc", "Linux"};
  struct Case {
    const char* what;
    std::optional<td::Digest> digest;
    td::DeviceIdentity device;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"active grant", filled(1), device1, true},
                                         {"legacy record", filled(2), {"id2", "pc", "Linux"}, false},
                                         {"expired grant", filled(3), {"id3", "pc", "Linux"}, false},
                                         {"unknown", filled(4), device1, false},
                                         {"no credential", std::nullopt, device1, false},
                                         // The credential copied to another device.
                                         {"another id", filled(1), {"id9", "pc", "Linux"}, false},
                                         {"another name", filled(1), {"id1", "laptop", "Linux"}, false},
                                         {"another platform", filled(1), {"id1", "pc", "Windows"}, false}}) {
    auto r = g.find_credential(binding, c.digest, c.device, now);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(*r, c.found) << c.what;
  }
  td::Grants other = g;
  ASSERT_TRUE(other.reset(filled(7)).ok());
  other.records = g.records;
  auto revoked = other.find_credential(binding, filled(1), device1, now);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.err().text, td::ERR_REVOKED);
  other.scope.reset();
  EXPECT_FALSE(other.find_credential(other.binding(), filled(1), device1, now).ok());
}

namespace {

class GrantsStoreTest : public cfgtest::ConfigTest {
 protected:
  std::pair<std::string, std::string> fields() {
    auto f = cfg::Config2::load_trusted_devices_from_disk();
    EXPECT_TRUE(f.ok());
    return f ? *f : std::pair<std::string, std::string>{};
  }
  void write_fields(std::optional<std::string> v2, std::string legacy) {
    cfg::Config2 trust;
    if (v2) trust.trusted_devices_v2 = cfg::TomlValue::from_string(*v2);
    trust.trusted_devices = std::move(legacy);
    ASSERT_TRUE(cfg::Config2::set_trusted_devices(trust).ok());
  }
  static std::string seal(const std::string& text) {
    auto s = ps::symmetric_crypt(ps::Bytes(text.begin(), text.end()), true);
    return "00" + ps::base64_encode(*s);
  }
  td::Digest current_scope() {
    auto s = td::read_auth_settings();
    EXPECT_TRUE(s.ok()) << (s ? "" : s.err().text);
    return s ? s->scope : td::Digest{};
  }
};

}  // namespace

TEST_F(GrantsStoreTest, FirstScopedLoadCreatesBoundGrantsAndStoreRoundTrips) {
  auto empty = td::Grants::load();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->scope);
  EXPECT_EQ(empty->generation, td::Digest{});
  EXPECT_FALSE(std::filesystem::exists(file2()));  // nothing written

  auto g = td::Grants::load_for_scope(filled(9));
  ASSERT_TRUE(g.ok()) << g.err().text;
  EXPECT_EQ(g->scope, filled(9));
  EXPECT_NE(g->generation, td::Digest{});
  const std::string stored = fields().first;
  EXPECT_TRUE(stored.starts_with("00"));
  EXPECT_EQ(stored.find("verifier"), std::string::npos);  // sealed

  g->records.push_back(record(1, 0, 0));
  ASSERT_TRUE(td::Grants::store(*g).ok());
  restart();
  auto again = td::Grants::load_for_scope(filled(9));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->generation, g->generation);
  EXPECT_EQ(again->records, g->records);

  auto other = td::Grants::load_for_scope(filled(8));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.err().text, td::ERR_GRANTS_OUT_OF_SYNC);
}

TEST_F(GrantsStoreTest, UnreadableGrantsAreRevokedWithAThrottledWarning) {
  struct Case {
    const char* what;
    std::string stored;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"prefix only", "00", "Could not decrypt trusted-device grants"},
      {"wrong prefix", "01" + seal("{}").substr(2), "Invalid encrypted trusted-device grants"},
      {"one character", "0", "Invalid encrypted trusted-device grants"},
      {"bad Base64", "00!!!!", "Invalid encrypted trusted-device grants"},
      {"sealed non-grants", seal(R"({"generation":[1]})"), "Invalid trusted-device grants"},
  };
  for (const auto& c : cases) {
    cfg::INVALID_GRANTS_LOG_THROTTLE().reset();
    clear_logs();
    write_fields(c.stored, "legacy text dropped with them");
    auto g = td::Grants::load();
    ASSERT_TRUE(g.ok()) << c.what;
    EXPECT_FALSE(g->scope) << c.what;
    EXPECT_TRUE(g->records.empty()) << c.what;
    EXPECT_EQ(count_logs(std::string("Revoking unreadable trusted-device grants: ") + c.error), 1) << c.what;
    auto on_disk = cfg::Config2::has_trusted_devices_on_disk();
    ASSERT_TRUE(on_disk.ok());
    EXPECT_FALSE(*on_disk) << c.what;
    EXPECT_EQ(fields().second, "") << c.what;
  }
  // A second occurrence at once writes nothing.
  clear_logs();
  write_fields("0", "");
  ASSERT_TRUE(td::Grants::load().ok());
  EXPECT_EQ(count_logs_starting("Revoking unreadable trusted-device grants"), 0);
  // The field was removed, so the next scoped load starts fresh grants.
  auto fresh = td::Grants::load_for_scope(filled(3));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->scope, filled(3));
}

TEST_F(GrantsStoreTest, LegacyListMigratesOnceAndOnlyUnderTheCurrentScope) {
  const std::int64_t now = td::now_ms();
  const std::int64_t day = td::DAY_MS;
  const std::string list = "[" +
                           std::string(R"({"hwid":[1,2],"time":)") + std::to_string(now - 91 * day) +
                           R"(,"id":"old","name":"pc","platform":"Linux"},)" + R"({"hwid":[3],"time":)" +
                           std::to_string(now - 10 * day) + R"(,"id":"recent","name":"pc","platform":"Linux"},)" +
                           R"({"hwid":[],"time":)" + std::to_string(now - day) +
                           R"(,"id":"nohw","name":"pc","platform":"Linux"},)" + R"({"hwid":[3],"time":)" +
                           std::to_string(now - 5 * day) + R"(,"id":"recent","name":"pc","platform":"Linux"},)" +
                           R"({"hwid":[4],"time":)" + std::to_string(now + day) +
                           R"(,"expires_at":0,"id":"future","name":"pc","platform":"Linux"},)" +
                           R"({"hwid":[5],"time":1,"expires_at":0,"id":"forever","name":"pc","platform":"Linux"}])";
  write_fields(std::nullopt, seal(list));
  const td::Digest scope = current_scope();

  auto g = td::Grants::load();
  ASSERT_TRUE(g.ok()) << g.err().text;
  EXPECT_EQ(g->scope, scope);
  ASSERT_EQ(g->records.size(), 2u);
  EXPECT_EQ(g->records[0].info.id, "forever");  // sorted by issue time
  EXPECT_EQ(g->records[1].info.id, "recent");
  EXPECT_TRUE(g->records[1].legacy);
  EXPECT_EQ(g->records[1].verifier, *td::legacy_device_key({3}, "recent", "pc", "Linux"));
  // 90 days after its issue time, within the default period of 90 days.
  EXPECT_EQ(g->records[1].info.expires_at, now - 10 * day + 90 * day);
  EXPECT_EQ(fields().second, "");  // migrated once

  // Under a period of 0 days the migrated records never expire.
  cfg::Config2 c2 = cfg::Config2::get();
  c2.options[td::OPTION_EXPIRATION_DAYS] = "0";
  cfg::Config2::set(c2);
  write_fields(std::nullopt, seal(list));
  auto never = td::Grants::load();
  ASSERT_TRUE(never.ok()) << never.err().text;
  ASSERT_EQ(never->records.size(), 2u);
  EXPECT_EQ(never->records[1].info.expires_at, 0);

  // Grants bound to another scope: the list is dropped, not migrated.
  td::Grants other;
  ASSERT_TRUE(other.reset(filled(1)).ok());
  ASSERT_TRUE(td::Grants::store(other).ok());
  write_fields(fields().first, seal(list));
  auto dropped = td::Grants::load();
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(dropped->records.empty());
  EXPECT_EQ(fields().second, "");

  // A list that does not open or parse is an error and nothing is written.
  for (const auto& [bad, error] : std::vector<std::pair<std::string, std::string>>{
           {"00AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Could not decrypt legacy trusted devices"},
           {seal("[1]"), "Invalid legacy trusted devices"}}) {
    write_fields(std::nullopt, bad);
    auto r = td::Grants::load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text, error);
    EXPECT_EQ(fields().second, bad);
  }
}

TEST(TrustedDeviceStorageLock, PoisonedLockRefusesAndIsReleased) {
  {
    auto guard = td::lock_trusted_device_storage();
    ASSERT_TRUE(guard.ok());
  }
  std::thread([] {
    try {
      auto guard = td::lock_trusted_device_storage();
      throw std::runtime_error("holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
  }).join();
  auto refused = td::lock_trusted_device_storage();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().text, td::ERR_LOCK_POISONED);
  td::poison_storage_lock_for_tests(false);
  EXPECT_TRUE(td::lock_trusted_device_storage().ok());
}
