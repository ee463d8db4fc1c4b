// Fuzz target over the readers of the account caches: the decompressed text
// of a cache file read as the address books and as the device groups. A
// record that was read is what the UI gets back as JSON, and the UI saves
// that text again: it must read back to an equal record and the same text.
// A load reads the text as it came and replaces invalid UTF-8 only when that
// reading fails, so a text that reads as it is must read the same replaced
// (the parser ends the text at a NUL byte: what follows one is never read).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vexo_common/config/account_caches.h"
#include "vexo_common/password_security.h"

namespace cfg = vexo_common::config;

namespace {

template <class T>
void reads_as_replaced(std::string_view raw, const std::string& replaced) {
  auto rec = T::from_json(raw);
  if (!rec) return;
  auto same = T::from_json(replaced);
  if (!same || !(*same == *rec)) std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  auto rec = T::from_json(text);
  if (!rec) return;
  const std::string out = rec->to_json();
  auto back = T::from_json(out);
  if (!back || !(*back == *rec) || back->to_json() != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = vexo_common::password_security::utf8_lossy(raw);
  reads_as_replaced<cfg::Ab>(raw, text);
  reads_as_replaced<cfg::Group>(raw, text);
  round_trip<cfg::Ab>(text);
  round_trip<cfg::Group>(text);
  return 0;
}
