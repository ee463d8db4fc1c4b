#include "server/connection/login_failure_check.h"

#include <arpa/inet.h>

#include <string_view>

#include "vexo_common/trim.h"

namespace server::login_failure_check {

namespace {

constexpr std::array<std::int32_t, 3> kPrefixLimits = {MAX_TOTAL_PREFIX_64, MAX_TOTAL_PREFIX_56,
                                                       MAX_TOTAL_PREFIX_48};
constexpr std::array<int, 3> kPrefixBits = {64, 56, 48};

FailureRecord get(const FailureTable& t, const std::string& key) {
  auto it = t.value.find(key);
  return it == t.value.end() ? FailureRecord{} : it->second;
}

// Counts one failure for `key` in `now_minute`; the caller holds the lock.
void count_locked(FailureTable& t, const std::string& key, std::int32_t now_minute) {
  FailureRecord& r = t.value[key];
  r.count = r.last_minute == now_minute ? r.count + 1 : 1;
  r.last_minute = now_minute;
  r.total += 1;
}

// Takes back one failure counted in `minute` on a record that was `before`
// the reservation; the caller holds the lock. When no other attempt counted
// in that minute since, the record returns to what it was, its minute
// included (the allow-list expiry reads the minute).
void uncount_locked(FailureTable& t, const std::string& key, std::int32_t minute, const FailureRecord& before) {
  auto it = t.value.find(key);
  if (it == t.value.end()) return;
  FailureRecord& r = it->second;
  if (r.total > 0) r.total -= 1;
  if (r.last_minute == minute && r.count > 0) r.count -= 1;
  if (r.last_minute == minute && r.count == 0 && before.last_minute != minute) {
    r.last_minute = before.last_minute;
    r.count = before.count;
  }
  if (r.total == 0) t.value.erase(it);
}

}  // namespace

std::array<FailureTable, 3>& LOGIN_FAILURES() {
  static std::array<FailureTable, 3> tables;
  return tables;
}

std::int32_t minute_of(std::int64_t unix_ms) {
  if (unix_ms < 0) unix_ms = 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_ms / 60000)));
}

std::optional<std::array<std::string, 3>> ipv6_prefixes(const std::string& ip) {
  std::string_view text = ip;
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  const std::string addr = vexo_common::trim(text);
  in6_addr a{};
  if (addr.empty() || inet_pton(AF_INET6, addr.c_str(), &a) != 1) return std::nullopt;
  std::array<std::string, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    in6_addr p{};
    const int bytes = kPrefixBits[i] / 8;
    for (int b = 0; b < bytes; ++b) p.s6_addr[b] = a.s6_addr[b];
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &p, buf, sizeof buf)) return std::nullopt;
    out[i] = std::string(buf) + "/" + std::to_string(kPrefixBits[i]);
  }
  return out;
}

std::vector<std::string> login_failure_keys(const std::string& ip) {
  std::vector<std::string> keys{ip};
  if (auto p = ipv6_prefixes(ip)) keys.insert(keys.end(), p->begin(), p->end());
  return keys;
}

FailureCheck check_and_reserve(std::size_t index, const std::string& ip, std::int32_t now_minute) {
  FailureTable& t = LOGIN_FAILURES().at(index);
  const auto prefixes = ipv6_prefixes(ip);
  std::lock_guard lk(t.lock);
  if (prefixes) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (get(t, (*prefixes)[i]).total > kPrefixLimits[i]) {
        return Blocked{"Too many wrong attempts for IPv6 prefix /" + std::to_string(kPrefixBits[i]),
                       ALARM_IPV6_PREFIX};
      }
    }
  }
  const FailureRecord r = get(t, ip);
  if (r.total > MAX_TOTAL_PER_IP) return Blocked{"Too many wrong attempts", ALARM_TOO_MANY_TOTAL};
  if (r.last_minute == now_minute && r.count >= MAX_PER_MINUTE) {
    return Blocked{"Please try 1 minute later", ALARM_TOO_MANY_PER_MINUTE};
  }
  Allowed allowed{r, now_minute, {}};
  if (prefixes) {
    for (std::size_t i = 0; i < 3; ++i) {
      allowed.prefix_records[i] = get(t, (*prefixes)[i]);
      count_locked(t, (*prefixes)[i], now_minute);
    }
  }
  count_locked(t, ip, now_minute);
  return allowed;
}

void release(std::size_t index, const std::string& ip, const Allowed& allowed) {
  FailureTable& t = LOGIN_FAILURES().at(index);
  const auto prefixes = ipv6_prefixes(ip);
  std::lock_guard lk(t.lock);
  uncount_locked(t, ip, allowed.now_minute, allowed.record);
  if (prefixes) {
    for (std::size_t i = 0; i < 3; ++i)
      uncount_locked(t, (*prefixes)[i], allowed.now_minute, allowed.prefix_records[i]);
  }
}

void settle(std::size_t index, const std::string& ip, const Allowed& allowed, bool success) {
  if (!success) return;  // the reservation already counted the failure
  if (allowed.record.last_minute == 0) {
    release(index, ip, allowed);
    return;
  }
  forget(index, ip);
}

void count_failure(std::size_t index, const std::string& ip, std::int32_t now_minute) {
  FailureTable& t = LOGIN_FAILURES().at(index);
  const auto keys = login_failure_keys(ip);
  std::lock_guard lk(t.lock);
  // Prefixes first, then the address, as the check reads them.
  for (std::size_t i = 1; i < keys.size(); ++i) count_locked(t, keys[i], now_minute);
  count_locked(t, keys[0], now_minute);
}

void forget(std::size_t index, const std::string& ip) {
  FailureTable& t = LOGIN_FAILURES().at(index);
  const auto keys = login_failure_keys(ip);
  std::lock_guard lk(t.lock);
  for (const auto& k : keys) t.value.erase(k);
}

void expire(std::size_t index, const std::string& ip, std::int32_t now_minute, std::int32_t minutes) {
  FailureTable& t = LOGIN_FAILURES().at(index);
  const auto keys = login_failure_keys(ip);
  std::lock_guard lk(t.lock);
  for (const auto& k : keys) {
    auto it = t.value.find(k);
    if (it != t.value.end() &&
        static_cast<std::int64_t>(now_minute) - it->second.last_minute >= static_cast<std::int64_t>(minutes)) {
      t.value.erase(it);
    }
  }
}

FailureRecord record_of(std::size_t index, const std::string& key) {
  FailureTable& t = LOGIN_FAILURES().at(index);
  std::lock_guard lk(t.lock);
  return get(t, key);
}

void clear_for_tests() {
  for (auto& t : LOGIN_FAILURES()) t.set({});
}

}  // namespace server::login_failure_check
