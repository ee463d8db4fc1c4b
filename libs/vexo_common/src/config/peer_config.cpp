#include "vexo_common/config/peer_config.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "vexo_common/config/store_log.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/log.h"
#include "vexo_common/number_text.h"
#include "vexo_common/password_security.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;

namespace vexo_common::config {

std::mutex& PEER_CONFIG_LOCK() {
  static std::mutex m;
  return m;
}

namespace {

constexpr std::string_view kSealedOptions[] = {"rdp_password", "os-username", "os-password"};

// The options a new record starts with, each set to its display default.
constexpr std::string_view kDefaultRecordOptions[] = {"codec-preference", "custom-fps",            "zoom-cursor",
                                                      "i444",             "swap-left-right-mouse", "collapse_toolbar"};

bool needs_base64_name(std::string_view id) { return id.find_first_of("<>:/\\|?*") != std::string_view::npos; }

// ---- reading ------------------------------------------------------------------

// A strict fault of the record: the whole read fails.
struct Fault {};

std::string D(const char* key) { return UserDefaultConfig::get(key); }

// A decimal 32-bit integer with an optional sign; `fallback` otherwise.
std::int32_t parse_i32_or(std::string_view s, std::int32_t fallback) {
  return parse_decimal<std::int32_t>(s).value_or(fallback);
}

std::optional<std::int32_t> as_i32(const toml::node& n) {
  const auto* v = n.as_integer();
  if (!v || v->get() < INT32_MIN || v->get() > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v->get());
}

bool is_scalar(const toml::node& n) {
  return n.is_integer() || n.is_floating_point() || n.is_boolean() || n.is_string();
}

std::string non_empty_or_default(const toml::node* n, const char* key) {
  if (n) {
    if (const auto* s = n->as_string(); s && !s->get().empty()) return s->get();
  }
  return D(key);
}

std::array<std::int32_t, 4> read_size(const toml::node* n) {
  std::array<std::int32_t, 4> out{};
  const auto* arr = n ? n->as_array() : nullptr;
  if (!arr || arr->size() != 4) return out;
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = as_i32(*arr->get(i));
    if (!v) return {};
    out[i] = *v;
  }
  return out;
}

// A 32-bit integer in [lo, hi]; another 32-bit integer gives the fallback;
// anything else is a strict fault.
std::int32_t read_ranged(const toml::node* n, std::int32_t lo, std::int32_t hi, std::int32_t fallback) {
  if (!n) return fallback;
  auto v = as_i32(*n);
  if (!v) throw Fault{};
  return (*v >= lo && *v <= hi) ? *v : fallback;
}

std::vector<std::string> string_list_or_empty(const toml::node& n) {
  std::vector<std::string> out;
  const auto* arr = n.as_array();
  if (!arr) return {};
  for (const auto& el : *arr) {
    const auto* s = el.as_string();
    if (!s) return {};
    out.push_back(s->get());
  }
  return out;
}

PeerInfoRecord read_info(const toml::node& n) {
  PeerInfoRecord r;
  auto field = [](const toml::node* v) {
    const auto* s = v ? v->as_string() : nullptr;
    return s ? s->get() : std::string();
  };
  if (const auto* t = n.as_table()) {
    r.username = field(t->get("username"));
    r.hostname = field(t->get("hostname"));
    r.platform = field(t->get("platform"));
    return r;
  }
  const auto* arr = n.as_array();
  if (!arr || arr->size() > 3) throw Fault{};
  std::string* fields[] = {&r.username, &r.hostname, &r.platform};
  for (std::size_t i = 0; i < arr->size(); ++i) *fields[i] = field(arr->get(i));
  return r;
}

TransferJobsRecord read_transfer(const toml::node& n) {
  TransferJobsRecord r;
  if (const auto* t = n.as_table()) {
    if (const auto* w = t->get("write_jobs")) r.write_jobs = string_list_or_empty(*w);
    if (const auto* rd = t->get("read_jobs")) r.read_jobs = string_list_or_empty(*rd);
    return r;
  }
  const auto* arr = n.as_array();
  if (!arr || arr->size() > 2) throw Fault{};
  if (arr->size() > 0) r.write_jobs = string_list_or_empty(*arr->get(0));
  if (arr->size() > 1) r.read_jobs = string_list_or_empty(*arr->get(1));
  return r;
}

std::optional<Resolution> read_resolution(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    const auto* w = t->get("w");
    const auto* h = t->get("h");
    if (!w || !h) return std::nullopt;
    auto wv = as_i32(*w), hv = as_i32(*h);
    if (!wv || !hv) return std::nullopt;
    return Resolution{*wv, *hv};
  }
  const auto* arr = n.as_array();
  if (!arr || arr->size() != 2) return std::nullopt;
  auto wv = as_i32(*arr->get(0)), hv = as_i32(*arr->get(1));
  if (!wv || !hv) return std::nullopt;
  return Resolution{*wv, *hv};
}

