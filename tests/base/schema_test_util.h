// Helpers for checking generated schema code against byte vectors.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace schema_test {

namespace pb = google::protobuf;

// "0a 02 00 01" -> the four bytes. Whitespace is ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string to_hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", b);
    out += buf;
  }
  return out;
}

// A message built by a test case, type-erased so one table can mix types.
using Built = std::shared_ptr<const pb::Message>;

template <class M>
Built make(const std::function<void(M&)>& fill) {
  auto m = std::make_shared<M>();
  fill(*m);
  return m;
}

// Equal in every declared field, the oneof state and the unknown fields.
inline bool same(const pb::Message& a, const pb::Message& b) {
  std::string ua, ub;
  a.GetReflection()->GetUnknownFields(a).SerializeToString(&ua);
  b.GetReflection()->GetUnknownFields(b).SerializeToString(&ub);
  return pb::util::MessageDifferencer::Equals(a, b) && ua == ub;
}

inline std::unique_ptr<pb::Message> parse_as(const pb::Message& prototype, const std::string& bytes) {
  std::unique_ptr<pb::Message> m(prototype.New());
  if (!m->ParseFromString(bytes)) return nullptr;
  return m;
}

// `msg` encodes to exactly `want_hex`, and those bytes decode to a message equal to `msg`.
inline void expect_wire(const pb::Message& msg, std::string_view want_hex) {
  const std::string want = hex(want_hex);
  EXPECT_EQ(to_hex(msg.SerializeAsString()), to_hex(want));
  auto back = parse_as(msg, want);
  ASSERT_NE(back, nullptr) << "does not decode";
  EXPECT_TRUE(same(*back, msg)) << "decoded: " << back->ShortDebugString()
                                << "\nexpected: " << msg.ShortDebugString();
}

// For a vector that puts the oneof member after all plain fields, where the
// generated writer goes by field number instead: the bytes decode to `msg`,
// and the generated encoding has the same length and decodes back to `msg`.
inline void expect_decodes_reordered(const pb::Message& msg, std::string_view vector_hex) {
  const std::string vec = hex(vector_hex);
  auto decoded = parse_as(msg, vec);
  ASSERT_NE(decoded, nullptr) << "does not decode";
  EXPECT_TRUE(same(*decoded, msg)) << "decoded: " << decoded->ShortDebugString()
                                   << "\nexpected: " << msg.ShortDebugString();
  const std::string ours = msg.SerializeAsString();
  EXPECT_EQ(ours.size(), vec.size()) << to_hex(ours);
  auto back = parse_as(msg, ours);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(same(*back, msg));
}

// `input_hex` decodes to `msg`.
inline void expect_decodes_to(const pb::Message& msg, std::string_view input_hex) {
  auto decoded = parse_as(msg, hex(input_hex));
  ASSERT_NE(decoded, nullptr) << "does not decode";
  EXPECT_TRUE(same(*decoded, msg)) << "decoded: " << decoded->ShortDebugString()
                                   << "\nexpected: " << msg.ShortDebugString();
}

struct WireCase {
  const char* name;
  Built msg;
  const char* bytes;
};

// Runs `check(message, hex)` on every case, each under its name.
template <std::size_t N, class Check>
void check_cases(const WireCase (&cases)[N], Check check) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(*c.msg, c.bytes);
  }
}

}  // namespace schema_test
