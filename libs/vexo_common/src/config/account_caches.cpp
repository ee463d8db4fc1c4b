#include "vexo_common/config/account_caches.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <system_error>

#include "vexo_common/compress.h"
#include "vexo_common/config.h"
#include "vexo_common/config_filelock.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/utf8.h"

namespace vexo_common::config {

namespace {

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
using Bytes = std::vector<std::uint8_t>;

// The seal adds a version byte, a nonce and a tag to the compressed text.
constexpr std::size_t kSealOverhead = 41;

// ---- the reading rules, applied to the parser's events ----------------------
//
// The records are read straight from the event stream into the cache's own
// types: a value nobody reads is skipped without being built, so what a
// cache file makes us allocate is its known fields, and a repeated key is
// seen before the parser could keep only the last of the two.

enum class FieldKind { Text, TextList, Records };
struct Schema;
// One field of a record type, reached through the record's address.
struct Field {
  std::string_view name;
  FieldKind kind;
  std::string* (*text)(void*) = nullptr;                // Text
  std::vector<std::string>* (*texts)(void*) = nullptr;  // TextList
  void* (*append)(void*) = nullptr;                     // Records: a new last item
  void (*clear)(void*) = nullptr;                       // Records: no item
  const Schema* item = nullptr;                         // Records: the schema of an item
};
struct Schema {
  std::vector<Field> fields;
};

template <class C, std::string C::*M>
Field text_field(std::string_view name) {
  return {name, FieldKind::Text, [](void* o) { return &(static_cast<C*>(o)->*M); }};
}
template <class C, std::vector<std::string> C::*M>
Field texts_field(std::string_view name) {
  Field f{name, FieldKind::TextList};
  f.texts = [](void* o) { return &(static_cast<C*>(o)->*M); };
  return f;
}
template <class C, class I, std::vector<I> C::*M>
Field records_field(std::string_view name, const Schema& item) {
  Field f{name, FieldKind::Records};
  f.append = [](void* o) -> void* { return &(static_cast<C*>(o)->*M).emplace_back(); };
  f.clear = [](void* o) { (static_cast<C*>(o)->*M).clear(); };
  f.item = &item;
  return f;
}

const Schema kAbPeerSchema{{text_field<AbPeer, &AbPeer::id>("id"), text_field<AbPeer, &AbPeer::hash>("hash"),
                            text_field<AbPeer, &AbPeer::username>("username"),
                            text_field<AbPeer, &AbPeer::hostname>("hostname"),
                            text_field<AbPeer, &AbPeer::platform>("platform"),
                            text_field<AbPeer, &AbPeer::alias>("alias"), texts_field<AbPeer, &AbPeer::tags>("tags")}};
const Schema kAbEntrySchema{{text_field<AbEntry, &AbEntry::guid>("guid"), text_field<AbEntry, &AbEntry::name>("name"),
                             records_field<AbEntry, AbPeer, &AbEntry::peers>("peers", kAbPeerSchema),
                             texts_field<AbEntry, &AbEntry::tags>("tags"),
                             text_field<AbEntry, &AbEntry::tag_colors>("tag_colors")}};
const Schema kAbSchema{{text_field<Ab, &Ab::access_token>("access_token"),
                        records_field<Ab, AbEntry, &Ab::ab_entries>("ab_entries", kAbEntrySchema)}};

const Schema kGroupUserSchema{{text_field<GroupUser, &GroupUser::name>("name"),
                               text_field<GroupUser, &GroupUser::display_name>("display_name")}};
const Schema kGroupPeerSchema{{text_field<GroupPeer, &GroupPeer::id>("id"),
                               text_field<GroupPeer, &GroupPeer::username>("username"),
                               text_field<GroupPeer, &GroupPeer::hostname>("hostname"),
                               text_field<GroupPeer, &GroupPeer::platform>("platform"),
                               text_field<GroupPeer, &GroupPeer::login_name>("login_name")}};
const Schema kDeviceGroupSchema{{text_field<DeviceGroup, &DeviceGroup::name>("name")}};
const Schema kGroupSchema{{text_field<Group, &Group::access_token>("access_token"),
                           records_field<Group, GroupUser, &Group::users>("users", kGroupUserSchema),
                           records_field<Group, GroupPeer, &Group::peers>("peers", kGroupPeerSchema),
                           records_field<Group, DeviceGroup, &Group::device_groups>("device_groups",
                                                                                    kDeviceGroupSchema)}};

class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordReader(const Schema& root, void* record) : root_schema_(root), root_(record) {}