std::map<std::string, Resolution> read_resolutions(const toml::node* n) {
  std::map<std::string, Resolution> out;
  const auto* t = n ? n->as_table() : nullptr;
  if (!t) return out;
  for (auto&& [k, v] : *t) {
    auto r = read_resolution(v);
    if (!r) return {};
    out.emplace(std::string(k.str()), *r);
  }
  return out;
}

std::vector<PortForward> read_port_forwards(const toml::node* n) {
  std::vector<PortForward> out;
  const auto* arr = n ? n->as_array() : nullptr;
  if (!arr) return out;
  for (const auto& el : *arr) {
    const auto* e = el.as_array();
    if (!e || e->size() != 3) return {};
    auto local = as_i32(*e->get(0));
    const auto* host = e->get(1)->as_string();
    auto remote = as_i32(*e->get(2));
    if (!local || !host || !remote) return {};
    out.push_back({*local, host->get(), *remote});
  }
  return out;
}

std::vector<std::int32_t> read_custom_quality(const toml::node* n) {
  if (!n) return PeerConfig::default_custom_image_quality();
  const auto* arr = n->as_array();
  if (!arr) throw Fault{};
  std::vector<std::int32_t> values;
  for (const auto& el : *arr) {
    auto v = as_i32(el);
    if (!v) throw Fault{};
    values.push_back(*v);
  }
  if (values.size() == 1 && values[0] >= 10 && values[0] <= 4095) return values;
  return PeerConfig::default_custom_image_quality();
}

// A single option: a boolean takes its value, any other kind false, a missing
// key its default.
bool read_single(const toml::table& t, const char* key) {
  const auto* n = t.get(key);
  if (!n) return D(key) == "Y";
  const auto* b = n->as_boolean();
  return b && b->get();
}

std::optional<PeerConfig> peer_config_read_record(const toml::table& t) {
  PeerConfig r;
  try {
    if (const auto* n = t.get("password"); n && n->is_array()) {
      std::vector<std::uint8_t> bytes;
      bool ok = true;
      for (const auto& el : *n->as_array()) {
        const auto* v = el.as_integer();
        if (!v || v->get() < 0 || v->get() > 255) {
          ok = false;
          break;
        }
        bytes.push_back(static_cast<std::uint8_t>(v->get()));
      }
      if (ok) r.password = std::move(bytes);
    }
    if (const auto* n = t.get("trusted_device_v2")) {
      const auto* s = n->as_string();
      if (!s) throw Fault{};
      r.trusted_device_v2 = s->get();
    }
    r.size = read_size(t.get("size"));
    r.size_ft = read_size(t.get("size_ft"));
    r.size_pf = read_size(t.get("size_pf"));
    r.view_style = non_empty_or_default(t.get("view_style"), "view_style");
    r.scroll_style = non_empty_or_default(t.get("scroll_style"), "scroll_style");
    r.edge_scroll_edge_thickness =
        read_ranged(t.get("edge_scroll_edge_thickness"), 20, 150, parse_i32_or(D("edge-scroll-edge-thickness"), 100));
    r.image_quality = non_empty_or_default(t.get("image_quality"), "image_quality");
    r.custom_image_quality = read_custom_quality(t.get("custom_image_quality"));
    r.port_forwards = read_port_forwards(t.get("port_forwards"));
    if (const auto* n = t.get("direct_failures")) r.direct_failures = as_i32(*n).value_or(0);
    if (const auto* n = t.get("keyboard_mode")) {
      if (const auto* s = n->as_string()) r.keyboard_mode = s->get();
    }
    r.reverse_mouse_wheel = non_empty_or_default(t.get("reverse_mouse_wheel"), "reverse_mouse_wheel");
    r.displays_as_individual_windows =
        non_empty_or_default(t.get("displays_as_individual_windows"), "displays_as_individual_windows");
    r.use_all_my_displays_for_the_remote_session = non_empty_or_default(
        t.get("use_all_my_displays_for_the_remote_session"), "use_all_my_displays_for_the_remote_session");
    r.trackpad_speed = read_ranged(t.get("trackpad-speed"), 10, 1000, parse_i32_or(D("trackpad-speed"), 100));
    r.custom_resolutions = read_resolutions(t.get("custom_resolutions"));
    r.options = toml_io::get_string_entries(t, "options");
    r.ui_options = toml_io::get_string_entries(t, "ui_options");
    if (const auto* n = t.get("info")) {
      if (is_scalar(*n)) throw Fault{};
      r.info = read_info(*n);
    }
    if (const auto* n = t.get("transfer")) {
      if (is_scalar(*n)) throw Fault{};
      r.transfer = read_transfer(*n);
    }
  } catch (const Fault&) {
    return std::nullopt;
  }
  r.show_remote_cursor = read_single(t, "show_remote_cursor");
  r.lock_after_session_end = read_single(t, "lock_after_session_end");
  r.terminal_persistent = read_single(t, "terminal-persistent");
  r.privacy_mode = read_single(t, "privacy_mode");
  r.allow_swap_key = read_single(t, "allow_swap_key");
  r.disable_audio = read_single(t, "disable_audio");
  r.disable_clipboard = read_single(t, "disable_clipboard");
  r.enable_file_copy_paste = read_single(t, "enable-file-copy-paste");
  r.show_quality_monitor = read_single(t, "show_quality_monitor");
  r.follow_remote_cursor = read_single(t, "follow_remote_cursor");
  r.follow_remote_window = read_single(t, "follow_remote_window");
  r.view_only = read_single(t, "view_only");
  r.show_my_cursor = read_single(t, "show_my_cursor");
  r.sync_init_clipboard = read_single(t, "sync-init-clipboard");
  return r;
}

