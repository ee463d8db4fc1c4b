// The file manager's operations of a session: local listings answered at
// once, everything else queued as a command for the session's io loop,
// whose events report the outcome. Without the session a queued operation
// does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "client/core/session.h"

namespace ui_api {

void session_read_remote_dir(const client::SessionID& id, const std::string& path, bool include_hidden);
void session_read_remote_empty_dirs_recursive_sync(const client::SessionID& id, const std::string& path,
                                                   bool include_hidden);
// The listings of this machine, as the file manager's JSON ("" when the
// folder cannot be read); the session is not needed for them.
std::string session_read_local_dir_sync(const client::SessionID& id, const std::string& path, bool show_hidden);
std::string session_read_local_empty_dirs_recursive_sync(const client::SessionID& id, const std::string& path,
                                                         bool include_hidden);
// `is_dir` is not needed: the job finds out.
void session_send_files(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                        const std::string& to, std::int32_t file_num, bool include_hidden, bool is_remote,
                        bool is_dir);
void session_add_job(const client::SessionID& id, std::int32_t act_id, const std::string& path, const std::string& to,
                     std::int32_t file_num, bool include_hidden, bool is_remote);
// Replays the jobs saved for the peer as "load_last_job" events (the io loop
// does the same by itself after a file-transfer login).
void session_load_last_transfer_jobs(const client::SessionID& id);
void session_resume_job(const client::SessionID& id, std::int32_t act_id, bool is_remote);
void session_cancel_job(const client::SessionID& id, std::int32_t act_id);
void session_set_confirm_override_file(const client::SessionID& id, std::int32_t act_id, std::int32_t file_num,
                                       bool need_override, bool remember, bool is_upload);
void session_remove_file(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                         std::int32_t file_num, bool is_remote);
void session_create_dir(const client::SessionID& id, std::int32_t act_id, const std::string& path, bool is_remote);
void session_rename_file(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                         const std::string& new_name, bool is_remote);
void session_read_dir_to_remove_recursive(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                                          bool is_remote, bool show_hidden);
void session_remove_all_empty_dirs(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                                   bool is_remote);
// "Linux" for this side; the peer's platform, or "" without the session.
std::string session_get_platform(const client::SessionID& id, bool is_remote);

}  // namespace ui_api
