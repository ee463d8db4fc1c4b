// Limits on wrong login attempts per source. A source is the peer's IP text
// and, for an IPv6 peer, the /64, /56 and /48 networks it lies in, so that a
// guesser walking through the addresses of one network still counts as one.
//
// Three independent tables: 0 password logins, 1 second-factor codes, 2 the
// peer-ID allow-list. An attempt is checked and, when it may go on, counted
// as a failure in the same critical section (a reservation), so that
// attempts running at the same time from one source see each other; the
// attempt's outcome then settles the reservation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vexo_common/locked.h"

namespace server::login_failure_check {

inline constexpr std::size_t PASSWORD_TABLE = 0;
inline constexpr std::size_t SECOND_FACTOR_TABLE = 1;
inline constexpr std::size_t ID_ALLOW_LIST_TABLE = 2;

// Limits before an attempt (a source is blocked when the condition holds).
inline constexpr std::int32_t MAX_TOTAL_PER_IP = 30;  // total > 30
inline constexpr std::int32_t MAX_PER_MINUTE = 7;     // count >= 7 in the current minute
inline constexpr std::int32_t MAX_TOTAL_PREFIX_64 = 60;
inline constexpr std::int32_t MAX_TOTAL_PREFIX_56 = 80;
inline constexpr std::int32_t MAX_TOTAL_PREFIX_48 = 100;

// Alarm types raised by a blocked attempt.
inline constexpr std::uint8_t ALARM_TOO_MANY_TOTAL = 1;
inline constexpr std::uint8_t ALARM_TOO_MANY_PER_MINUTE = 2;
inline constexpr std::uint8_t ALARM_IPV6_PREFIX = 6;

struct FailureRecord {
  std::int32_t last_minute = 0;  // minute of the last counted failure; 0: no record
  std::int32_t count = 0;        // failures counted in last_minute
  std::int32_t total = 0;        // failures since the record was created
  bool operator==(const FailureRecord&) const = default;
};

// Records by source key.
using FailureTable = vexo_common::Locked<std::map<std::string, FailureRecord>>;
// The three tables, created empty on first use; never persisted.
std::array<FailureTable, 3>& LOGIN_FAILURES();

// Milliseconds since the Unix epoch / 60000, truncated to 32 bits; a time
// before the epoch counts as 0.
std::int32_t minute_of(std::int64_t unix_ms);

// The /64, /56 and /48 keys of an IPv6 address text (a zone after "%" is
// dropped; the address bytes beyond the prefix are zeroed and the result is
// written in the canonical compressed form). None for anything that does not
// parse as IPv6.
std::optional<std::array<std::string, 3>> ipv6_prefixes(const std::string& ip);
// The IP text itself, then its prefix keys when it is IPv6.
std::vector<std::string> login_failure_keys(const std::string& ip);

struct Blocked {
  std::string text;    // sent to the peer
  std::uint8_t alarm;  // alarm audit type
};
// The attempt may go on. It has already been counted as a failure; settle it
// with the outcome.
struct Allowed {
  FailureRecord record;  // the IP key's record as it was before this attempt
  std::int32_t now_minute = 0;
  // The prefix keys' records as they were (IPv6 only; zeros otherwise).
  std::array<FailureRecord, 3> prefix_records{};
};
using FailureCheck = std::variant<Blocked, Allowed>;

// Checks the prefix limits (/64, /56, /48 in that order) and then the IP
// limits; when none blocks, counts the attempt as a failure under the same
// lock.
FailureCheck check_and_reserve(std::size_t index, const std::string& ip, std::int32_t now_minute);

// Settles a reserved attempt. A failure keeps the counted attempt. A success
// forgets the source (every key's record) when the check found a record for
// the IP; otherwise it only takes the reservation back, leaving the prefix
// records as they were.
void settle(std::size_t index, const std::string& ip, const Allowed& allowed, bool success);
// Takes a reservation back (the attempt neither failed nor succeeded): each
// record is as it was before the check unless another attempt counted in
// the meantime.
void release(std::size_t index, const std::string& ip, const Allowed& allowed);

// Counts one failure for every key of `ip` (no reservation involved).
void count_failure(std::size_t index, const std::string& ip, std::int32_t now_minute);
// Deletes every key's record of `ip`.
void forget(std::size_t index, const std::string& ip);
// Deletes the records of `ip`'s keys whose last failure lies `minutes` or
// more before `now_minute`.
void expire(std::size_t index, const std::string& ip, std::int32_t now_minute, std::int32_t minutes);

// A copy of one record (zeros when none).
FailureRecord record_of(std::size_t index, const std::string& key);
// Test-only: empties all three tables.
void clear_for_tests();

}  // namespace server::login_failure_check
