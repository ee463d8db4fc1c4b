#include "vexo_common/config/account_caches.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <span>
#include <system_error>

#include "vexo_common/compress.h"
#include "vexo_common/config.h"
#include "vexo_common/config_filelock.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace vexo_common::config {

namespace {

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
using Bytes = std::vector<std::uint8_t>;

// The seal adds a version byte, a nonce and a tag to the compressed text.
constexpr std::size_t kSealOverhead = 41;

// ---- the reading rules, applied to the parser's events ----------------------
//
// The records are read straight from the event stream: a value nobody reads
// is skipped without being built, so what a cache file makes us allocate is
// its known fields, and a repeated key is seen before the parser could keep
// only the last of the two.

enum class FieldKind { Text, TextList, Records };
struct Schema;
struct Field {
  std::string_view name;
  FieldKind kind;
  const Schema* item = nullptr;  // Records: the schema of an item
};
struct Schema {
  std::vector<Field> fields;
};

// A record by its schema's field order.
struct Record {
  struct Value {
    std::string text;
    std::vector<std::string> texts;
    std::vector<Record> records;
  };
  std::vector<Value> values;
  explicit Record(const Schema& s) : values(s.fields.size()) {}
};

const Schema kAbPeerSchema{{{"id", FieldKind::Text},
                            {"hash", FieldKind::Text},
                            {"username", FieldKind::Text},
                            {"hostname", FieldKind::Text},
                            {"platform", FieldKind::Text},
                            {"alias", FieldKind::Text},
                            {"tags", FieldKind::TextList}}};
const Schema kAbEntrySchema{{{"guid", FieldKind::Text},
                             {"name", FieldKind::Text},
                             {"peers", FieldKind::Records, &kAbPeerSchema},
                             {"tags", FieldKind::TextList},
                             {"tag_colors", FieldKind::Text}}};
const Schema kAbSchema{{{"access_token", FieldKind::Text}, {"ab_entries", FieldKind::Records, &kAbEntrySchema}}};

const Schema kGroupUserSchema{{{"name", FieldKind::Text}, {"display_name", FieldKind::Text}}};
const Schema kGroupPeerSchema{{{"id", FieldKind::Text},
                               {"username", FieldKind::Text},
                               {"hostname", FieldKind::Text},
                               {"platform", FieldKind::Text},
                               {"login_name", FieldKind::Text}}};
const Schema kDeviceGroupSchema{{{"name", FieldKind::Text}}};
const Schema kGroupSchema{{{"access_token", FieldKind::Text},
                           {"users", FieldKind::Records, &kGroupUserSchema},
                           {"peers", FieldKind::Records, &kGroupPeerSchema},
                           {"device_groups", FieldKind::Records, &kDeviceGroupSchema}}};

class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(const Schema& root) : root_schema_(root), root_(root) {}

  Record& root() { return root_; }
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
    const Schema* schema = nullptr;             // Object, Array; Records: the items'
    Record* record = nullptr;                   // Object, Array
    std::vector<std::string>* texts = nullptr;  // TextList
    std::vector<Record>* records = nullptr;     // Records
    std::uint32_t fields_seen = 0;              // Object: its fields so far, one bit each
    std::set<std::string> other_keys;           // Object: its other keys so far
    std::optional<std::size_t> field;           // Object: the pending key's field; none: not one of ours
    std::size_t next = 0;                       // Array: the next field
    bool scalar_item = false;                   // lists: an item of the wrong type, which must be the last
    int depth = 0;                              // Skip: containers open
  };

  void push_record(const Schema& s, Record& r, Kind k) {
    Frame f{k == Kind::Object ? Frame::Kind::Object : Frame::Kind::Array};
    f.schema = &s;
    f.record = &r;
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
  bool into_field(const Schema& s, Record& r, std::size_t i, Kind k, string_t* text) {
    const Field& field = s.fields[i];
    Record::Value& v = r.values[i];
    switch (field.kind) {
      case FieldKind::Text:
        if (k == Kind::String) v.text = std::move(*text);
        return k == Kind::String || k == Kind::Scalar;
      case FieldKind::TextList:
        if (k == Kind::Array) {
          Frame f{Frame::Kind::TextList};
          f.texts = &v.texts;
          stack_.push_back(std::move(f));
        }
        return k != Kind::Object;
      case FieldKind::Records:
        if (k == Kind::Array) {
          Frame f{Frame::Kind::Records};
          f.schema = field.item;
          f.records = &v.records;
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
        return into_field(*f.schema, *f.record, *f.field, k, text);
      case Frame::Kind::Array:
        if (f.next >= f.schema->fields.size()) return false;
        return into_field(*f.schema, *f.record, f.next++, k, text);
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
        const Schema& item = *f.schema;
        Record& r = f.records->emplace_back(item);
        push_record(item, r, k);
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
    if (f.scalar_item && f.records) f.records->clear();
    stack_.pop_back();
    return true;
  }

  const Schema& root_schema_;
  Record root_;
  std::vector<Frame> stack_;
  bool started_ = false;
};

std::optional<Record> read_record(const Schema& schema, std::string_view text) {
  RecordReader reader(schema);
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true) ||
        !reader.done())
      return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(reader.root());
}

