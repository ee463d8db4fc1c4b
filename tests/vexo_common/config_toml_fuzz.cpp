// Fuzz target over the readers of the configuration files: the text of one
// file, taken as the store takes it (UTF-8 checked, a byte-order mark
// dropped), read as each record kept in TOML (main and second record, peer
// record, local state, per-peer defaults, status store). A record that was
// read is written again, since the store rewrites what it read: that text
// must read back to an equal record and write to the same text, or the next
// start would lose the file.
#include <unistd.h>

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_setup.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"

namespace cfg = vexo_common::config;

namespace {

template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  auto rec = read(text);
  if (!rec) return;
  auto out = rec->to_toml();
  if (!out) return;  // a record the writer refuses is reported, not written
  auto back = read(*out);
  if (!back) std::abort();
  if constexpr (std::equality_comparable<T>) {
    if (!(*back == *rec)) std::abort();
  }
  auto again = back->to_toml();
  if (!again || *again != *out) std::abort();
}

}  // namespace

// The peer record's defaults come from the per-user "_default" file: a HOME
// of the fuzzer's own keeps the user's files out of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvalis_test::own_home("config_toml_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vexo_common::password_security::is_valid_utf8(text)) return 0;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  round_trip<cfg::Config>(text, cfg::Config::from_toml);
  round_trip<cfg::Config2>(text, cfg::Config2::from_toml);
  round_trip<cfg::PeerConfig>(text, cfg::PeerConfig::deserialize);
  round_trip<cfg::LocalConfig>(text, cfg::LocalConfig::from_toml);
  round_trip<cfg::UserDefaultConfig>(text, cfg::UserDefaultConfig::from_toml);
  round_trip<cfg::Status>(text, cfg::Status::from_toml);
  return 0;
}
