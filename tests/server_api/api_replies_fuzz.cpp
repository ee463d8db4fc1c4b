// Fuzz target over the readers of the API server's replies: any text gives a
// heartbeat answer (and its strategy), a login page, a login, a switch grant
// answer and an upload answer, or none, never a crash. What the sign-on
// reads is what the UI gets as JSON: read again it gives the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/account/heartbeat_strategy_reader.h"
#include "server_api/replies.h"

namespace rp = server_api::replies;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto a = rp::read_heartbeat_answer(text)) {
    const auto j = json::parse(text);
    if (!j.is_object() || a->sysinfo != j.contains("sysinfo")) std::abort();
    if (a->disconnect && a->disconnect->size() != j["disconnect"].size()) std::abort();
    if (a->strategy) (void)server::heartbeat_strategy::read_strategy(*a->strategy);
  }

  (void)rp::read_switch_grant_reply(text);
  for (long status : {200L, 500L}) (void)rp::record_reply_error(status, text);

  const auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  if (auto body = rp::read_auth_body(j)) {
    const std::string out = body->dump();
    auto back = rp::read_auth_body(json::parse(out));
    if (!back || back->dump() != out) std::abort();
  }
  if (auto page = rp::read_auth_url(j)) {
    auto again = rp::read_auth_url(json{{"code", page->code}, {"url", page->url}});
    if (!again || again->url != page->url || again->code != page->code) std::abort();
  }
  return 0;
}