  bool done() const { return started_ && stack_.empty(); }

  bool null() override { return value(Kind::Scalar, nullptr); }
  bool boolean(bool) override { return value(Kind::Scalar, nullptr); }
  bool number_integer(number_integer_t) override { return value(Kind::Scalar, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Scalar, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Scalar, nullptr); }
  bool string(string_t& s) override { return value(Kind::String, &s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return value(Kind::Object, nullptr); }
  bool start_array(std::size_t) override { return value(Kind::Array, nullptr); }

  bool key(string_t& k) override {
    if (stack_.empty()) return false;
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::Skip) return true;
    if (f.kind != Frame::Kind::Object) return false;
    f.field.reset();
    for (std::size_t i = 0; i < f.schema->fields.size(); ++i)
      if (std::string_view(k) == f.schema->fields[i].name) {
        f.field = i;
        break;
      }
    if (!f.field) return f.other_keys.insert(k).second;
    const std::uint32_t bit = 1u << *f.field;
    if (f.fields_seen & bit) return false;
    f.fields_seen |= bit;
    return true;
  }

  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Scalar, String, Object, Array };

  struct Frame {
    enum class Kind { Object, Array, TextList, Records, Skip } kind;
    explicit Frame(Kind k) : kind(k) {}
    const Schema* schema = nullptr;             // Object, Array: the record's
    void* record = nullptr;                     // Object, Array; Records: the list's owner
    const Field* list = nullptr;                // Records: the list's field
    std::vector<std::string>* texts = nullptr;  // TextList
    std::uint32_t fields_seen = 0;              // Object: its fields so far, one bit each
    std::set<std::string> other_keys;           // Object: its other keys so far
    std::optional<std::size_t> field;           // Object: the pending key's field; none: not one of ours
    std::size_t next = 0;                       // Array: the next field
    bool scalar_item = false;                   // lists: an item of the wrong type, which must be the last
    int depth = 0;                              // Skip: containers open
  };

  void push_record(const Schema& s, void* r, Kind k) {
    Frame f{k == Kind::Object ? Frame::Kind::Object : Frame::Kind::Array};
    f.schema = &s;
    f.record = r;
    stack_.push_back(std::move(f));
  }

  bool skip(Kind k) {
    if (k == Kind::Object || k == Kind::Array) {
      Frame f{Frame::Kind::Skip};
      f.depth = 1;
      stack_.push_back(std::move(f));
    }
    return true;
  }

  // The value `k` of field `i` of `r`: a scalar of the wrong type leaves the
  // default, a container of the wrong type fails the read.
  bool into_field(const Schema& s, void* r, std::size_t i, Kind k, string_t* text) {
    const Field& field = s.fields[i];
    switch (field.kind) {
      case FieldKind::Text:
        if (k == Kind::String) *field.text(r) = std::move(*text);
        return k == Kind::String || k == Kind::Scalar;
      case FieldKind::TextList:
        if (k == Kind::Array) {
          Frame f{Frame::Kind::TextList};
          f.texts = field.texts(r);
          stack_.push_back(std::move(f));
        }
        return k != Kind::Object;
      case FieldKind::Records:
        if (k == Kind::Array) {
          Frame f{Frame::Kind::Records};
          f.record = r;
          f.list = &field;
          stack_.push_back(std::move(f));
        }
        return k != Kind::Object;
    }
    return false;
  }

