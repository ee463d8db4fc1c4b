// The JSON form of `Data` and of everything it carries.
#include <algorithm>

#include "ipc/data.h"
#include "ipc/json_codec.h"

namespace ipc {

namespace {

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "Alt",        "Backspace",  "CapsLock",   "Command",     "Control",      "Delete",    "DownArrow", "End",
    "Escape",     "F1",         "F10",        "F11",         "F12",          "F2",        "F3",        "F4",
    "F5",         "F6",         "F7",         "F8",          "F9",           "Home",      "LeftArrow", "Meta",
    "Option",     "PageDown",   "PageUp",     "Return",      "RightArrow",   "Shift",     "Space",     "Super",
    "Tab",        "UpArrow",    "Windows",    "Numpad0",     "Numpad1",      "Numpad2",   "Numpad3",   "Numpad4",
    "Numpad5",    "Numpad6",    "Numpad7",    "Numpad8",     "Numpad9",      "Cancel",    "Clear",     "Pause",
    "Kana",       "Hangul",     "Junja",      "Final",       "Hanja",        "Kanji",     "Convert",   "Select",
    "Print",      "Execute",    "Snapshot",   "Insert",      "Help",         "Sleep",     "Separator", "VolumeUp",
    "VolumeDown", "Mute",       "Scroll",     "NumLock",     "RWin",         "Apps",      "Multiply",  "Add",
    "Subtract",   "Decimal",    "Divide",     "Equals",      "NumpadEnter",  "RightShift", "RightControl",
    "RightAlt",   "Layout",     "Raw"};
static_assert(static_cast<size_t>(Key::Raw) + 1 == kKeyCount);

constexpr std::array<std::string_view, 9> kMouseButtonNames = {
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};

constexpr std::array<std::string_view, 3> kPrivacyModeStateNames = {"OffSucceeded", "OffByPeer", "OffUnknown"};
constexpr std::array<std::string_view, 2> kSwitchUuidActionNames = {"Check", "Consume"};
constexpr std::array<std::string_view, 4> kTrustedDeviceActionNames = {"List", "Clear", "Remove", "Renew"};
constexpr std::array<std::string_view, 2> kTrustedDeviceResultNames = {"Done", "Devices"};
constexpr std::array<std::string_view, 2> kOutcomeNames = {"Ok", "Err"};

// The one character of a valid UTF-8 text, or false when it holds none or more.
bool single_char(std::string_view s, char32_t& c) {
  if (s.empty()) return false;
  const auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (s.size() != len) return false;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  c = cp;
  return true;
}

}  // namespace

std::span<const std::string_view> key_names() { return kKeyNames; }
std::span<const std::string_view> mouse_button_names() { return kMouseButtonNames; }

namespace json {

size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == name.size() && names[i] == name) return i;
  return kNoName;
}

// --- envelopes -------------------------------------------------------------------------

namespace {

// Counts the members of the object at the cursor (buffered content only,
// which is known to be well-formed) without moving the cursor.
bool count_members(Reader& r, size_t& count) {
  const auto m = r.mark();
  r.bump();
  if (!r.enter()) return false;
  count = 0;
  bool first = true, has;
  std::string key;
  for (;;) {
    if (!r.next_key(key, first, has)) return false;
    if (!has) break;
    ++count;
    if (!r.skip_value(true)) return false;
  }
  r.reset(m);
  return true;
}

// The value of "t": the name as a string, or an object of one key (the name)
// whose value is null.
bool read_tag(Reader& r, const AdjacentSpec& spec, size_t& idx) {
  return read_external(
      r, spec.names, [](size_t) { return false; },
      [&](size_t i, bool) {
        idx = i;
        return true;
      });
}

// The first element of the array form: the name as a plain string (buffered
// content: also the variant's index).
bool read_array_tag(Reader& r, const AdjacentSpec& spec, size_t& idx) {
  const int c = r.peek_ws();
  if (c == '"') {
    std::string name;
    if (!r.string(name)) return false;
    idx = find_name(spec.names, name);
    if (idx == kNoName) return r.unknown_variant(name, spec.names);
    return true;
  }
  if (r.buffered() && !spec.index_text.empty() && c >= '0' && c <= '9') {
    const auto m = r.mark();
    Number n;
    if (!r.number(n)) return false;
    if (n.kind == Number::Kind::PosInt) {
      if (n.u >= spec.names.size()) return r.invalid_value_int(n, spec.index_text);
      idx = static_cast<size_t>(n.u);
      return true;
    }
    r.reset(m);
  }
  return r.invalid_type("variant identifier");
}

}  // namespace

