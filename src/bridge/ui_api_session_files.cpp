// The file manager's operations of a session: local listings answered at
// once, everything else queued as a command for the session's io loop,
// whose events report the outcome.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/fs/listing.h"
#include "bridge/call_frame.h"
#include "client/file_jobs.h"
#include "client/session_registry.h"
#include "vexo_common/log.h"

namespace ui_api {
namespace {

namespace bfs = base::fs;
namespace cmd = client::cmd;

void to_session(const client::SessionID& id, client::SessionCommand command) {
  if (auto s = client::get_session_by_session_id(id)) s->send(std::move(command));
}

}  // namespace

std::string session_read_local_dir_sync(const std::string& path, bool show_hidden) {
  auto dir = bfs::read_local_dir(path, show_hidden);
  if (!dir) return {};
  return bfs::file_dir_to_json(dir->id(), path, dir->entries());
}

std::string session_read_local_empty_dirs_recursive_sync(const std::string& path, bool include_hidden) {
  auto dirs = bfs::get_empty_dirs_recursive(path, include_hidden);
  if (!dirs) return {};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : *dirs) arr.push_back(bfs::file_entries_to_json(d.id(), d.path(), d.entries()));
  return bfs::json_text(arr);
}

}  // namespace ui_api

using bridge::take_session_id;
using bridge::take_text;

WIRE_EXPORT void wire_session_read_remote_dir(int64_t port, wire_uint_8_list* session_id, wire_uint_8_list* path,
                                              bool include_hidden) {
  bridge::async_call(port, [id = take_session_id(session_id), path = take_text(path), include_hidden] {
    jqb::Message msg;
    msg.mutable_file_action()->mutable_read_dir()->set_path(path);
    msg.mutable_file_action()->mutable_read_dir()->set_include_hidden(include_hidden);
    ui_api::to_session(id.get(), client::cmd::SendMessage{std::move(msg)});
  });
}

WIRE_EXPORT void wire_session_read_remote_empty_dirs_recursive_sync(int64_t port, wire_uint_8_list* session_id,
                                                                    wire_uint_8_list* path, bool include_hidden) {
  bridge::async_call(port, [id = take_session_id(session_id), path = take_text(path), include_hidden] {
    jqb::Message msg;
    msg.mutable_file_action()->mutable_read_empty_dirs()->set_path(path);
    msg.mutable_file_action()->mutable_read_empty_dirs()->set_include_hidden(include_hidden);
    ui_api::to_session(id.get(), client::cmd::SendMessage{std::move(msg)});
  });
}

WIRE_EXPORT void wire_session_read_local_dir_sync(int64_t port, wire_uint_8_list* session_id, wire_uint_8_list* path,
                                                  bool show_hidden) {
  bridge::async_call(port, [id = take_session_id(session_id), path = take_text(path), show_hidden] {
    (void)id;
    return ui_api::session_read_local_dir_sync(path, show_hidden);
  });
}

WIRE_EXPORT void wire_session_read_local_empty_dirs_recursive_sync(int64_t port, wire_uint_8_list* session_id,
                                                                   wire_uint_8_list* path, bool include_hidden) {
  bridge::async_call(port, [id = take_session_id(session_id), path = take_text(path), include_hidden] {
    (void)id;
    return ui_api::session_read_local_empty_dirs_recursive_sync(path, include_hidden);
  });
}

WIRE_EXPORT void wire_session_send_files(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                         wire_uint_8_list* path, wire_uint_8_list* to, int32_t file_num,
                                         bool include_hidden, bool is_remote, bool is_dir) {
  (void)is_dir;
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path), to = take_text(to),
                            file_num, include_hidden, is_remote] {
    ui_api::to_session(id.get(), client::cmd::SendFiles{path, to, 0, act_id, file_num, include_hidden, is_remote});
  });
}

