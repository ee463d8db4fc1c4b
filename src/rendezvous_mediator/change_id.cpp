#include "rendezvous_mediator/change_id.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "common/server_address.h"
#include "common/secure_tcp.h"
#include "ipc/client_requests.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/mediator.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/log.h"
#include "vexo_common/notify.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace rendezvous_mediator {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Task;

namespace {

constexpr const char* UI_LOG_TARGET = "libnorvalis::ui_interface";

bool matches_id_rule(const std::string& id) {
  static const char kPattern[] = "\\A[a-zA-Z][\\w-]{5,15}\\z";
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
  if (!re) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(id.data()), id.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return rc >= 0;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string result_text(jqb::RegisterPkResponse::Result r) {
  switch (r) {
    case jqb::RegisterPkResponse::OK:
      return "";
    case jqb::RegisterPkResponse::ID_EXISTS:
      return kNotAvailable;
    case jqb::RegisterPkResponse::TOO_FREQUENT:
      return kTooFrequent;
    case jqb::RegisterPkResponse::INVALID_ID_FORMAT:
      return kInvalidFormat;
    case jqb::RegisterPkResponse::NOT_SUPPORT:
      return kServerNotSupport;
    case jqb::RegisterPkResponse::SERVER_ERROR:
      return kServerError;
    default:
      return kUnknownError;
  }
}

Task<std::string> change_id_async(std::string new_id, std::string old_id) {
  if (!is_valid_new_id(new_id)) co_return kInvalidFormat;
  const auto uid = vexo_common::password_security::get_machine_uid();
  if (uid.empty()) {
    NV_ERROR(UI_LOG_TARGET, "Failed to change id, uuid is_empty");
    co_return kUnknownError;
  }
  std::vector<std::string> servers;
  auto asked = co_await ipc::get_config_async("rendezvous_servers", 1000);
  if (asked && *asked) {
    servers = split(**asked, ',');
  } else {
    servers = cfg::Config::get_rendezvous_servers();
  }
  // One check per server, all at once; the last failure to finish wins.
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared_error = std::make_shared<std::string>();
  auto left = std::make_shared<std::size_t>(servers.size());
  auto done = std::make_shared<vexo_common::Notify>();
  auto waiter = done->register_waiter(ex);
  for (const auto& server : servers) {
    asio::co_spawn(
        ex,
        [](std::string server, std::string old_id, std::string new_id, std::vector<std::uint8_t> uid,
           std::shared_ptr<std::string> err, std::shared_ptr<std::size_t> left,
           std::shared_ptr<vexo_common::Notify> done) -> Task<void> {
          std::string r = co_await check_id(std::move(server), std::move(old_id), std::move(new_id), std::move(uid));
          if (!r.empty()) *err = std::move(r);
          if (--*left == 0) done->notify_waiters();
        }(server, old_id, new_id, uid, shared_error, left, done),
        asio::detached);
  }
  if (!servers.empty()) co_await waiter.wait();
  if (!shared_error->empty()) co_return *shared_error;
  // The host server stores the ID; an ID that never reached it is no success.
  if (auto st = co_await ipc::set_config_async("id", new_id); !st) co_return kHandOverFailed + st.error();
  co_return "";
}

}  // namespace

bool is_valid_new_id(const std::string& id) {
  if (matches_id_rule(id)) return true;
  NV_DEBUG(UI_LOG_TARGET, "debugging invalid id: {:?}, len: {}, base64: {:?}", id, id.size(),
           vexo_common::password_security::base64_encode(std::vector<std::uint8_t>(id.begin(), id.end())));
  std::string stripped = id;
  static const std::string kBom = "\xEF\xBB\xBF";
  while (stripped.rfind(kBom, 0) == 0) stripped.erase(0, kBom.size());
  NV_DEBUG(UI_LOG_TARGET, "bom: {}", matches_id_rule(stripped));
  return false;
}

vexo_common::Locked<std::string>& ASYNC_JOB_STATUS() {
  static vexo_common::Locked<std::string> v;
  return v;
}

Task<std::string> check_id(std::string server, std::string old_id, std::string new_id,
                           std::vector<std::uint8_t> uuid) {
  const std::string addr = common::check_port(server, DEFAULT_RENDEZVOUS_PORT);
  auto s = co_await vexo_common::tcp::connect_direct(addr, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!s) co_return kConnectFailed;
  jqb::RendezvousMessage msg;
  auto* rk = msg.mutable_register_pk();
  rk->set_id(new_id);
  rk->set_uuid(std::string(uuid.begin(), uuid.end()));
  rk->set_old_id(old_id);
  std::string bytes;
  msg.SerializeToString(&bytes);
  if (!co_await s->send_bytes(vexo_common::stream::Bytes(bytes.begin(), bytes.end()))) co_return kUnknownError;
  auto answer = co_await common::next_non_key_exchange_msg(*s, CONNECT_TIMEOUT_MS);
  s->close();
  if (!answer || !answer->has_register_pk_response()) co_return kUnknownError;
  co_return result_text(answer->register_pk_response().result());
}

std::string change_id_shared(const std::string& new_id, const std::string& old_id) {
  asio::io_context io;
  std::string r = vexo_common::async_util::block_on(io, change_id_async(new_id, old_id));
  ASYNC_JOB_STATUS().set(r);
  return r;
}

}  // namespace rendezvous_mediator