bool read_external(Reader& r, std::span<const std::string_view> names, FnRef<bool(size_t)> has_content,
                   FnRef<bool(size_t, bool)> content) {
  int c = r.peek_ws();
  if (c == '"') {
    std::string name;
    if (!r.string(name)) return false;
    const size_t idx = find_name(names, name);
    if (idx == kNoName) return r.unknown_variant(name, names);
    if (has_content(idx)) return r.invalid_type_unit_variant("newtype variant");
    return content(idx, false);
  }
  if (c == '{') {
    if (r.buffered()) {
      size_t count;
      if (!count_members(r, count)) return false;
      if (count != 1) return r.fail_peek("invalid value: map, expected map with a single key");
    }
    r.bump();
    if (!r.enter()) return false;
    if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
    std::string name;
    if (!r.string(name)) return false;
    const size_t idx = find_name(names, name);
    if (idx == kNoName) return r.unknown_variant(name, names);
    if (!r.colon()) return false;
    if (has_content(idx)) {
      if (!content(idx, true)) return false;
    } else {
      bool empty_map = false;
      if (r.buffered() && r.peek_ws() == '{') {
        // Buffered content also takes {} for "no content".
        const auto m = r.mark();
        r.bump();
        if (r.peek_ws() == '}') {
          r.bump();
          empty_map = true;
        } else {
          r.reset(m);
        }
      }
      if (!empty_map && !r.read_null("unit")) return false;
      if (!content(idx, false)) return false;
    }
    c = r.peek_ws();
    if (c == '}') {
      r.bump();
      r.leave();
      return true;
    }
    return c < 0 ? r.fail_peek("EOF while parsing an object") : r.fail_peek("expected value");
  }
  if (r.buffered()) return r.invalid_type("string or map");
  return c < 0 ? r.fail_peek("EOF while parsing a value") : r.fail_peek("expected value");
}

bool read_adjacent(Reader& r, const AdjacentSpec& spec, FnRef<bool(size_t, bool)> content) {
  const int c = r.peek_ws();
  if (c == '{') {
    r.bump();
    if (!r.enter()) return false;
    bool first = true, has;
    bool seen_t = false, seen_c = false;
    size_t idx = 0;
    Reader::Mark content_mark{};
    std::string key;
    for (;;) {
      if (!r.next_key(key, first, has)) return false;
      if (!has) break;
      if (key == "t") {
        if (seen_t) return r.duplicate_field("t");
        seen_t = true;
        if (!read_tag(r, spec, idx)) return false;
        if (seen_c) {
          // The content came first and was only checked: read it now that
          // the variant is known, then continue after the tag.
          const auto after_tag = r.mark();
          const bool was_buffered = r.buffered();
          r.reset(content_mark);
          r.set_buffered(true);
          const bool ok = content(idx, true);
          r.set_buffered(was_buffered);
          if (!ok) return false;
          r.reset(after_tag);
        }
      } else if (key == "c") {
        if (seen_c) return r.duplicate_field("c");
        seen_c = true;
        if (seen_t) {
          if (!content(idx, true)) return false;
        } else {
          content_mark = r.mark();
          if (!r.skip_value(true)) return false;
        }
      } else if (!r.skip_value(false)) {
        return false;
      }
    }
    if (!seen_t) return r.missing_field("t");
    if (!seen_c && !content(idx, false)) return false;
    return r.end_object();
  }
  if (c == '[') {
    r.bump();
    if (!r.enter()) return false;
    bool first = true, has;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.invalid_length(0, spec.expecting);
    size_t idx;
    if (!read_array_tag(r, spec, idx)) return false;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.invalid_length(1, spec.expecting);
    if (!content(idx, true)) return false;
    return r.end_array(2);
  }
  return r.invalid_type(spec.expecting);
}

bool begin_tuple(Reader& r, std::string_view expecting) {
  if (r.peek_ws() != '[') return r.invalid_type(expecting);
  r.bump();
  return r.enter();
}

