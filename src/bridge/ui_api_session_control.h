// The bodies of a session window's control operations: the login answers,
// elevation, the peer's OS session, switching sides, chat, remote terminals,
// port forwards, RDP, voice calls, print requests and the audit trail. Each
// finds its session by the view's id; without one it does nothing and
// returns its empty result. Effects are peer messages or io-loop commands,
// queued and never awaited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "client/core/session.h"
#include "vexo_common/result.h"

namespace ui_api {

void session_login(const client::SessionID& id, const std::string& os_username, const std::string& os_password,
                   const std::string& password, bool remember);
void session_send2fa(const client::SessionID& id, const std::string& code, bool trust_this_device);
bool session_get_enable_trusted_devices(const client::SessionID& id);
void session_elevate_direct(const client::SessionID& id);
void session_elevate_with_logon(const client::SessionID& id, const std::string& username, const std::string& password);
void session_send_selected_session_id(const client::SessionID& id, const std::string& sid);
void session_switch_sides(const client::SessionID& id);
void session_send_chat(const client::SessionID& id, const std::string& text);
void session_open_terminal(const client::SessionID& id, std::int32_t terminal_id, std::int32_t rows, std::int32_t cols);
void session_send_terminal_input(const client::SessionID& id, std::int32_t terminal_id, const std::string& data);
void session_resize_terminal(const client::SessionID& id, std::int32_t terminal_id, std::int32_t rows,
                             std::int32_t cols);
void session_close_terminal(const client::SessionID& id, std::int32_t terminal_id);
void session_add_port_forward(const client::SessionID& id, std::int32_t local_port, const std::string& remote_host,
                              std::int32_t remote_port);
void session_remove_port_forward(const client::SessionID& id, std::int32_t local_port);
void session_new_rdp(const client::SessionID& id);
void session_request_voice_call(const client::SessionID& id);
void session_close_voice_call(const client::SessionID& id);
void session_printer_response(const client::SessionID& id, std::int32_t job_id, const std::string& path,
                              const std::string& printer_name);
std::string session_get_audit_server_sync(const client::SessionID& id, const std::string& typ);
void session_send_note(const client::SessionID& id, const std::string& note);
std::string session_get_last_audit_note(const client::SessionID& id);
void session_set_audit_guid(const client::SessionID& id, const std::string& guid);
std::string session_get_audit_guid(const client::SessionID& id);

// A new, empty file for the peer's print job `job_id`: "norvalis_printer_"
// and the id, in a directory of this process that only its user can enter
// (made once under TMPDIR, else /tmp). Created exclusively and never through
// a symbolic link, so nobody can point the job at another file.
vexo_common::Result<std::filesystem::path> create_print_target(std::int32_t job_id);

}  // namespace ui_api
