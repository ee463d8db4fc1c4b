// The readers of the stored grants, the older trusted-device list, the
// client's saved credential and the record-id lists of the settings page: any text gives a value or an
// error, never a crash; what reads writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trusted_devices/client.h"
#include "trusted_devices/management.h"
#include "trusted_devices/storage.h"

namespace td = trusted_devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto g = td::parse_grants(text)) {
    auto again = td::parse_grants(td::grants_to_json(*g));
    if (!again || again->scope != g->scope || again->generation != g->generation || again->records != g->records)
      std::abort();
    g->prune(0);
    g->apply_expiration_days(7, 0);
  }
  if (auto i = td::parse_issuer(text)) {
    auto again = td::parse_issuer(td::issuer_to_json(*i));
    if (!again || !(*again == *i)) std::abort();
  }
  if (auto list = td::parse_legacy_devices(text)) {
    for (const auto& e : *list) (void)td::legacy_device_key(e.hwid, e.info.id, e.info.name, e.info.platform);
  }
  (void)td::parse_record(text);
  (void)td::parse_saved_token(text);
  (void)td::parse_record_ids(text);
  return 0;
}
