// The file-transfer messages a side sends: the receive and send requests,
// a send confirmation, a directory listing, a file's end and an error.
#include "base/fs/names.h"
#include "base/fs/transfer_job.h"
#include "vexo_common/log.h"

namespace base::fs {

jqb::Message new_receive(std::int32_t id, const std::string& path, std::int32_t file_num,
                         const std::vector<jqb::FileEntry>& files, std::uint64_t total_size) {
  jqb::Message m;
  auto* r = m.mutable_file_action()->mutable_receive();
  r->set_id(id);
  r->set_path(path);
  r->set_file_num(file_num);
  for (const auto& f : files) *r->add_files() = f;
  r->set_total_size(total_size);
  return m;
}

jqb::Message new_send_confirm(const jqb::FileTransferSendConfirmRequest& req) {
  jqb::Message m;
  *m.mutable_file_action()->mutable_send_confirm() = req;
  return m;
}

jqb::Message new_dir(std::int32_t id, const std::string& path, const std::vector<jqb::FileEntry>& entries) {
  jqb::Message m;
  auto* d = m.mutable_file_response()->mutable_dir();
  d->set_id(id);
  d->set_path(path);
  for (const auto& e : entries) *d->add_entries() = e;
  return m;
}

jqb::Message new_send(std::int32_t id, const std::string& path, std::int32_t file_num, JobType file_type,
                      bool include_hidden) {
  NV_INFO(LOG_TARGET, "new send: {}, id: {}", path, id);
  jqb::Message m;
  auto* s = m.mutable_file_action()->mutable_send();
  s->set_id(id);
  s->set_path(path);
  s->set_include_hidden(include_hidden);
  s->set_file_num(file_num);
  s->set_file_type(static_cast<jqb::FileTransferSendRequest::FileType>(file_type));
  return m;
}

jqb::Message new_done(std::int32_t id, std::int32_t file_num) {
  jqb::Message m;
  auto* d = m.mutable_file_response()->mutable_done();
  d->set_id(id);
  d->set_file_num(file_num);
  return m;
}

jqb::Message new_error(std::int32_t id, const std::string& error, std::int32_t file_num) {
  jqb::Message m;
  auto* e = m.mutable_file_response()->mutable_error();
  e->set_id(id);
  e->set_error(error);
  e->set_file_num(file_num);
  return m;
}

}  // namespace base::fs