// ---- writing ------------------------------------------------------------------

std::string int_array(const std::int32_t* v, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

std::string string_array(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += toml_io::string_text(v[i]);
  }
  return s + "]";
}

// Seals a record's secrets for writing. A secret that cannot be sealed (too
// long, or the sealing failed) is written as the empty text, never in the
// clear.
PeerConfig sealed_copy(const PeerConfig& rec) {
  PeerConfig copy = rec;
  auto sealed = ps::encrypt_vec_or_original(copy.password, "00", ps::MAX_SEALED_TEXT_CHARS);
  copy.password = sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
  for (auto key : kSealedOptions) {
    auto it = copy.options.find(std::string(key));
    if (it == copy.options.end()) continue;
    auto s = ps::encrypt_str_or_original(it->second);
    it->second = s ? std::move(*s) : std::string();
  }
  return copy;
}

}  // namespace

std::vector<std::int32_t> PeerConfig::default_custom_image_quality() {
  auto v = parse_decimal<double>(UserDefaultConfig::get("custom_image_quality")).value_or(50);
  std::int32_t q = std::isnan(v) ? 0
                   : v >= 2147483647.0 ? INT32_MAX
                   : v <= -2147483648.0 ? INT32_MIN
                                        : static_cast<std::int32_t>(v);
  return {q};
}

PeerConfig PeerConfig::default_record() {
  PeerConfig r;
  r.view_style = D("view_style");
  r.scroll_style = D("scroll_style");
  r.edge_scroll_edge_thickness = parse_i32_or(D("edge-scroll-edge-thickness"), 100);
  r.image_quality = D("image_quality");
  r.custom_image_quality = default_custom_image_quality();
  r.show_remote_cursor = D("show_remote_cursor") == "Y";
  r.lock_after_session_end = D("lock_after_session_end") == "Y";
  r.terminal_persistent = D("terminal-persistent") == "Y";
  r.privacy_mode = D("privacy_mode") == "Y";
  r.allow_swap_key = D("allow_swap_key") == "Y";
  r.disable_audio = D("disable_audio") == "Y";
  r.disable_clipboard = D("disable_clipboard") == "Y";
  r.enable_file_copy_paste = D("enable-file-copy-paste") == "Y";
  r.show_quality_monitor = D("show_quality_monitor") == "Y";
  r.follow_remote_cursor = D("follow_remote_cursor") == "Y";
  r.follow_remote_window = D("follow_remote_window") == "Y";
  r.view_only = D("view_only") == "Y";
  r.show_my_cursor = D("show_my_cursor") == "Y";
  r.sync_init_clipboard = D("sync-init-clipboard") == "Y";
  r.reverse_mouse_wheel = D("reverse_mouse_wheel");
  r.displays_as_individual_windows = D("displays_as_individual_windows");
  r.use_all_my_displays_for_the_remote_session = D("use_all_my_displays_for_the_remote_session");
  r.trackpad_speed = parse_i32_or(D("trackpad-speed"), 100);
  for (auto key : kDefaultRecordOptions) {
    std::string k(key);
    r.options[k] = UserDefaultConfig::get(k);
  }
  return r;
}