bool tuple_element(Reader& r, bool& first, size_t index, std::string_view length_text) {
  bool has;
  if (!r.next_element(first, has)) return false;
  if (!has) return r.invalid_length(index, length_text);
  return true;
}

bool read_bytes_or_string(Reader& r, Bytes& out) {
  const int c = r.peek_ws();
  if (c == '"') {
    std::string s;
    if (!r.string(s, false)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }
  if (c == '[') return Codec<Bytes>::read(r, out);
  return r.invalid_type("byte array");
}

// --- record tables -----------------------------------------------------------------------

#define NV_DATA_STRUCT(T, ...) NORVALIS_IPC_RECORD(data::T, Struct, #T, "struct variant Data::" #T, "", 0, __VA_ARGS__)
#define NV_FS_STRUCT(T, ...) NORVALIS_IPC_RECORD(fs_request::T, Struct, #T, "struct variant FS::" #T, "", 0, __VA_ARGS__)
#define NV_TUPLE2(NS, T, EXPECT, ...) NORVALIS_IPC_RECORD(NS::T, Tuple, #T, EXPECT, EXPECT, 2, __VA_ARGS__)
#define F(NAME, ...) field(#NAME, &C::NAME __VA_OPT__(, ) __VA_ARGS__)

NV_DATA_STRUCT(Login, F(id), F(is_file_transfer), F(is_view_camera), F(is_terminal), F(peer_id), F(name),
               F(avatar), F(authorized), F(port_forward), F(keyboard), F(clipboard), F(audio), F(file),
               F(file_transfer_enabled), F(restart), F(recording), F(block_input), F(privacy_mode),
               F(from_switch));
NV_DATA_STRUCT(ChatMessage, F(text), F(dropped, kAbsentOk | kOmitEmpty));
NV_DATA_STRUCT(SwitchPermission, F(name), F(enabled));
NV_DATA_STRUCT(ReadJobInitResult, F(id), F(file_num), F(include_hidden), F(conn_id), F(result));
NV_DATA_STRUCT(FileBlockFromCM, F(id), F(file_num), F(compressed), F(conn_id));
NV_DATA_STRUCT(FileReadDone, F(id), F(file_num), F(conn_id));
NV_DATA_STRUCT(FileReadError, F(id), F(file_num), F(err), F(conn_id));
NV_DATA_STRUCT(FileDigestFromCM, F(id), F(file_num), F(last_modified), F(file_size), F(is_resume), F(conn_id));
NV_DATA_STRUCT(AllFilesResult, F(id), F(conn_id), F(path), F(result));
NV_DATA_STRUCT(DrmHello, F(wake));
NV_DATA_STRUCT(DrmStart, F(display), F(need_cpu));
NV_DATA_STRUCT(DrmFrame, F(width), F(height), F(plane_rotation, kAbsentOk), F(cursor_pos, kAbsentOk));
NV_DATA_STRUCT(DrmCursor, F(id), F(width), F(height), F(hotx), F(hoty), F(hot_measured, kAbsentOk));

NV_TUPLE2(data, Config, "a tuple of size 2", F(name), F(value, kSecret));
NV_TUPLE2(data, FileTransferLog, "a tuple of size 2", F(name), F(value));
NV_TUPLE2(data, WaylandScreencastRestoreToken, "a tuple of size 2", F(key), F(value));
NV_TUPLE2(data, Whiteboard, "a tuple of size 2", F(key), F(event));
NORVALIS_IPC_RECORD(data::PrivacyModeState, Tuple, "PrivacyModeState", "a tuple of size 3", "a tuple of size 3", 3,
          F(conn_id), F(state), F(impl_key));
NORVALIS_IPC_RECORD(data::SwitchSidesUuid, Tuple, "SwitchSidesUuid", "tuple variant Data::SwitchSidesUuid",
          "tuple variant Data::SwitchSidesUuid with 4 elements", 4, F(peer_id), F(uuid), F(action), F(result));

NORVALIS_IPC_RECORD(DrmDisplayInfo, Named, "DrmDisplayInfo", "struct DrmDisplayInfo", "struct DrmDisplayInfo with 10 elements",
          7, F(name), F(crtc_id), F(x), F(y), F(width), F(height), F(active), F(render_node, kAbsentOk),
          F(device, kAbsentOk), F(plane_transposed, kAbsentOk));
NORVALIS_IPC_RECORD(DmabufDesc, Named, "DmabufDesc", "struct DmabufDesc", "struct DmabufDesc with 14 elements", 12,
          F(buffer_id), F(width), F(height), F(format), F(modifier), F(fb_id), F(num_planes), F(offsets),
          F(pitches), F(hdr_eotf), F(hdr_max_nits), F(has_fd), F(plane_rotation, kAbsentOk),
          F(cursor_pos, kAbsentOk));
NORVALIS_IPC_TAGGED_RECORD(Cursor, "Cursor", "struct Cursor", "struct Cursor with 5 elements", 5, F(x), F(y), F(argb),
          F(btns), F(text));

NV_FS_STRUCT(ReadEmptyDirs, F(dir), F(include_hidden));
NV_FS_STRUCT(ReadDir, F(dir), F(include_hidden));
NV_FS_STRUCT(RemoveDir, F(path), F(id), F(recursive));
NV_FS_STRUCT(RemoveFile, F(path), F(id), F(file_num));
NV_FS_STRUCT(CreateDir, F(path), F(id));
NV_FS_STRUCT(NewWrite, F(path), F(id), F(file_num), F(files), F(overwrite_detection), F(total_size), F(conn_id));
NV_FS_STRUCT(CancelWrite, F(id));
NV_FS_STRUCT(WriteBlock, F(id), F(file_num), F(data, kBytesOrString), F(compressed));
NV_FS_STRUCT(WriteDone, F(id), F(file_num));
NV_FS_STRUCT(WriteError, F(id), F(file_num), F(err));
NV_FS_STRUCT(WriteOffset, F(id), F(file_num), F(offset_blk));
NV_FS_STRUCT(CheckDigest, F(id), F(file_num), F(file_size), F(last_modified), F(is_upload), F(is_resume));
NV_FS_STRUCT(Rename, F(id), F(path), F(new_name));
NV_FS_STRUCT(ReadFile, F(path), F(id), F(file_num), F(include_hidden), F(conn_id), F(overwrite_detection));
NV_FS_STRUCT(CancelRead, F(id), F(conn_id));
NV_FS_STRUCT(SendConfirmForRead, F(id), F(file_num), F(skip), F(offset_blk), F(conn_id));
NV_FS_STRUCT(ReadAllFiles, F(path), F(id), F(include_hidden), F(conn_id));

NORVALIS_IPC_RECORD(mouse::MoveTo, Tuple, "MoveTo", "tuple variant DataMouse::MoveTo",
          "tuple variant DataMouse::MoveTo with 2 elements", 2, F(x), F(y));
NORVALIS_IPC_RECORD(mouse::MoveRelative, Tuple, "MoveRelative", "tuple variant DataMouse::MoveRelative",
          "tuple variant DataMouse::MoveRelative with 2 elements", 2, F(dx), F(dy));
NORVALIS_IPC_RECORD(control::Resolution, Struct, "Resolution", "struct variant DataControl::Resolution", "", 0, F(minx),
          F(maxx), F(miny), F(maxy));
NORVALIS_IPC_RECORD(portable::Mouse, Tuple, "Mouse", "a tuple of size 6", "a tuple of size 6", 6, F(v0), F(v1), F(v2),
          F(v3), F(v4), F(v5));
NV_TUPLE2(portable, Pointer, "a tuple of size 2", F(v0), F(v1));

#undef F
#undef NV_TUPLE2
#undef NV_FS_STRUCT
#undef NV_DATA_STRUCT

#define NV_ADJACENT(V, NAME, INDEX_TEXT)                                          \
  template <>                                                                     \
  struct AdjacentInfo<V> {                                                        \
    static constexpr std::string_view enum_name = NAME;                           \
    static constexpr std::string_view expecting = "adjacently tagged enum " NAME; \
    static constexpr std::string_view index_text = INDEX_TEXT;                    \
  }
NV_ADJACENT(DataVariant, "Data", "");
NV_ADJACENT(FS, "FS", "variant index 0 <= i < 18");
NV_ADJACENT(DataKeyboard, "DataKeyboard", "variant index 0 <= i < 5");
NV_ADJACENT(DataKeyboardResponse, "DataKeyboardResponse", "variant index 0 <= i < 2");
NV_ADJACENT(DataMouse, "DataMouse", "variant index 0 <= i < 8");
NV_ADJACENT(DataControl, "DataControl", "variant index 0 <= i < 1");
NV_ADJACENT(DataPortableService, "DataPortableService", "variant index 0 <= i < 11");
NV_ADJACENT(CustomEvent, "CustomEvent", "variant index 0 <= i < 3");
#undef NV_ADJACENT

// --- values with a form of their own -------------------------------------------------

namespace {

// A variant with content in the external form: {"<name>":<content>}.
template <class F>
void write_tagged(Writer& w, std::string_view name, F&& content) {
  w.ch('{');
  w.str(name);
  w.ch(':');
  content();
  w.ch('}');
}

// "Ok" with a value or "Err" with a reason, in the external form.
template <class Ok>
bool read_outcome(Reader& r, std::variant<Ok, std::string>& v) {
  return read_external(
      r, kOutcomeNames, [](size_t) { return true; },
      [&](size_t i, bool) {
        if (i == 0) {
          Ok ok{};
          if (!Codec<Ok>::read(r, ok)) return false;
          v = std::move(ok);
          return true;
        }
        std::string err;
        if (!r.read_text(err)) return false;
        v = std::move(err);
        return true;
      });
}

template <class Ok>
void write_outcome(Writer& w, const std::variant<Ok, std::string>& v) {
  std::visit([&](const auto& x) { write_tagged(w, kOutcomeNames[v.index()], [&] { Codec<std::decay_t<decltype(x)>>::write(w, x); }); },
             v);
}

template <class Ok>
void debug_outcome(std::string& s, const std::variant<Ok, std::string>& v) {
  s += kOutcomeNames[v.index()];
  s += '(';
  std::visit([&](const auto& x) { Codec<std::decay_t<decltype(x)>>::debug(s, x); }, v);
  s += ')';
}

}  // namespace

bool Codec<InputKey>::read(Reader& r, InputKey& v) {
  return read_external(
      r, kKeyNames, [](size_t i) { return i >= static_cast<size_t>(Key::Layout); },
      [&](size_t i, bool present) {
        v = InputKey::named(static_cast<Key>(i));
        if (!present) return true;
        if (v.key == Key::Layout) {
          if (r.peek_ws() != '"') return r.invalid_type("a character");
          std::string s;
          if (!r.string(s)) return false;
          if (!single_char(s, v.ch)) return r.fail("invalid value: string " + quote(s) + ", expected a character");
          return true;
        }
        uint64_t code;
        if (!r.read_unsigned(code, 65535, "u16")) return false;
        v.code = static_cast<uint16_t>(code);
        return true;
      });
}

void Codec<InputKey>::write(Writer& w, const InputKey& v) {
  const std::string_view name = kKeyNames[static_cast<size_t>(v.key) % kKeyCount];
  if (v.key == Key::Layout) {
    std::string s;
    append_utf8(s, v.ch);
    write_tagged(w, name, [&] { w.str(s); });
  } else if (v.key == Key::Raw) {
    write_tagged(w, name, [&] { w.u64(v.code); });
  } else {
    w.str(name);
  }
}

void Codec<InputKey>::debug(std::string& s, const InputKey& v) {
  s += kKeyNames[static_cast<size_t>(v.key) % kKeyCount];
  if (v.key == Key::Layout) {
    std::string c;
    append_utf8(c, v.ch);
    s += '(' + quote(c) + ')';
  } else if (v.key == Key::Raw) {
    s += '(' + std::to_string(v.code) + ')';
  }
}

namespace {

// Reads a plain enum whose JSON form is its bare variant name.
template <class E, size_t N>
bool read_named_enum(Reader& r, const std::array<std::string_view, N>& names, E& v) {
  return read_external(
      r, names, [](size_t) { return false; },
      [&](size_t i, bool) {
        v = static_cast<E>(i);
        return true;
      });
}

}  // namespace

bool Codec<MouseButton>::read(Reader& r, MouseButton& v) { return read_named_enum(r, kMouseButtonNames, v); }
void Codec<MouseButton>::write(Writer& w, const MouseButton& v) { w.str(enum_name(kMouseButtonNames, v)); }
void Codec<MouseButton>::debug(std::string& s, const MouseButton& v) { s += enum_name(kMouseButtonNames, v); }

bool Codec<SwitchUuidAction>::read(Reader& r, SwitchUuidAction& v) {
  return read_named_enum(r, kSwitchUuidActionNames, v);
}
void Codec<SwitchUuidAction>::write(Writer& w, const SwitchUuidAction& v) {
  w.str(enum_name(kSwitchUuidActionNames, v));
}
void Codec<SwitchUuidAction>::debug(std::string& s, const SwitchUuidAction& v) {
  s += enum_name(kSwitchUuidActionNames, v);
}

bool Codec<PrivacyModeState>::read(Reader& r, PrivacyModeState& v) {
  static const AdjacentSpec spec{"PrivacyModeState", "adjacently tagged enum PrivacyModeState",
                                 kPrivacyModeStateNames, "variant index 0 <= i < 3"};
  return read_adjacent(r, spec, [&](size_t i, bool present) {
    v = static_cast<PrivacyModeState>(i);
    return !present || r.read_null("unit variant PrivacyModeState::" + std::string(kPrivacyModeStateNames[i]));
  });
}
void Codec<PrivacyModeState>::write(Writer& w, const PrivacyModeState& v) {
  w.raw("{\"t\":");
  w.str(enum_name(kPrivacyModeStateNames, v));
  w.ch('}');
}
void Codec<PrivacyModeState>::debug(std::string& s, const PrivacyModeState& v) {
  s += enum_name(kPrivacyModeStateNames, v);
}

bool Codec<TrustedDeviceAction>::read(Reader& r, TrustedDeviceAction& v) {
  constexpr size_t kRemove = alt_index<TrustedDeviceAction, trusted_device::Remove>();
  constexpr size_t kRenew = alt_index<TrustedDeviceAction, trusted_device::Renew>();
  return read_external(
      r, kTrustedDeviceActionNames, [](size_t i) { return i == kRemove || i == kRenew; },
      [&](size_t i, bool present) {
        std::vector<TrustedDeviceId> ids;
        if (present && !Codec<std::vector<TrustedDeviceId>>::read(r, ids)) return false;
        if (i == kRemove)
          v = trusted_device::Remove{std::move(ids)};
        else if (i == kRenew)
          v = trusted_device::Renew{std::move(ids)};
        else if (i == alt_index<TrustedDeviceAction, trusted_device::Clear>())
          v = trusted_device::Clear{};
        else
          v = trusted_device::List{};
        return true;
      });
}
void Codec<TrustedDeviceAction>::write(Writer& w, const TrustedDeviceAction& v) {
  const std::string_view name = kTrustedDeviceActionNames[v.index()];
  std::visit(
      [&](const auto& a) {
        if constexpr (requires { a.ids; })
          write_tagged(w, name, [&] { Codec<std::vector<TrustedDeviceId>>::write(w, a.ids); });
        else
          w.str(name);
      },
      v);
}
void Codec<TrustedDeviceAction>::debug(std::string& s, const TrustedDeviceAction& v) {
  s += kTrustedDeviceActionNames[v.index()];
  std::visit(
      [&](const auto& a) {
        if constexpr (requires { a.ids; }) {
          s += '(';
          Codec<std::vector<TrustedDeviceId>>::debug(s, a.ids);
          s += ')';
        }
      },
      v);
}

bool Codec<TrustedDeviceResult>::read(Reader& r, TrustedDeviceResult& v) {
  constexpr size_t kDevicesAt = alt_index<TrustedDeviceResult, trusted_device::Devices>();
  return read_external(
      r, kTrustedDeviceResultNames, [](size_t i) { return i == kDevicesAt; },
      [&](size_t i, bool present) {
        if (i != kDevicesAt) {
          v = trusted_device::Done{};
          return true;
        }
        trusted_device::Devices d;
        if (present && !r.read_text(d.text)) return false;
        v = std::move(d);
        return true;
      });
}
void Codec<TrustedDeviceResult>::write(Writer& w, const TrustedDeviceResult& v) {
  if (const auto* d = std::get_if<trusted_device::Devices>(&v))
    write_tagged(w, kTrustedDeviceResultNames[v.index()], [&] { w.str(d->text); });
  else
    w.str(kTrustedDeviceResultNames[v.index()]);
}
void Codec<TrustedDeviceResult>::debug(std::string& s, const TrustedDeviceResult& v) {
  s += kTrustedDeviceResultNames[v.index()];
  if (const auto* d = std::get_if<trusted_device::Devices>(&v)) s += '(' + quote(d->text) + ')';
}

bool Codec<TrustedDeviceReply>::read(Reader& r, TrustedDeviceReply& v) { return read_outcome(r, v); }
void Codec<TrustedDeviceReply>::write(Writer& w, const TrustedDeviceReply& v) { write_outcome(w, v); }
void Codec<TrustedDeviceReply>::debug(std::string& s, const TrustedDeviceReply& v) { debug_outcome(s, v); }

bool Codec<FileListResult>::read(Reader& r, FileListResult& v) { return read_outcome(r, v); }
void Codec<FileListResult>::write(Writer& w, const FileListResult& v) { write_outcome(w, v); }
void Codec<FileListResult>::debug(std::string& s, const FileListResult& v) { debug_outcome(s, v); }

// The pointer record is written as its five fields alone; an inner "t" that
// older writers put before them is skipped like any unknown key on reading.
bool Codec<Cursor>::read(Reader& r, Cursor& v) { return read_record(r, v); }
void Codec<Cursor>::write(Writer& w, const Cursor& v) { write_record(w, v); }
void Codec<Cursor>::debug(std::string& s, const Cursor& v) { debug_record(s, v); }

}  // namespace json