  bool value(Kind k, string_t* text) {
    if (stack_.empty()) {
      if (started_ || (k != Kind::Object && k != Kind::Array)) return false;
      started_ = true;
      push_record(root_schema_, root_, k);
      return true;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Kind::Skip:
        if (k == Kind::Object || k == Kind::Array) ++f.depth;
        return true;
      case Frame::Kind::Object:
        if (!f.field) return skip(k);
        return into_field(*f.schema, f.record, *f.field, k, text);
      case Frame::Kind::Array:
        if (f.next >= f.schema->fields.size()) return false;
        return into_field(*f.schema, f.record, f.next++, k, text);
      case Frame::Kind::TextList:
        if (f.scalar_item || k == Kind::Object || k == Kind::Array) return false;
        if (k == Kind::String)
          f.texts->push_back(std::move(*text));
        else
          f.scalar_item = true;
        return true;
      case Frame::Kind::Records: {
        if (f.scalar_item) return false;
        if (k == Kind::Scalar || k == Kind::String) {
          f.scalar_item = true;
          return true;
        }
        // The new item stays where it is: its list grows again only after
        // the item's frame is gone.
        const Field& list = *f.list;
        void* item = list.append(f.record);
        push_record(*list.item, item, k);
        return true;
      }
    }
    return false;
  }

  bool end() {
    if (stack_.empty()) return false;
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::Skip && --f.depth > 0) return true;
    // A wrong item at the end of a list empties the list.
    if (f.scalar_item && f.texts) f.texts->clear();
    if (f.scalar_item && f.list) f.list->clear(f.record);
    stack_.pop_back();
    return true;
  }

  const Schema& root_schema_;
  void* root_;
  std::vector<Frame> stack_;
  bool started_ = false;
};

// The record of type T read from the characters [first, last); nullopt when
// the rules reject it.
template <class T, class It>
std::optional<T> read_cache_record(const Schema& schema, It first, It last) {
  std::optional<T> record(std::in_place);
  RecordReader reader(schema, &*record);
  try {
    if (!nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true) || !reader.done())
      return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return record;
}

template <class T>
std::optional<T> read_cache_record(const Schema& schema, std::string_view text) {
  return read_cache_record<T>(schema, text.begin(), text.end());
}