std::optional<PeerConfig> PeerConfig::deserialize(std::string_view text) {
  auto table = toml_io::parse(text);
  if (!table) return std::nullopt;
  return peer_config_read_record(*table);
}

std::optional<std::string> PeerConfig::to_toml() const {
  toml_io::Writer w;
  std::string bytes = "[";
  for (std::size_t i = 0; i < password.size(); ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(password[i]);
  }
  bytes += "]";
  w.raw("password", bytes);
  if (!trusted_device_v2.empty()) w.string("trusted_device_v2", trusted_device_v2);
  w.raw("size", int_array(size.data(), size.size()));
  w.raw("size_ft", int_array(size_ft.data(), size_ft.size()));
  w.raw("size_pf", int_array(size_pf.data(), size_pf.size()));
  if (!view_style.empty()) w.string("view_style", view_style);
  if (!scroll_style.empty()) w.string("scroll_style", scroll_style);
  w.integer("edge_scroll_edge_thickness", edge_scroll_edge_thickness);
  if (!image_quality.empty()) w.string("image_quality", image_quality);
  if (!custom_image_quality.empty())
    w.raw("custom_image_quality", int_array(custom_image_quality.data(), custom_image_quality.size()));
  w.boolean("show_remote_cursor", show_remote_cursor);
  w.boolean("lock_after_session_end", lock_after_session_end);
  w.boolean("terminal-persistent", terminal_persistent);
  w.boolean("privacy_mode", privacy_mode);
  w.boolean("allow_swap_key", allow_swap_key);
  std::string forwards = "[";
  for (std::size_t i = 0; i < port_forwards.size(); ++i) {
    if (i) forwards += ", ";
    const auto& f = port_forwards[i];
    forwards += fmt::format("[{}, {}, {}]", f.local_port, toml_io::string_text(f.remote_host), f.remote_port);
  }
  w.raw("port_forwards", forwards + "]");
  w.integer("direct_failures", direct_failures);
  w.boolean("disable_audio", disable_audio);
  w.boolean("disable_clipboard", disable_clipboard);
  w.boolean("enable-file-copy-paste", enable_file_copy_paste);
  w.boolean("show_quality_monitor", show_quality_monitor);
  w.boolean("follow_remote_cursor", follow_remote_cursor);
  w.boolean("follow_remote_window", follow_remote_window);
  if (!keyboard_mode.empty()) w.string("keyboard_mode", keyboard_mode);
  w.boolean("view_only", view_only);
  w.boolean("show_my_cursor", show_my_cursor);
  w.boolean("sync-init-clipboard", sync_init_clipboard);
  if (!reverse_mouse_wheel.empty()) w.string("reverse_mouse_wheel", reverse_mouse_wheel);
  if (!displays_as_individual_windows.empty())
    w.string("displays_as_individual_windows", displays_as_individual_windows);
  if (!use_all_my_displays_for_the_remote_session.empty())
    w.string("use_all_my_displays_for_the_remote_session", use_all_my_displays_for_the_remote_session);
  w.integer("trackpad-speed", trackpad_speed);
  if (!custom_resolutions.empty()) {
    w.table("custom_resolutions");
    for (const auto& [display, r] : custom_resolutions)
      w.raw(display, "{ w = " + std::to_string(r.w) + ", h = " + std::to_string(r.h) + " }");
  }
  if (!options.empty()) {
    w.table("options");
    for (const auto& [k, v] : options) w.string(k, v);
  }
  w.table("ui_options");
  for (const auto& [k, v] : ui_options) w.string(k, v);
  w.table("info");
  w.string("username", info.username);
  w.string("hostname", info.hostname);
  w.string("platform", info.platform);
  w.table("transfer");
  w.raw("write_jobs", string_array(transfer.write_jobs));
  w.raw("read_jobs", string_array(transfer.read_jobs));
  return w.text();
}