// --- Data -----------------------------------------------------------------------------

std::span<const std::string_view> data_variant_names() { return json::kVariantNames<DataVariant>; }

std::string_view Data::name() const { return json::kVariantNames<DataVariant>[index()]; }

void Data::serialize(std::string& out) const {
  json::Writer w(out);
  json::write_variant(w, static_cast<const DataVariant&>(*this));
}

std::string Data::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

namespace {

vexo_common::Result<Data> read_data(json::Reader& r) {
  Data out;
  bool ok = json::read_variant<DataVariant>(r, out);
  if (ok && r.peek_ws() >= 0) ok = r.fail_peek("trailing characters");
  if (!ok) return vexo_common::Err(r.error_text());
  return out;
}

}  // namespace

vexo_common::Result<Data> Data::deserialize(std::string_view text) {
  json::Reader r(text);
  return read_data(r);
}

vexo_common::Result<Data> Data::deserialize(std::span<const uint8_t> bytes) {
  json::Reader r(bytes);
  return read_data(r);
}

std::string Data::debug_text() const {
  std::string s;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        json::debug_alt(s, a);
        if constexpr (std::is_same_v<A, data::FileBlockFromCM>) {
          // The block travels beside the JSON: show its size, not its bytes.
          s.insert(s.size() - 2, ", data: <" + std::to_string(a.data.size()) + " bytes>");
        }
      },
      static_cast<const DataVariant&>(*this));
  return s;
}

