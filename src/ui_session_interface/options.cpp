#include "ui_session_interface/options.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/server_address.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace ui_session_interface {

namespace cfg = vexo_common::config;

std::string get_option(const client::Session& session, const std::string& name) {
  const auto& lc = session.login_context();
  std::shared_lock lk(lc->lock);
  return name == "remote_dir" ? lc->value.get_remote_dir() : lc->value.get_option(name);
}

void set_peer_option(const client::Session& session, const std::string& name, const std::string& value) {
  const auto& lc = session.login_context();
  std::unique_lock lk(lc->lock);
  auto& c = lc->value;
  if (name != "remote_dir") {
    c.set_option(name, value);
    return;
  }
  auto dirs = nlohmann::json::parse(c.get_option("remote_dir"), nullptr, false);
  if (!dirs.is_object()) dirs = nlohmann::json::object();
  if (value.empty())
    dirs.erase(c.config.info.username);
  else
    dirs[c.config.info.username] = value;
  c.set_option(name, dirs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> session_get_common(const std::optional<client::Session>& session, const std::string& key) {
  if (!session) return std::nullopt;
  const auto& lc = session->login_context();
  if (key == "login_method")
    return lc->read([](const client::LoginContext& c) { return c.request_approval; }) ? "request-approval" : "";
  if (key == "is_screenshot_supported") {
    const std::int64_t version = lc->read([](const client::LoginContext& c) { return c.version; });
    return version >= vexo_common::version_to_number("1.4.0") ? "true" : "false";
  }
  return std::string();
}

std::string get_audit_server(const std::string& kind) {
  if (cfg::LocalConfig::get_option("access_token").empty()) return {};
  return common::get_custom_api_server(cfg::Config::get_option("api-server"),
                                       cfg::Config::get_option("custom-rendezvous-server"), kind);
}

}  // namespace ui_session_interface
