#include "bridge/ui_api_session_files.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/fs/listing.h"
#include "client/features/file_jobs.h"
#include "client/core/session_registry.h"
#include "vexo_common/log.h"

namespace ui_api {
namespace {

namespace bfs = base::fs;
namespace cmd = client::cmd;

void to_session(const client::SessionID& id, client::SessionCommand command) {
  if (auto s = client::get_session_by_session_id(id)) s->send(std::move(command));
}

}  // namespace

std::string session_read_local_dir_sync(const client::SessionID&, const std::string& path, bool show_hidden) {
  auto dir = bfs::read_local_dir(path, show_hidden);
  if (!dir) return {};
  return bfs::file_dir_to_json(dir->id(), path, dir->entries());
}

std::string session_read_local_empty_dirs_recursive_sync(const client::SessionID&, const std::string& path,
                                                         bool include_hidden) {
  auto dirs = bfs::get_empty_dirs_recursive(path, include_hidden);
  if (!dirs) return {};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : *dirs) arr.push_back(bfs::file_entries_to_json(d.id(), d.path(), d.entries()));
  return bfs::json_text(arr);
}

void session_read_remote_dir(const client::SessionID& id, const std::string& path, bool include_hidden) {
  jqb::Message msg;
  msg.mutable_file_action()->mutable_read_dir()->set_path(path);
  msg.mutable_file_action()->mutable_read_dir()->set_include_hidden(include_hidden);
  to_session(id, cmd::SendMessage{std::move(msg)});
}

void session_read_remote_empty_dirs_recursive_sync(const client::SessionID& id, const std::string& path,
                                                   bool include_hidden) {
  jqb::Message msg;
  msg.mutable_file_action()->mutable_read_empty_dirs()->set_path(path);
  msg.mutable_file_action()->mutable_read_empty_dirs()->set_include_hidden(include_hidden);
  to_session(id, cmd::SendMessage{std::move(msg)});
}

void session_send_files(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                        const std::string& to, std::int32_t file_num, bool include_hidden, bool is_remote, bool) {
  to_session(id, cmd::SendFiles{path, to, 0, act_id, file_num, include_hidden, is_remote});
}

void session_add_job(const client::SessionID& id, std::int32_t act_id, const std::string& path, const std::string& to,
                     std::int32_t file_num, bool include_hidden, bool is_remote) {
  cmd::AddJob job;
  static_cast<cmd::SendFiles&>(job) = cmd::SendFiles{path, to, 0, act_id, file_num, include_hidden, is_remote};
  to_session(id, std::move(job));
}

void session_load_last_transfer_jobs(const client::SessionID& id) {
  if (auto s = client::get_session_by_session_id(id)) {
    client::file_jobs::load_last_jobs(*s);
  } else {
    std::fputs(
        "cannot load last transfer job from non-existed session. Please ensure session is connected before calling load last transfer jobs.\n",
        stderr);
  }
}

void session_resume_job(const client::SessionID& id, std::int32_t act_id, bool is_remote) {
  to_session(id, cmd::ResumeJob{act_id, is_remote});
}

void session_cancel_job(const client::SessionID& id, std::int32_t act_id) { to_session(id, cmd::CancelJob{act_id}); }

void session_set_confirm_override_file(const client::SessionID& id, std::int32_t act_id, std::int32_t file_num,
                                       bool need_override, bool remember, bool is_upload) {
  NV_INFO("libnorvalis::client::file_trait", "confirm file transfer, job: {}, need_override: {}", act_id,
          need_override);
  to_session(id, cmd::SetConfirmOverrideFile{act_id, file_num, need_override, remember, is_upload});
}

void session_remove_file(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                         std::int32_t file_num, bool is_remote) {
  to_session(id, cmd::RemoveFile{path, act_id, file_num, is_remote});
}

void session_create_dir(const client::SessionID& id, std::int32_t act_id, const std::string& path, bool is_remote) {
  to_session(id, cmd::CreateDir{path, act_id, is_remote});
}

void session_rename_file(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                         const std::string& new_name, bool is_remote) {
  to_session(id, cmd::RenameFile{path, new_name, act_id, is_remote});
}

void session_read_dir_to_remove_recursive(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                                          bool is_remote, bool show_hidden) {
  to_session(id, cmd::RemoveDirAll{path, act_id, is_remote, show_hidden});
}

void session_remove_all_empty_dirs(const client::SessionID& id, std::int32_t act_id, const std::string& path,
                                   bool is_remote) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  if (is_remote) {
    s->send(cmd::RemoveDir{act_id, path});
  } else {
    (void)base::fs::remove_all_empty_dirs(path);
  }
}

std::string session_get_platform(const client::SessionID& id, bool is_remote) {
  // A window whose session is gone gets the empty text for either side.
  auto s = client::get_session_by_session_id(id);
  if (!s) return {};
  return s->get_platform(is_remote);
}

}  // namespace ui_api