WIRE_EXPORT void wire_session_add_job(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                      wire_uint_8_list* path, wire_uint_8_list* to, int32_t file_num,
                                      bool include_hidden, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path), to = take_text(to),
                            file_num, include_hidden, is_remote] {
    client::cmd::AddJob job;
    static_cast<client::cmd::SendFiles&>(job) = client::cmd::SendFiles{path, to, 0, act_id, file_num, include_hidden,
                                                                       is_remote};
    ui_api::to_session(id.get(), std::move(job));
  });
}

// Replays the jobs saved for the peer as "load_last_job" events (the io loop
// does the same by itself after a file-transfer login).
WIRE_EXPORT void wire_session_load_last_transfer_jobs(int64_t port, wire_uint_8_list* session_id) {
  bridge::async_call(port, [id = take_session_id(session_id)] {
    if (auto s = client::get_session_by_session_id(id.get())) {
      client::io_loop::load_last_jobs(*s);
    } else {
      std::fputs(
          "cannot load last transfer job from non-existed session. Please ensure session is connected before "
          "calling load last transfer jobs.\n",
          stderr);
    }
  });
}

WIRE_EXPORT void wire_session_resume_job(int64_t port, wire_uint_8_list* session_id, int32_t act_id, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, is_remote] {
    ui_api::to_session(id.get(), client::cmd::ResumeJob{act_id, is_remote});
  });
}

WIRE_EXPORT void wire_session_cancel_job(int64_t port, wire_uint_8_list* session_id, int32_t act_id) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id] {
    ui_api::to_session(id.get(), client::cmd::CancelJob{act_id});
  });
}

WIRE_EXPORT void wire_session_set_confirm_override_file(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                                        int32_t file_num, bool need_override, bool remember,
                                                        bool is_upload) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, file_num, need_override, remember, is_upload] {
    NV_INFO("libnorvalis::client::file_trait", "confirm file transfer, job: {}, need_override: {}", act_id,
            need_override);
    ui_api::to_session(id.get(),
                       client::cmd::SetConfirmOverrideFile{act_id, file_num, need_override, remember, is_upload});
  });
}

WIRE_EXPORT void wire_session_remove_file(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                          wire_uint_8_list* path, int32_t file_num, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path), file_num, is_remote] {
    ui_api::to_session(id.get(), client::cmd::RemoveFile{path, act_id, file_num, is_remote});
  });
}

WIRE_EXPORT void wire_session_create_dir(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                         wire_uint_8_list* path, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path), is_remote] {
    ui_api::to_session(id.get(), client::cmd::CreateDir{path, act_id, is_remote});
  });
}

WIRE_EXPORT void wire_session_rename_file(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                          wire_uint_8_list* path, wire_uint_8_list* new_name, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path),
                            new_name = take_text(new_name), is_remote] {
    ui_api::to_session(id.get(), client::cmd::RenameFile{path, new_name, act_id, is_remote});
  });
}

WIRE_EXPORT void wire_session_read_dir_to_remove_recursive(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                                           wire_uint_8_list* path, bool is_remote, bool show_hidden) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path), is_remote, show_hidden] {
    ui_api::to_session(id.get(), client::cmd::RemoveDirAll{path, act_id, is_remote, show_hidden});
  });
}

WIRE_EXPORT void wire_session_remove_all_empty_dirs(int64_t port, wire_uint_8_list* session_id, int32_t act_id,
                                                    wire_uint_8_list* path, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), act_id, path = take_text(path), is_remote] {
    auto s = client::get_session_by_session_id(id.get());
    if (!s) return;
    if (is_remote) {
      s->send(client::cmd::RemoveDir{act_id, path});
    } else {
      (void)base::fs::remove_all_empty_dirs(path);
    }
  });
}

WIRE_EXPORT void wire_session_get_platform(int64_t port, wire_uint_8_list* session_id, bool is_remote) {
  bridge::async_call(port, [id = take_session_id(session_id), is_remote]() -> std::string {
    if (!is_remote) return "Linux";
    auto s = client::get_session_by_session_id(id.get());
    return s ? s->peer_platform() : std::string();
  });
}
