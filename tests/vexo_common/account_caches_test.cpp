// The account's address-book and device-group caches on real files: what a
// stored text loads back as, which files a load deletes, what a failed store
// keeps, and the file's form and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config_test_fixture.h"
#include "peak_memory.h"
#include "zstd_frames.h"
#include "vexo_common/compress.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/password_security.h"

namespace cfg = vexo_common::config;
using cfg::Ab;
using cfg::Group;

namespace {

constexpr const char* kEmptyAb = R"({"ab_entries":[]})";
constexpr const char* kEmptyGroup = R"({"users":[],"peers":[],"device_groups":[]})";

struct Row {
  const char* stored;
  const char* loaded;  // nullptr: the load fails (file deleted, empty record)
};

class AccountCachesTest : public cfgtest::ConfigTest {
 protected:
  // Stores `stored`, loads it, and checks the answer and what is left on disk.
  template <class Cache>
  void check_rows(const std::vector<Row>& rows, const char* empty) {
    for (const Row& r : rows) {
      Cache::store(r.stored);
      ASSERT_TRUE(std::filesystem::exists(Cache::path())) << r.stored;
      EXPECT_EQ(Cache::load().to_json(), r.loaded ? r.loaded : empty) << r.stored;
      EXPECT_EQ(std::filesystem::exists(Cache::path()), r.loaded != nullptr) << r.stored;
    }
  }
  static std::size_t compressed_size(const std::string& text) {
    return vexo_common::compress::compress(
               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
        .size();
  }
};

TEST_F(AccountCachesTest, AddressBookReadingRules) {
  check_rows<Ab>(
      {
          {"not json at all", nullptr},
          // Unknown keys go with their values; missing fields are empty, and
          // the book is written with an empty tag list after its peers.
          {R"({"access_token":"tok","ab_entries":[{"name":"My address book","peers":[{"id":"1","tags":["a"]}]}],)"
           R"("extra":{"x":[1,{"y":"z"}]}})",
           R"({"access_token":"tok","ab_entries":[{"name":"My address book","peers":[{"id":"1","tags":["a"]}],)"
           R"("tags":[]}]})"},
          // A scalar of the wrong type is the field's default.
          {R"({"ab_entries":[{"guid":null,"name":"a"},{"guid":5,"peers":"x","tag_colors":true}]})",
           R"({"ab_entries":[{"name":"a","peers":[],"tags":[]},{"peers":[],"tags":[]}]})"},
          {R"({"ab_entries":[{"name":["x"]}]})", nullptr},
          {R"({"ab_entries":[{"name":{}}]})", nullptr},
          {R"({"ab_entries":{}})", nullptr},
          // A wrong scalar as the last item empties its list; before it fails.
          {R"({"ab_entries":[{"name":"b","tags":["a",1],"tag_colors":"{\"a\":1}"}]})",
           R"({"ab_entries":[{"name":"b","peers":[],"tags":[],"tag_colors":"{\"a\":1}"}]})"},
          {R"({"ab_entries":[{"tags":[1,"a"]}]})", nullptr},
          {R"({"ab_entries":[{"tags":["a",[]]}]})", nullptr},
          {R"({"access_token":"t","ab_entries":[{"name":"a"},"b"]})", R"({"access_token":"t","ab_entries":[]})"},
          {R"({"ab_entries":[3,{"name":"a"}]})", nullptr},
          // Repeated keys fail wherever they are in a record.
          {R"({"access_token":"a","access_token":"b"})", nullptr},
          {R"({"ab_entries":[{"peers":[{"id":"1","id":"1"}]}]})", nullptr},
          {R"({"x":1,"x":2})", nullptr},
          // The array form, in field order; one value too many fails.
          {R"(["tok",[]])", R"({"access_token":"tok","ab_entries":[]})"},
          {R"(["tok",[],1])", nullptr},
          {R"([null,[["g","n",[["1","aGFzaA==","u","h","Linux","al",["t"]]]]]])",
           R"({"ab_entries":[{"guid":"g","name":"n","peers":[{"id":"1","hash":"aGFzaA==","username":"u",)"
           R"("hostname":"h","platform":"Linux","alias":"al","tags":["t"]}],"tags":[]}]})"},
          // Only whitespace after the value; a bare scalar is no record.
          {"{} \n\t", kEmptyAb},
          {"{} x", nullptr},
          {"{}{}", nullptr},
          {R"("tok")", nullptr},
          {"", nullptr},
          // Written back: short escapes, \u00xx for other controls, the rest
          // (slash and non-ASCII included) as it is.
          {"{\"access_token\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u007f\xc3\xa9\"}",
           "{\"access_token\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",\"ab_entries\":[]}"},
          // Bytes that are not UTF-8 arrive as U+FFFD.
          {"{\"access_token\":\"a\xff" "b\"}", "{\"access_token\":\"a\xef\xbf\xbd" "b\",\"ab_entries\":[]}"},
          // A sequence cut short gives one U+FFFD a byte; whole ones stay.
          {"{\"access_token\":\"a\xe2\x82" "b\xf0\x9f\x98\x80\"}",
           "{\"access_token\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\xf0\x9f\x98\x80\",\"ab_entries\":[]}"},
      },
      kEmptyAb);
  EXPECT_TRUE(logs().empty());
}

