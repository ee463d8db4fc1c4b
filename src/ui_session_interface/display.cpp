#include "ui_session_interface/display.h"

#include <limits>
#include <shared_mutex>

#include "vexo_common/common_helpers.h"
#include "vexo_common/log.h"

namespace ui_session_interface {

using client::LoginContext;
using client::Session;

namespace {

void send_misc(const Session& session, jqb::Message msg) { session.send(client::cmd::SendMessage{std::move(msg)}); }

}  // namespace

bool peer_before_1_2_4(const Session& session) {
  const std::int64_t version = session.login_context()->read([](const LoginContext& c) { return c.version; });
  return version < vexo_common::version_to_number("1.2.4");
}

void change_prefer_codec(const Session& session) {
  jqb::Message msg;
  {
    const auto& lc = session.login_context();
    std::unique_lock lk(lc->lock);
    msg = lc->value.supported_decodings_message();
  }
  send_misc(session, std::move(msg));
}

void send_selected_session_id(const Session& session, const std::string& sid) {
  const std::optional<std::uint32_t> n = parse_u32(sid);
  if (!n) {
    NV_ERROR(LOG_TARGET, "selected invalid sid: {}", sid);
    return;
  }
  session.select_windows_session(*n);
}

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const T digit = static_cast<T>(ch - '0');
    if (n > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    n = static_cast<T>(n * 10 + digit);
  }
  return n;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::string session_id_text(const client::SessionID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

}  // namespace ui_session_interface
