#include "bridge/ui_api_session_control.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "bridge/call_frame.h"
#include "client/core/session_registry.h"
#include "ipc/pa_server.h"
#include "ui_session_interface/control.h"
#include "ui_session_interface/display.h"
#include "ui_session_interface/options.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace ui_api {

namespace cfg = vexo_common::config;
namespace usi = ui_session_interface;
using client::LoginContext;
using client::Session;
using vexo_common::Err;
using vexo_common::ErrorKind;

namespace {

inline constexpr const char* UI_API_SESSION_CONTROL_LOG_TARGET = "libnorvalis::ui_api";

void to_peer(const Session& s, jqb::Message msg) { s.send(client::cmd::SendMessage{std::move(msg)}); }

void send_terminal_action(const client::SessionID& id, const std::function<void(jqb::TerminalAction&)>& fill) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  fill(*msg.mutable_terminal_action());
  to_peer(*s, std::move(msg));
}

}  // namespace

void session_login(const client::SessionID& id, const std::string& os_username, const std::string& os_password,
                   const std::string& password, bool remember) {
  if (auto s = client::get_session_by_session_id(id))
    s->send(client::cmd::Login{os_username, os_password, password, remember});
}

void session_send2fa(const client::SessionID& id, const std::string& code, bool trust_this_device) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  msg.mutable_auth_2fa()->set_code(code);
  msg.mutable_auth_2fa()->set_trust_this_device(trust_this_device);
  to_peer(*s, std::move(msg));
}

bool session_get_enable_trusted_devices(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  return s && s->login_context()->read([](const LoginContext& c) { return c.enable_trusted_devices; });
}

void session_elevate_direct(const client::SessionID& id) {
  if (auto s = client::get_session_by_session_id(id)) s->send(client::cmd::ElevateDirect{});
}

void session_elevate_with_logon(const client::SessionID& id, const std::string& username,
                                const std::string& password) {
  if (auto s = client::get_session_by_session_id(id)) s->send(client::cmd::ElevateWithLogon{username, password});
}

void session_send_selected_session_id(const client::SessionID& id, const std::string& sid) {
  if (auto s = client::get_session_by_session_id(id)) usi::send_selected_session_id(*s, sid);
}

void session_switch_sides(const client::SessionID& id) {
  if (auto s = client::get_session_by_session_id(id)) s->switch_sides();
}

void session_send_chat(const client::SessionID& id, const std::string& text) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  msg.mutable_misc()->mutable_chat_message()->set_text(text);
  to_peer(*s, std::move(msg));
}

void session_open_terminal(const client::SessionID& id, std::int32_t terminal_id, std::int32_t rows,
                           std::int32_t cols) {
  if (!client::get_session_by_session_id(id)) {
    NV_ERROR(UI_API_SESSION_CONTROL_LOG_TARGET, "[ui_api] Session not found for session_id: {}", usi::session_id_text(id));
    return;
  }
  send_terminal_action(id, [&](jqb::TerminalAction& a) {
    auto* o = a.mutable_open();
    o->set_terminal_id(terminal_id);
    o->set_rows(static_cast<std::uint32_t>(rows));
    o->set_cols(static_cast<std::uint32_t>(cols));
  });
}

void session_send_terminal_input(const client::SessionID& id, std::int32_t terminal_id, const std::string& data) {
  send_terminal_action(id, [&](jqb::TerminalAction& a) {
    auto* d = a.mutable_data();
    d->set_terminal_id(terminal_id);
    d->set_data(data);
    d->set_compressed(false);
  });
}

void session_resize_terminal(const client::SessionID& id, std::int32_t terminal_id, std::int32_t rows,
                             std::int32_t cols) {
  send_terminal_action(id, [&](jqb::TerminalAction& a) {
    auto* r = a.mutable_resize();
    r->set_terminal_id(terminal_id);
    r->set_rows(static_cast<std::uint32_t>(rows));
    r->set_cols(static_cast<std::uint32_t>(cols));
  });
}

void session_close_terminal(const client::SessionID& id, std::int32_t terminal_id) {
  send_terminal_action(id, [&](jqb::TerminalAction& a) { a.mutable_close()->set_terminal_id(terminal_id); });
}

