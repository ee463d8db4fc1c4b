#include "ui_interface/utilities.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/blocking_request.h"
#include "common/server_address.h"
#include "ipc/channel.h"
#include "ipc/client_requests.h"
#include "platform/linux.h"
#include "rendezvous_mediator/change_id.h"
#include "ui_interface/options.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/thread.h"
#include "vexo_common/trim.h"

namespace ui_interface {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;

void change_id(const std::string& new_id) {
  rendezvous_mediator::ASYNC_JOB_STATUS().set(" ");
  const std::string old_id = ipc::get_id();
  vexo_common::run_in_background("change-id", [new_id, old_id] { rendezvous_mediator::change_id_shared(new_id, old_id); });
}

std::string get_async_job_status() { return rendezvous_mediator::ASYNC_JOB_STATUS().get(); }

void send_to_cm(const ipc::Data& message) {
  try {
    boost::asio::io_context io;
    auto sent = vexo_common::async_util::block_on(io, [](ipc::Data m) -> vexo_common::Task<vexo_common::Status> {
      auto conn = co_await ipc::connect(1000, "_cm");
      if (!conn) co_return conn.err();
      co_return co_await conn->send(m);
    }(message));
    if (!sent) NV_DEBUG(LOG_TARGET, "Failed to send to the connection manager: {}", sent.error());
  } catch (const std::exception& e) {
    NV_DEBUG(LOG_TARGET, "Failed to send to the connection manager: {}", e.what());
  }
}

namespace {

std::string path_text(const fs::path& p) { return vexo_common::password_security::utf8_lossy(p.native()); }

// Creates the directory (and missing parents) when missing; its text when it
// exists afterwards, else "".
std::string try_create_dir(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) fs::create_directories(p, ec);
  return fs::is_directory(p, ec) ? path_text(p) : std::string();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// The desktop's folder of that kind (XDG_VIDEOS_DIR ... of user-dirs.dirs),
// as GLib reads it once per process; empty when there is none. GLib names
// "~/Desktop" for a desktop folder the file leaves out.
fs::path user_dir(GUserDirectory kind) {
  const gchar* dir = g_get_user_special_dir(kind);
  return dir ? fs::path(dir) : fs::path();
}

// The user's home from the user database, else "/home/<user>".
fs::path user_home(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return fs::path("/home") / user;
}

}  // namespace

std::string video_save_directory(bool /*root*/) {
  const std::string configured = vexo_common::trim(cfg::LocalConfig::get_option("video-save-directory"));
  if (!configured.empty()) return configured;
  const std::string app = cfg::app_name();
  if (const char* h = std::getenv("HOME"); h && *h) {
    const fs::path home = h;
    if (fs::path videos = user_dir(G_USER_DIRECTORY_VIDEOS); !videos.empty()) {
      if (auto d = try_create_dir(videos / app); !d.empty()) return d;
      if (is_dir(videos)) return path_text(videos);
    }
    if (fs::path desktop = user_dir(G_USER_DIRECTORY_DESKTOP); is_dir(desktop)) return path_text(desktop);
    if (is_dir(home)) return path_text(home);
  }
  if (const std::string user = platform::linux::get_active_username(); !user.empty()) {
    fs::path home = user_home(user);
    if (is_dir(home)) {
      if (auto d = try_create_dir(home / "Videos" / app); !d.empty()) return d;
      for (const char* sub : {"Videos", "Desktop"})
        if (is_dir(home / sub)) return path_text(home / sub);
      return path_text(home);
    }
  }
  if (auto exe = platform::linux::current_exe(); exe) {
    const fs::path dir = exe->parent_path();
    if (auto d = try_create_dir(dir / "videos"); !d.empty()) return d;
    return path_text(dir);
  }
  return {};
}

DeployResult deploy_device(const std::string& token, const std::optional<std::string>& id) {
  return deploy_device_at(common::get_api_server(get_option("api-server"), get_option("custom-rendezvous-server")),
                          token, id);
}

DeployResult deploy_device_at(const std::string& api_server, const std::string& token,
                              const std::optional<std::string>& id) {
  using K = DeployOutcome;
  namespace ps = vexo_common::password_security;
  if (cfg::is_disable_register_device()) return {K::DeployFailed, "Cannot deploy an unregistrable device!"};
  const std::string bearer = vexo_common::trim(token);
  if (bearer.empty()) return {K::DeployFailed, "token is required!"};
  const std::string id_in_use = ipc::get_id();
  const std::string deploy_id = id.value_or(id_in_use);

  const std::string url = api_server + "/api/devices/deploy";
  nlohmann::ordered_json body;
  body["id"] = deploy_id;
  body["pk"] = ps::base64_encode(cfg::Config::get_key_pair().public_key);
  body["uuid"] = ps::base64_encode(ps::get_machine_uid());
  auto answer = common::post_request_sync(
      url, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "Authorization: Bearer " + bearer);
  if (!answer) return {K::DeployFailed, "Request failed: " + answer.error()};

  const auto parsed = nlohmann::json::parse(answer.value(), nullptr, false);
  std::string result;
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("result");
    if (it != parsed.end() && it->is_string()) result = it->get<std::string>();
  }
  if (result == "OK") {
    if (id && *id != id_in_use) {
      if (auto st = ipc::set_config("id", *id); !st)
        return {K::DeployFailed, "Failed to persist deployed id locally: " + st.error()};
    }
    boost::asio::io_context io;
    if (auto st = vexo_common::async_util::block_on(io, ipc::send_deployed()); !st)
      NV_WARN(LOG_TARGET, "Failed to notify deployed state: {}", st.error());
    return {K::DeviceDeployed, {}};
  }
  if (result == "NOT_ENABLED") return {K::NotEnabled, {}};
  if (result == "INVALID_INPUT") return {K::InvalidInput, {}};
  if (result == "ID_TAKEN") return {K::IdTaken, deploy_id};
  return {K::DeployFailed, answer.value().empty() ? std::string("Unknown response.") : answer.value()};
}

LoginDeviceInfo get_login_device_info() {
  LoginDeviceInfo info;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || !vexo_common::password_security::is_valid_utf8(buf)) {
    info.name = "localhost";
    return info;
  }
  info.name = buf;
  for (auto& c : info.name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return info;
}

std::string get_login_device_info_json() {
  const auto info = get_login_device_info();
  nlohmann::ordered_json j;
  j["os"] = info.os;
  j["type"] = info.type;
  j["name"] = info.name;
  return j.dump();
}

vexo_common::Status goto_install() {
  auto child = common::run_me({"--install"});
  if (!child) {
    NV_ERROR(LOG_TARGET, "failed to start the install page: {}", child.error());
    return child.err();
  }
  // The UI process ends as it does from its window: the core's threads
  // still run, under which the static destructors must not.
  std::fflush(nullptr);
  std::quick_exit(0);
}

}  // namespace ui_interface
