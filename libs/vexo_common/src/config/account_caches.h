// The account's two caches kept for the UI between runs: the address books
// ("_ab") and the device groups ("_group"). Each is one file holding the UI's
// JSON text as a zstd frame sealed with the machine key; the token it holds
// makes it a secret, so it is written 0600, through a temporary file and a
// rename, under one lock of its own (threads and processes), and a store that
// cannot finish leaves the previous cache as it was. A load that cannot read
// the file deletes it and gives the empty record; nothing of a cache stays in
// memory between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_common::config {

// Largest compressed text a cache file holds (64 MiB).
inline constexpr std::size_t kCachePayloadLimit = 67108864;
// The most the account's address books, or its device groups, take as JSON
// text (32 MiB, hundreds of thousands of peers): the text of a cache as
// stored and as decoded again, and the longest answer the API server may give
// the account pages (the legacy address book comes whole in one answer). A
// cache that would decode to more is not decoded at all.
inline constexpr std::size_t kAccountTextLimit = 32u << 20;

struct AbPeer {
  std::string id;
  std::string hash;  // the saved password hash, standard Base64 with padding
  std::string username;
  std::string hostname;
  std::string platform;
  std::string alias;
  std::vector<std::string> tags;
  bool operator==(const AbPeer&) const = default;
};

struct AbEntry {
  std::string guid;
  std::string name;
  std::vector<AbPeer> peers;
  std::vector<std::string> tags;
  std::string tag_colors;  // JSON text written by the UI, never looked into
  bool operator==(const AbEntry&) const = default;
};

struct Ab {
  std::string access_token;
  std::vector<AbEntry> ab_entries;
  bool operator==(const Ab&) const = default;

  static std::filesystem::path path();
  // Stores the text as the UI sent it, unparsed. Silent on failure, except
  // a text over kAccountTextLimit or a compressed text over
  // kCachePayloadLimit, which is logged.
  static void store(std::string_view json);
  // The cache's record, or the empty one (the file then deleted).
  static Ab load();
  static void remove();
  // The record read from JSON text; nullopt when the reading rules reject it.
  static std::optional<Ab> from_json(std::string_view text);
  // Compact JSON: empty texts left out, lists always written.
  std::string to_json() const;
};

struct GroupUser {
  std::string name;
  std::string display_name;
  bool operator==(const GroupUser&) const = default;
};

struct GroupPeer {
  std::string id;
  std::string username;
  std::string hostname;
  std::string platform;
  std::string login_name;
  bool operator==(const GroupPeer&) const = default;
};

struct DeviceGroup {
  std::string name;
  bool operator==(const DeviceGroup&) const = default;
};

struct Group {
  std::string access_token;
  std::vector<GroupUser> users;
  std::vector<GroupPeer> peers;
  std::vector<DeviceGroup> device_groups;
  bool operator==(const Group&) const = default;

  static std::filesystem::path path();
  // As Ab::store, and silent also over the size limit.
  static void store(std::string_view json);
  static Group load();
  static void remove();
  static std::optional<Group> from_json(std::string_view text);
  std::string to_json() const;
};

// The saved password hash (decoded) of `peer_id` in the personal address
// book (the first book named "My address book" or "Legacy address book"),
// read from the address-book cache, when `access_token`
// is not empty and is the token the cache was written under; empty otherwise.
std::vector<std::uint8_t> personal_ab_hash(const std::string& access_token, const std::string& peer_id);

}  // namespace vexo_common::config