std::optional<ConfigFileError> PeerConfig::serialize(const fs::path& path, const PeerConfig& rec) {
  return store_path(path, rec);
}

fs::path PeerConfig::path(const std::string& id) {
  fs::path dir = Config::path("peers");
  if (dir.empty()) return {};
  std::string name = needs_base64_name(id) ? "base64_" + ps::base64_encode(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())
                                           : id;
  // Base64 may hold "/": the name then reaches into a subdirectory of
  // "peers", created by the store like any missing parent. A trailing "/"
  // does not make an empty file name: ".toml" goes onto the last component.
  while (!name.empty() && name.back() == '/') name.pop_back();
  fs::path p = dir / name;
  if (!p.has_filename()) return p;
  p.replace_filename(p.filename().native() + ".toml");
  return p;
}

PeerConfigReadResult PeerConfig::read_file(const fs::path& path) {
  RecordRead<PeerConfig> read = read_record<PeerConfig>(path, deserialize);
  PeerConfigReadResult r{std::move(read.record), std::move(read.error)};
  if (!r.record && !r.error) {
    r.not_found = true;
    r.error = ConfigFileError{ConfigFileError::Kind::LoadFile, {}, false};
  }
  return r;
}

PeerConfig PeerConfig::load(const std::string& id) {
  std::shared_lock config_lock(CONFIG().lock);
  PeerConfigReadResult disk = read_file(path(id));
  if (!disk.record) {
    if (!disk.not_found) NV_ERROR(LOG_TARGET, "Failed to load peer config '{}': {}", id, disk.error->text());
    return default_record();
  }
  PeerConfig rec = std::move(*disk.record);
  auto pw = ps::decrypt_vec_or_original(rec.password, "00");
  rec.password = std::move(pw.bytes);
  bool store_again = pw.store_again;
  if (!rec.options.empty()) {
    for (auto key : kSealedOptions) {
      auto it = rec.options.find(std::string(key));
      if (it == rec.options.end()) continue;
      auto u = ps::decrypt_str_or_original(it->second, "00");
      it->second = std::move(u.text);
      store_again = store_again || u.store_again;
    }
  }
  if (store_again) rec.store_locked(id);
  rec.trusted_device_v2.clear();
  return rec;
}

Result<PeerConfig> PeerConfig::load_path(const fs::path& path) {
  PeerConfigReadResult disk = read_file(path);
  if (disk.record) return std::move(*disk.record);
  if (disk.not_found) return default_record();
  const ConfigFileError& e = *disk.error;
  if (e.invalid_content()) return Err("Invalid configuration file");
  return Err(e.text());
}

void PeerConfig::remove(const std::string& id) {
  // An empty id names no record: its path is the folder of all of them.
  if (id.empty()) return;
  std::lock_guard peer_lock(PEER_CONFIG_LOCK());
  std::error_code ec;
  fs::path p = path(id);
  if (!p.empty() && p.has_filename()) fs::remove(p, ec);
}

void PeerConfig::store(const std::string& id) const {
  std::shared_lock config_lock(CONFIG().lock);
  store_locked(id);
}

void PeerConfig::store_locked(const std::string& id) const {
  PeerConfig copy = sealed_copy(*this);

  std::lock_guard peer_lock(PEER_CONFIG_LOCK());
  const fs::path file = path(id);
  PeerConfigReadResult disk = read_file(file);
  copy.trusted_device_v2.clear();
  if (disk.record) {
    copy.trusted_device_v2 = std::move(disk.record->trusted_device_v2);
  } else if (!disk.not_found) {
    const ConfigFileError& e = *disk.error;
    if (!e.invalid_content()) {
      log_throttled(PEER_READ_LOG_THROTTLE(), log::Level::Error,
                "Failed to read peer config '" + id + "'; skipping save: " + e.text());
      return;
    }
    log_throttled(INVALID_CONFIG_LOG_THROTTLE(), log::Level::Warn,
              "Invalid configuration file; saving settings without trust credentials");
  }

  if (auto err = serialize(file, copy)) NV_ERROR(LOG_TARGET, "Failed to store config: {}", err->text());

  CHANGED_PEER_IDS().with([&](std::set<std::string>& ids) { ids.insert(id); });
}

}  // namespace vexo_common::config