// The characters of a cache's text as the parser reads them, without a copy
// of the text being made: a run of whitespace between tokens reads as one
// space (the parser would keep a whole run in its token text, so a cache of
// padding would cost as much again), and, when `lossy`, every byte that starts
// no valid UTF-8 sequence reads as U+FFFD, as utf8_lossy gives it.
class CacheChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CacheChars(std::string_view text, std::size_t pos, bool lossy) : text_(text), pos_(pos), lossy_(lossy) { enter(); }
  char operator*() const { return replacing_ ? kReplacement[replaced_] : text_[pos_]; }
  CacheChars& operator++() {
    const char c = **this;
    if (replacing_) {
      if (++replaced_ < 3) return *this;
      replacing_ = false;
    } else if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
    } else if (c == '"') {
      in_string_ = true;
    } else if (is_space(c)) {
      while (pos_ + 1 < text_.size() && is_space(text_[pos_ + 1])) ++pos_;
    }
    ++pos_;
    if (valid_left_ > 0) --valid_left_;
    enter();
    return *this;
  }
  // Only the position tells: the end is where the text ends.
  bool operator==(const CacheChars& o) const { return pos_ == o.pos_ && replacing_ == o.replacing_; }

 private:
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // At the start of a sequence: a valid one is read as it is, an invalid
  // byte as the replacement.
  void enter() {
    if (!lossy_ || valid_left_ > 0 || pos_ >= text_.size()) return;
    const auto q = next_utf8(text_.substr(pos_));
    if (q.cp) {
      valid_left_ = q.length;
    } else {
      replacing_ = true;
      replaced_ = 0;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool lossy_ = false;
  std::size_t valid_left_ = 0;  // bytes left of the valid sequence at pos_
  bool replacing_ = false;
  int replaced_ = 0;  // bytes of the replacement given so far
  bool in_string_ = false, escaped_ = false;
};

// ---- records to JSON -------------------------------------------------------------

using Json = nlohmann::ordered_json;

void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <class T, class F>
Json array_of(const std::vector<T>& items, F&& f) {
  Json a = Json::array();
  for (const T& item : items) a.push_back(f(item));
  return a;
}

// Compact, strings as they are (non-ASCII unescaped).
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- the cache file ---------------------------------------------------------

fs::path cache_path(const char* suffix) { return Config::path(app_name() + suffix); }

// Never destroyed: a long store runs on a detached thread, which may still
// be writing while the process exits.
FileLockState& ab_lock() {
  static auto* state = new FileLockState;
  return *state;
}
FileLockState& group_lock() {
  static auto* state = new FileLockState;
  return *state;
}

// Writes the text's sealed zstd frame. Everything up to the rename happens
// beside the cache, so a store that fails or is cut leaves the cache before
// it whole.
void store_cache(const char* suffix, FileLockState& lock, std::string_view json, bool log_too_large) {
  const fs::path path = cache_path(suffix);
  // A text the load would refuse to decode is not stored either: the cache
  // before it stays usable.
  if (json.size() > kAccountTextLimit) {
    if (log_too_large) NV_ERROR(LOG_TARGET, "ab data too large, {} > {}", json.size(), kAccountTextLimit);
    return;
  }
  Bytes payload = compress::compress(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // An empty payload is a failed compression (even an empty text makes a
  // frame): storing it would lose the cache for nothing.
  if (payload.empty()) return;
  if (payload.size() > kCachePayloadLimit) {
    if (log_too_large) NV_ERROR(LOG_TARGET, "ab data too large, {} > {}", payload.size(), kCachePayloadLimit);
    return;
  }
  std::optional<Bytes> sealed = ps::symmetric_crypt(payload, true);
  payload = {};
  if (!sealed) return;
  ScopedFileLock guard(lock, path);
  store_text(path, std::string(sealed->begin(), sealed->end()));
}

void remove_cache_file(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// The cache's text: the file opened and decompressed.
std::optional<std::string> open_cache(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  // No store writes more; a larger file is not read into memory.
  if (ec || size > kCachePayloadLimit + kSealOverhead) return std::nullopt;
  Bytes sealed(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(sealed.data()), static_cast<std::streamsize>(sealed.size())) ||
      in.peek() != std::ifstream::traits_type::eof())
    return std::nullopt;
  std::optional<Bytes> payload = ps::symmetric_crypt(sealed, false);
  if (!payload) return std::nullopt;
  sealed = {};
  std::string text;
  // Into its one buffer, sized once; a frame that would decode past what the
  // account's books can hold costs nothing.
  if (!compress::decompress_into(*payload, text, kAccountTextLimit)) return std::nullopt;
  return text;
}

// The record of a cache's text, invalid UTF-8 in it read as U+FFFD. The
// parser refuses every sequence the check below finds invalid (up to a NUL
// byte, where it stops reading the replaced text as well), so the text is
// read as it is first and checked only when that fails: a whole pass over
// the text saved on every good load.
template <class T>
std::optional<T> read_cache_text(const std::string& text, const Schema& schema) {
  if (auto record = read_cache_record<T>(schema, CacheChars(text, 0, false), CacheChars(text, text.size(), false)))
    return record;
  if (ps::is_valid_utf8(text)) return std::nullopt;
  return read_cache_record<T>(schema, CacheChars(text, 0, true), CacheChars(text, text.size(), true));
}

template <class T>
T load_cache(const char* suffix, FileLockState& lock, const Schema& schema) {
  const fs::path path = cache_path(suffix);
  ScopedFileLock guard(lock, path);
  if (std::optional<std::string> text = open_cache(path))
    if (std::optional<T> record = read_cache_text<T>(*text, schema)) return std::move(*record);
  remove_cache_file(path);
  return T{};
}

void remove_cache(const char* suffix, FileLockState& lock) {
  const fs::path path = cache_path(suffix);
  ScopedFileLock guard(lock, path);
  remove_cache_file(path);
}

constexpr const char* kAbSuffix = "_ab";
constexpr const char* kGroupSuffix = "_group";

}  // namespace

// ---- Ab ------------------------------------------------------------------------

fs::path Ab::path() { return cache_path(kAbSuffix); }
void Ab::store(std::string_view json) { store_cache(kAbSuffix, ab_lock(), json, true); }
Ab Ab::load() { return load_cache<Ab>(kAbSuffix, ab_lock(), kAbSchema); }
void Ab::remove() { remove_cache(kAbSuffix, ab_lock()); }

std::optional<Ab> Ab::from_json(std::string_view json) { return read_cache_record<Ab>(kAbSchema, json); }

std::string Ab::to_json() const {
  Json j = Json::object();
  put_text(j, "access_token", access_token);
  j["ab_entries"] = array_of(ab_entries, [](const AbEntry& e) {
    Json o = Json::object();
    put_text(o, "guid", e.guid);
    put_text(o, "name", e.name);
    o["peers"] = array_of(e.peers, [](const AbPeer& p) {
      Json po = Json::object();
      put_text(po, "id", p.id);
      put_text(po, "hash", p.hash);
      put_text(po, "username", p.username);
      put_text(po, "hostname", p.hostname);
      put_text(po, "platform", p.platform);
      put_text(po, "alias", p.alias);
      po["tags"] = p.tags;
      return po;
    });
    o["tags"] = e.tags;
    put_text(o, "tag_colors", e.tag_colors);
    return o;
  });
  return dump(j);
}

// ---- Group ---------------------------------------------------------------------

fs::path Group::path() { return cache_path(kGroupSuffix); }
void Group::store(std::string_view json) { store_cache(kGroupSuffix, group_lock(), json, false); }
Group Group::load() { return load_cache<Group>(kGroupSuffix, group_lock(), kGroupSchema); }
void Group::remove() { remove_cache(kGroupSuffix, group_lock()); }

std::optional<Group> Group::from_json(std::string_view json) { return read_cache_record<Group>(kGroupSchema, json); }

std::string Group::to_json() const {
  Json j = Json::object();
  put_text(j, "access_token", access_token);
  j["users"] = array_of(users, [](const GroupUser& u) {
    Json o = Json::object();
    put_text(o, "name", u.name);
    put_text(o, "display_name", u.display_name);
    return o;
  });
  j["peers"] = array_of(peers, [](const GroupPeer& p) {
    Json o = Json::object();
    put_text(o, "id", p.id);
    put_text(o, "username", p.username);
    put_text(o, "hostname", p.hostname);
    put_text(o, "platform", p.platform);
    put_text(o, "login_name", p.login_name);
    return o;
  });
  j["device_groups"] = array_of(device_groups, [](const DeviceGroup& d) {
    Json o = Json::object();
    put_text(o, "name", d.name);
    return o;
  });
  return dump(j);
}

// ---- the login's lookup --------------------------------------------------------

std::vector<std::uint8_t> personal_ab_hash(const std::string& access_token, const std::string& peer_id) {
  const Ab ab = Ab::load();
  if (access_token.empty() || ab.access_token != access_token) return {};
  for (const AbEntry& e : ab.ab_entries) {
    if (e.name != "My address book" && e.name != "Legacy address book") continue;
    for (const AbPeer& p : e.peers) {
      if (p.id != peer_id) continue;
      std::optional<Bytes> hash = ps::base64_decode(p.hash);
      return hash ? std::move(*hash) : Bytes{};
    }
    return {};
  }
  return {};
}

}  // namespace vexo_common::config
