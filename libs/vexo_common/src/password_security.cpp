#include "vexo_common/password_security.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vexo_common/config_store.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"
#include "vexo_common/utf8.h"

namespace vexo_common::password_security {

namespace {

constexpr const char* kPasswordSecurityTarget = "vexo_common::password_security";

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
void ensure_sodium() { static SodiumInit init; }

// ---- machine UID -----------------------------------------------------------

struct MachineUid {
  std::optional<Bytes> uid;  // set once
  std::vector<std::string> files{"/var/lib/dbus/machine-id", "/etc/machine-id"};
};
Locked<MachineUid>& MACHINE_UID() {
  static Locked<MachineUid> s;
  return s;
}
std::atomic<int> g_uid_error_count{0};

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// A 32-byte secretbox key from arbitrary bytes: cut or zero-padded.
struct Key {
  unsigned char k[crypto_secretbox_KEYBYTES];
  explicit Key(const Bytes& src) {
    std::fill(std::begin(k), std::end(k), 0);
    std::copy_n(src.begin(), std::min(src.size(), sizeof k), k);
  }
  ~Key() { sodium_memzero(k, sizeof k); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

constexpr std::size_t kHeader = 1 + crypto_secretbox_NONCEBYTES;  // 25

std::optional<Bytes> open_with(const Key& key, const Bytes& data) {
  if (data.size() >= kHeader + crypto_secretbox_MACBYTES && data[0] == 1) {
    Bytes out(data.size() - kHeader - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(out.data(), data.data() + kHeader, data.size() - kHeader, data.data() + 1,
                                   key.k) == 0)
      return out;
  }
  if (data.size() >= crypto_secretbox_MACBYTES) {
    unsigned char zero_nonce[crypto_secretbox_NONCEBYTES] = {};
    Bytes out(data.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(out.data(), data.data(), data.size(), zero_nonce, key.k) == 0) return out;
  }
  return std::nullopt;
}

}  // namespace

Bytes get_machine_uid() {
  const MachineUid known = MACHINE_UID().get();
  if (known.uid) return *known.uid;
  std::string err = "no machine-id file";
  for (const auto& f : known.files) {
    if (auto t = read_text_file(f)) {
      std::string id = trim(*t);
      return MACHINE_UID().with([&](MachineUid& m) {
        if (!m.uid) m.uid = Bytes(id.begin(), id.end());
        return *m.uid;
      });
    }
    err = "cannot read " + f;
  }
  // Log at most 30 failures per process; the failure is not cached.
  int n = g_uid_error_count.load();
  while (n < 30 && !g_uid_error_count.compare_exchange_weak(n, n + 1)) {
  }
  if (n < 30) NV_ERROR("vexo_common", "Failed to get machine uid: {}", err);
  return config::Config::get_key_pair().public_key;
}

void set_machine_id_files_for_tests(std::vector<std::string> files) {
  MACHINE_UID().set(MachineUid{std::nullopt, std::move(files)});
  g_uid_error_count = 0;
}

void reset_machine_uid_for_tests() {
  set_machine_id_files_for_tests({"/var/lib/dbus/machine-id", "/etc/machine-id"});
}

// ---- sealing ------------------------------------------------------------------

std::optional<Bytes> symmetric_crypt(const Bytes& data, bool seal) {
  ensure_sodium();
  Bytes uid = get_machine_uid();
  if (seal) {
    Key key(uid);
    Bytes out(kHeader + crypto_secretbox_MACBYTES + data.size());
    out[0] = 1;
    randombytes_buf(out.data() + 1, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(out.data() + kHeader, data.data(), data.size(), out.data() + 1, key.k) != 0)
      return std::nullopt;
    return out;
  }
  {
    Key key(uid);
    if (auto r = open_with(key, data)) return r;
  }
  // Fallback: a value sealed while the machine ID was unreadable used the
  // device public key.
  std::optional<config::KeyPair> pair = config::KEY_PAIR().with([](std::optional<config::KeyPair>& cached) {
    if (!cached) {
      config::Config c = config::Config::load();
      if (!c.key_pair.secret_key.empty()) cached = c.key_pair;
    }
    return cached;
  });
  if (pair && pair->public_key != uid) {
    Key key(pair->public_key);
    if (auto r = open_with(key, data)) return r;
  }
  return std::nullopt;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool looks_sealed(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("00")) return false;
  auto b = base64_decode(text.substr(2));
  return b && b->size() >= 16;
}

namespace {
Unsealed unseal_prefixed(std::string_view text, std::string_view prefix, bool& opened) {
  Unsealed r;
  opened = false;
  if (text.size() >= 3 && text.starts_with(prefix)) {
    if (auto raw = base64_decode(text.substr(2))) {
      if (auto plain = symmetric_crypt(*raw, false)) {
        r.text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        sodium_memzero(plain->data(), plain->size());
        r.unsealed = true;
        opened = true;
      }
    }
  }
  return r;
}
}  // namespace

Unsealed decrypt_str_or_original(std::string_view text, std::string_view current_version) {
  bool opened = false;
  Unsealed r = unseal_prefixed(text, "00", opened);
  if (opened) {
    r.store_again = current_version != "00";
    return r;
  }
  r.text = std::string(text);
  r.unsealed = false;
  r.store_again = !text.empty() && !looks_sealed(text);
  return r;
}

Unsealed decrypt_str_v01_or_original(std::string_view text) {
  bool opened = false;
  Unsealed r = unseal_prefixed(text, "01", opened);
  if (opened) return r;
  r.text = std::string(text);
  r.store_again = !text.empty();
  return r;
}

UnsealedBytes decrypt_vec_or_original(const Bytes& data, std::string_view current_version) {
  UnsealedBytes r;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.size() >= 3 && text.starts_with("00")) {
    if (auto raw = base64_decode(text.substr(2))) {
      if (auto plain = symmetric_crypt(*raw, false)) {
        r.bytes = std::move(*plain);
        r.unsealed = true;
        r.store_again = current_version != "00";
        return r;
      }
    }
  }
  r.bytes = data;
  r.store_again = !data.empty() && !looks_sealed(text);
  return r;
}

namespace {
Result<std::string> seal_text(std::string_view text, std::string_view prefix) {
  Bytes plain(text.begin(), text.end());
  auto sealed = symmetric_crypt(plain, true);
  sodium_memzero(plain.data(), plain.size());
  if (!sealed) return Err("Failed to seal value");
  return std::string(prefix) + base64_encode(*sealed);
}
}  // namespace

Result<std::string> encrypt_str_or_original(std::string_view text) {
  if (looks_sealed(text)) {
    NV_ERROR(kPasswordSecurityTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (utf8_char_count(text) > MAX_SEALED_TEXT_CHARS)
    return Err("Value too long to seal (more than 128 characters)");
  if (text.empty()) return std::string();
  return seal_text(text, "00");
}

Result<Bytes> encrypt_vec_or_original(const Bytes& data, std::string_view version, std::size_t max_len) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (looks_sealed(text)) {
    NV_ERROR(kPasswordSecurityTarget, "Duplicate encryption!");
    return data;
  }
  if (data.size() > max_len)
    return Err("Value too long to seal (more than " + std::to_string(max_len) + " bytes)");
  if (version != "00" || data.empty()) return data;
  auto sealed = symmetric_crypt(data, true);
  if (!sealed) return Err("Failed to seal value");
  std::string out = std::string(version) + base64_encode(*sealed);
  return Bytes(out.begin(), out.end());
}

Result<std::string> encrypt_str_or_keep(std::string_view clear, std::string_view previous) {
  Unsealed prev = decrypt_str_or_original(previous, "00");
  if (prev.unsealed && prev.text == clear) return std::string(previous);
  return encrypt_str_or_original(clear);
}

Result<std::string> encrypt_str_v01(std::string_view text) { return seal_text(text, "01"); }

// ---- UTF-8 -----------------------------------------------------------------

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  const auto q = next_utf8(s.substr(i));
  return q.cp ? q.length : 0;
}
}  // namespace

bool is_valid_utf8(std::string_view text) { return is_utf8(text); }

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t n = utf8_seq_len(text, i);
    i += n ? n : 1;
  }
  return count;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_seq_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vexo_common::password_security