// ---- records from and to JSON --------------------------------------------------

std::vector<std::string>& texts(Record& r, std::size_t i) { return r.values[i].texts; }
std::string& text(Record& r, std::size_t i) { return r.values[i].text; }
std::vector<Record>& records(Record& r, std::size_t i) { return r.values[i].records; }

template <class T, class F>
std::vector<T> each(std::vector<Record>& rs, F&& f) {
  std::vector<T> out;
  out.reserve(rs.size());
  for (Record& r : rs) out.push_back(f(r));
  return out;
}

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
  if (!compress::decompress_into(*payload, text, compress::DECOMPRESS_LIMIT)) return std::nullopt;
  return text;
}

// The record of a cache's text, invalid UTF-8 in it read as U+FFFD. The
// parser refuses every invalid sequence the check below finds, so the text
// is read as it is first and checked only when that fails: a whole pass
// over the text saved on every good load.
template <class T>
std::optional<T> read_cache_text(const std::string& text) {
  if (std::optional<T> record = T::from_json(text)) return record;
  if (ps::is_valid_utf8(text)) return std::nullopt;
  return T::from_json(ps::utf8_lossy(text));
}

template <class T>
T load_cache(const char* suffix, FileLockState& lock) {
  const fs::path path = cache_path(suffix);
  ScopedFileLock guard(lock, path);
  if (std::optional<std::string> text = open_cache(path))
    if (std::optional<T> record = read_cache_text<T>(*text)) return std::move(*record);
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
Ab Ab::load() { return load_cache<Ab>(kAbSuffix, ab_lock()); }
void Ab::remove() { remove_cache(kAbSuffix, ab_lock()); }

std::optional<Ab> Ab::from_json(std::string_view json) {
  std::optional<Record> r = read_record(kAbSchema, json);
  if (!r) return std::nullopt;
  Ab ab;
  ab.access_token = std::move(text(*r, 0));
  ab.ab_entries = each<AbEntry>(records(*r, 1), [](Record& e) {
    AbEntry entry;
    entry.guid = std::move(text(e, 0));
    entry.name = std::move(text(e, 1));
    entry.peers = each<AbPeer>(records(e, 2), [](Record& p) {
      return AbPeer{std::move(text(p, 0)), std::move(text(p, 1)), std::move(text(p, 2)), std::move(text(p, 3)),
                    std::move(text(p, 4)), std::move(text(p, 5)), std::move(texts(p, 6))};
    });
    entry.tags = std::move(texts(e, 3));
    entry.tag_colors = std::move(text(e, 4));
    return entry;
  });
  return ab;
}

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
Group Group::load() { return load_cache<Group>(kGroupSuffix, group_lock()); }
void Group::remove() { remove_cache(kGroupSuffix, group_lock()); }

std::optional<Group> Group::from_json(std::string_view json) {
  std::optional<Record> r = read_record(kGroupSchema, json);
  if (!r) return std::nullopt;
  Group g;
  g.access_token = std::move(text(*r, 0));
  g.users = each<GroupUser>(records(*r, 1),
                            [](Record& u) { return GroupUser{std::move(text(u, 0)), std::move(text(u, 1))}; });
  g.peers = each<GroupPeer>(records(*r, 2), [](Record& p) {
    return GroupPeer{std::move(text(p, 0)), std::move(text(p, 1)), std::move(text(p, 2)), std::move(text(p, 3)),
                     std::move(text(p, 4))};
  });
  g.device_groups =
      each<DeviceGroup>(records(*r, 3), [](Record& d) { return DeviceGroup{std::move(text(d, 0))}; });
  return g;
}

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