TEST_F(AccountCachesTest, GroupReadingRules) {
  check_rows<Group>(
      {
          {"not json", nullptr},
          // Normalised: unknown keys gone, empty texts left out, declared order.
          {R"({"peers":[{"platform":"Linux","device_group_name":"lab","id":"123456789","login_name":""}],)"
           R"("access_token":"","device_groups":[{"name":"lab"}],"users":[{"display_name":"Ann","name":"ann"}]})",
           R"({"users":[{"name":"ann","display_name":"Ann"}],"peers":[{"id":"123456789","platform":"Linux"}],)"
           R"("device_groups":[{"name":"lab"}]})"},
          {R"({"access_token":"t","peers":[["1","u","h","Linux"]]})",
           R"({"access_token":"t","users":[],"peers":[{"id":"1","username":"u","hostname":"h","platform":"Linux"}],)"
           R"("device_groups":[]})"},
          {R"({"peers":[["1","u","h","Linux","l","x"]]})", nullptr},
          {R"({"users":[{"name":"a"}],"peers":[{"id":5},{"id":null,"hostname":"h"},{"id":true}]})",
           R"({"users":[{"name":"a"}],"peers":[{},{"hostname":"h"},{}],"device_groups":[]})"},
          {R"({"peers":[{"id":{}}]})", nullptr},
          {R"({"peers":[{"id":["1"]}]})", nullptr},
          {R"({"users":"x","device_groups":null})", kEmptyGroup},
          {R"({"users":{}})", nullptr},
          {R"({"users":[{"name":"a"}],"peers":[{"id":"1"},7],"device_groups":[{"name":"g"}]})",
           R"({"users":[{"name":"a"}],"peers":[],"device_groups":[{"name":"g"}]})"},
          {R"({"peers":[7,{"id":"1"}]})", nullptr},
          {R"({"users":[],"users":[]})", nullptr},
          {R"({"users":[]} ])", nullptr},
          {"\"x\"", nullptr},
          {"{\"users\":[{\"name\":\"\xc3\x28\"}]}", "{\"users\":[{\"name\":\"\xef\xbf\xbd(\"}],\"peers\":[],\"device_groups\":[]}"},
      },
      kEmptyGroup);
  EXPECT_TRUE(logs().empty());
}

TEST_F(AccountCachesTest, MissingFileLoadsEmptyAndRemoveIsQuiet) {
  EXPECT_EQ(Ab::load().to_json(), kEmptyAb);
  EXPECT_EQ(Group::load().to_json(), kEmptyGroup);
  EXPECT_FALSE(std::filesystem::exists(Ab::path()));
  EXPECT_FALSE(std::filesystem::exists(Group::path()));
  Ab::remove();
  Ab::remove();
  Group::remove();
  EXPECT_EQ(Ab::path().filename(), "NorValis_ab");
  EXPECT_EQ(Group::path().filename(), "NorValis_group");
  EXPECT_EQ(Ab::path().parent_path(), cfg::Config::path("x").parent_path());
}