void session_add_port_forward(const client::SessionID& id, std::int32_t local_port, const std::string& remote_host,
                              std::int32_t remote_port) {
  // Port 0 would be taken for an RDP forward on a free port, and nothing
  // outside 1..65535 can be listened on or reached.
  if (local_port < 1 || local_port > 65535 || remote_port < 0 || remote_port > 65535) {
    NV_ERROR(UI_API_SESSION_CONTROL_LOG_TARGET, "Invalid port forward {} -> {}:{}", local_port, remote_host, remote_port);
    return;
  }
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  const auto& lc = s->login_context();
  cfg::PeerConfig rec = cfg::PeerConfig::load(client::get_id(lc));
  for (const auto& pf : rec.port_forwards)
    if (pf.local_port == local_port) return;
  rec.port_forwards.push_back({local_port, remote_host, remote_port});
  lc->write([&](LoginContext& c) { c.save_config(std::move(rec)); });
  s->send(client::cmd::AddPortForward{local_port, remote_host, remote_port});
}

void session_remove_port_forward(const client::SessionID& id, std::int32_t local_port) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  const auto& lc = s->login_context();
  cfg::PeerConfig rec = cfg::PeerConfig::load(client::get_id(lc));
  std::erase_if(rec.port_forwards, [&](const cfg::PortForward& pf) { return pf.local_port == local_port; });
  lc->write([&](LoginContext& c) { c.save_config(std::move(rec)); });
  s->send(client::cmd::RemovePortForward{local_port});
}

void session_new_rdp(const client::SessionID& id) {
  if (auto s = client::get_session_by_session_id(id)) s->send(client::cmd::NewRdp{});
}

void session_request_voice_call(const client::SessionID& id) {
  // The microphone is recorded through this process's "_pa" server.
  ipc::spawn_pa_server();
  if (auto s = client::get_session_by_session_id(id)) s->send(client::cmd::NewVoiceCall{});
}

void session_close_voice_call(const client::SessionID& id) {
  if (auto s = client::get_session_by_session_id(id)) s->send(client::cmd::CloseVoiceCall{});
}

namespace {

// This process's private directory for print jobs, made on first use and
// again when it was removed or is no longer ours alone.
vexo_common::Result<std::filesystem::path> print_job_dir() {
  static vexo_common::Locked<std::string> dir;
  return dir.with([](std::string& d) -> vexo_common::Result<std::filesystem::path> {
    struct stat st {};
    if (!d.empty() && ::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return std::filesystem::path(d);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvalis_printer_XXXXXX";
    if (!::mkdtemp(tmpl.data()))  // mode 0700
      return Err(ErrorKind::Other, "Failed to create the print job directory: " + std::string(std::strerror(errno)),
                 errno);
    d = tmpl;
    return std::filesystem::path(d);
  });
}

}  // namespace

vexo_common::Result<std::filesystem::path> create_print_target(std::int32_t job_id) {
  auto dir = print_job_dir();
  if (!dir) return dir.err();
  std::filesystem::path path = *dir / ("norvalis_printer_" + std::to_string(job_id));
  // Only this process writes in the directory: an older file of the same
  // job id is its own and is replaced.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Err(ErrorKind::Other, "Failed to replace " + path.string() + ": " + std::strerror(errno), errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(ErrorKind::Other, "Failed to create " + path.string() + ": " + std::strerror(errno), errno);
  ::close(fd);
  return path;
}

void session_printer_response(const client::SessionID& id, std::int32_t job_id, const std::string& path,
                              const std::string& printer_name) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  s->printer_names().write([&](auto& names) { names[job_id] = printer_name; });
  auto target = create_print_target(job_id);
  if (!target) {
    NV_ERROR(UI_API_SESSION_CONTROL_LOG_TARGET, "Print job {} not received: {}", job_id, target.error());
    return;
  }
  client::cmd::SendFiles job;
  job.path = path;
  job.to = target->string();
  job.job_type = 1;  // printer
  job.id = job_id;
  job.file_num = 0;
  job.include_hidden = false;
  job.is_remote = true;
  s->send(std::move(job));
}

std::string session_get_audit_server_sync(const client::SessionID& id, const std::string& typ) {
  if (!client::get_session_by_session_id(id)) return {};
  return usi::get_audit_server(typ);
}

void session_send_note(const client::SessionID& id, const std::string& note) {
  if (auto s = client::get_session_by_session_id(id)) usi::send_note(*s, note);
}

std::string session_get_last_audit_note(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  return s ? s->last_audit_note().get() : std::string();
}

void session_set_audit_guid(const client::SessionID& id, const std::string& guid) {
  if (auto s = client::get_session_by_session_id(id)) s->audit_guid().set(guid);
}

std::string session_get_audit_guid(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  return s ? s->audit_guid().get() : std::string();
}

}  // namespace ui_api