// --- hardware-codec configuration record -------------------------------------------------

std::string write_hwcodec_config(const HwCodecConfigRecord& record) {
  static constexpr std::array<std::string_view, 5> kFormats = {"H264", "H265", "VP8", "VP9", "AV1"};
  static constexpr std::array<std::string_view, 12> kDevices = {
      "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",   "AV_HWDEVICE_TYPE_CUDA",
      "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",   "AV_HWDEVICE_TYPE_QSV",
      "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
      "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};
  std::string out;
  json::Writer w(out);
  auto codecs = [&](std::string_view key, const std::vector<CodecInfo>& list) {
    w.ch(',');
    w.str(key);
    w.raw(":[");
    for (size_t i = 0; i < list.size(); ++i) {
      const CodecInfo& c = list[i];
      if (i) w.ch(',');
      w.raw("{\"name\":");
      w.str(c.name);
      w.raw(",\"format\":");
      w.str(enum_name(kFormats, c.format));
      w.raw(",\"priority\":");
      w.i64(c.priority);
      w.raw(",\"hwdevice\":");
      w.str(enum_name(kDevices, c.hwdevice));
      w.ch('}');
    }
    w.ch(']');
  };
  w.raw("{\"signature\":");
  w.u64(record.signature);
  codecs("ram_encode", record.ram_encode);
  codecs("ram_decode", record.ram_decode);
  w.ch('}');
  return out;
}

}  // namespace ipc