TEST_F(AccountCachesTest, FileIsSealedCompressedTextWithFreshNonceAndOwnerOnly) {
  const mode_t old = ::umask(0);
  const std::string text = R"({"access_token":"secret","ab_entries":[{"name":"My address book"}]})";
  Ab::store(text);
  const std::string first = read(Ab::path());
  Ab::store(text);
  const std::string second = read(Ab::path());
  Group::store(text);
  ::umask(old);
  EXPECT_EQ(first.size(), compressed_size(text) + 41);
  EXPECT_EQ(first[0], '\x01');
  EXPECT_NE(first.substr(1, 24), second.substr(1, 24));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("secret"), std::string::npos);
  EXPECT_EQ(mode_of(Ab::path()), 0600u);
  EXPECT_EQ(mode_of(Group::path()), 0600u);
  // Nothing is left beside the caches but their lock files.
  for (const auto& e : std::filesystem::directory_iterator(Ab::path().parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("NorValis_ab", 0) == 0 || name.rfind("NorValis_group", 0) == 0) {
      EXPECT_TRUE(name == "NorValis_ab" || name == "NorValis_group" || name.ends_with(".lock")) << name;
    }
  }
  EXPECT_EQ(Ab::load().ab_entries.at(0).name, "My address book");
}

TEST_F(AccountCachesTest, UnreadableFilesAreDeletedByTheLoad) {
  const std::string text = R"({"access_token":"t","users":[{"name":"a"}]})";
  struct Damage {
    const char* what;
    std::string (*apply)(std::string);
  };
  for (const Damage& d : {
           Damage{"a flipped ciphertext byte", [](std::string s) { s.back() ^= 1; return s; }},
           Damage{"a write cut short", [](std::string s) { return s.substr(0, s.size() / 2); }},
           Damage{"an empty file", [](std::string) { return std::string(); }},
           Damage{"a file past the largest store", [](std::string s) {
             return s + std::string(cfg::kCachePayloadLimit + 41 - s.size() + 1, '\0');
           }},
       }) {
    for (const auto& path : {Ab::path(), Group::path()}) {
      if (path == Ab::path()) Ab::store(text); else Group::store(text);
      testsupport::write_file(path, d.apply(read(path)));
    }
    EXPECT_EQ(Ab::load().to_json(), kEmptyAb) << d.what;
    EXPECT_EQ(Group::load().to_json(), kEmptyGroup) << d.what;
    EXPECT_FALSE(std::filesystem::exists(Ab::path())) << d.what;
    EXPECT_FALSE(std::filesystem::exists(Group::path())) << d.what;
  }
}

TEST_F(AccountCachesTest, ForeignSealIsDeleted) {
  const auto other = home_->path() / "other-machine-id";
  testsupport::write_file(other, "fedcba9876543210fedcba9876543210\n");
  vexo_common::password_security::set_machine_id_files_for_tests({other.string()});
  Ab::store(R"({"access_token":"t"})");
  Group::store(R"({"access_token":"t"})");
  vexo_common::password_security::set_machine_id_files_for_tests({machine_id_.string()});
  ASSERT_TRUE(std::filesystem::exists(Ab::path()));
  EXPECT_EQ(Ab::load().to_json(), kEmptyAb);
  EXPECT_EQ(Group::load().to_json(), kEmptyGroup);
  EXPECT_FALSE(std::filesystem::exists(Ab::path()));
  EXPECT_FALSE(std::filesystem::exists(Group::path()));
}

// A text longer than the account's books can hold is refused, whatever it
// compresses to; the cache before it stays, and only the address-book side
// says so.
TEST_F(AccountCachesTest, TooLargeTextKeepsThePreviousCache) {
  const std::string head = R"({"access_token":"fits"})";
  const std::string fits = head + std::string(cfg::kAccountTextLimit - head.size(), ' ');
  ASSERT_EQ(fits.size(), cfg::kAccountTextLimit);
  const std::string big = fits + " ";
  Ab::store(R"({"access_token":"old"})");
  Group::store(R"({"access_token":"old"})");
  clear_logs();
  Ab::store(big);
  Group::store(big);
  EXPECT_EQ(Ab::load().access_token, "old");
  EXPECT_EQ(Group::load().access_token, "old");
  const auto records = logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vexo_common::log::Level::Error);
  EXPECT_EQ(records[0].target, "vexo_common::config");
  EXPECT_EQ(records[0].message, "ab data too large, " + std::to_string(big.size()) + " > 33554432");
  // At the bound it is kept and loads.
  Ab::store(fits);
  Group::store(fits);
  EXPECT_EQ(Ab::load().access_token, "fits");
  EXPECT_EQ(Group::load().access_token, "fits");
}

// A cache file of a few KiB can hold a frame that expands to hundreds of MiB
// (spaces, within the decoder's own limit). Loading it costs what the
// account's books can hold at most, decoded once, not the frame's size: a
// frame past that bound is not decoded (its size declared or not), and one at
// the bound is read in its one buffer.
TEST_F(AccountCachesTest, ExpandingCacheFilesCostNoMoreThanTheirBound) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string head;
    std::size_t size;
    bool declared;
    const char* token;  // nullptr: refused (file deleted)
  };
  const Case cases[] = {
      {"255 MiB of spaces", " ", 255 * MiB, true, nullptr},
      {"255 MiB of spaces, size not declared", " ", 255 * MiB, false, nullptr},
      {"a book padded to the bound", R"({"access_token":"t"})", cfg::kAccountTextLimit, true, "t"},
      {"a book padded past the bound, size not declared", R"({"access_token":"t"})", cfg::kAccountTextLimit + 1,
       false, nullptr},
  };
  for (const Case& c : cases) {
    const std::string payload = testsupport::zstd_frame_of(c.head, ' ', c.size, c.declared);
    ASSERT_LT(payload.size(), 64 * 1024u) << c.name;
    auto sealed = vexo_common::password_security::symmetric_crypt({payload.begin(), payload.end()}, true);
    ASSERT_TRUE(sealed);
    for (const bool ab : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ab ? ", address book" : ", groups"));
      const auto path = ab ? Ab::path() : Group::path();
      testsupport::write_file(path, std::string(sealed->begin(), sealed->end()));
      const std::size_t start = testsupport::memory_mib("VmRSS");
      testsupport::reset_peak_memory();
      // What the window's call makes of it: the record, written as JSON.
      const std::string loaded = ab ? Ab::load().to_json() : Group::load().to_json();
      EXPECT_LT(testsupport::memory_mib("VmHWM") - start,
                testsupport::with_sanitizer_heap(cfg::kAccountTextLimit / MiB * 3 / 2));
      const std::string token = c.token ? std::string(R"({"access_token":")") + c.token + R"(",)" : "{";
      EXPECT_TRUE(loaded.starts_with(token)) << loaded;
      EXPECT_EQ(std::filesystem::exists(path), c.token != nullptr);
    }
  }
}

// Stores and loads of one cache on several threads: a load sees one whole
// stored text, never a file in the middle of its write (which it would
// delete).
TEST_F(AccountCachesTest, LoadsRacingStoresNeverLoseTheCache) {
  auto text_of = [](int n) {
    std::string peers;
    for (int i = 0; i < 300; ++i) peers += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(n * 1000 + i) + "\"}";
    return R"({"access_token":"t)" + std::to_string(n) + R"(","ab_entries":[{"name":"b","peers":[)" + peers + "]}]}";
  };
  Ab::store(text_of(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int w = 1; w <= 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) Ab::store(text_of(w));
    });
  std::thread reader([&] {
    while (!stop) {
      const Ab ab = Ab::load();
      if (ab.ab_entries.size() != 1 || ab.ab_entries[0].peers.size() != 300) ++bad;
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(std::filesystem::exists(Ab::path()));
}

TEST_F(AccountCachesTest, PersonalBookHashForTheLogin) {
  Ab::store(R"({"access_token":"tok","ab_entries":[)"
            R"({"name":"Shared","peers":[{"id":"1","hash":"c2hhcmVk"}]},)"
            R"({"name":"Legacy address book","peers":[{"id":"2","hash":"bm90LWJhc2U2NA"},{"id":"1","hash":"bGVnYWN5"},)"
            R"({"id":"1","hash":"c2Vjb25k"},{"id":"3"}]},)"
            R"({"name":"My address book","peers":[{"id":"4","hash":"bXk="}]}]})");
  auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  struct Case {
    const char* token;
    const char* id;
    const char* hash;
  };
  for (const Case& c : {Case{"tok", "1", "legacy"},  // the first personal book, the first match in it
                        Case{"tok", "4", ""},        // only the first personal book is searched
                        Case{"tok", "2", ""},        // not Base64 with padding
                        Case{"tok", "3", ""},        // no hash
                        Case{"other", "1", ""}, Case{"", "1", ""}})
    EXPECT_EQ(text(cfg::personal_ab_hash(c.token, c.id)), c.hash) << c.token << " " << c.id;
  Ab::store(R"({"access_token":"","ab_entries":[{"name":"My address book","peers":[{"id":"1","hash":"bXk="}]}]})");
  EXPECT_EQ(text(cfg::personal_ab_hash("", "1")), "");
}

}  // namespace
