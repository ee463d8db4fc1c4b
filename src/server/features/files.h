// The file transfer of a host connection: the peer's file actions and
// answers, the read jobs of its downloads (pumped on the connection's task
// between its other work), the removal log for the connection manager's
// window and the audit records of every transfer.
#pragma once

#include <optional>
#include <vector>

#include "base/fs/transfer_job.h"
#include "base/protos/upload_request_peek.h"
#include "server/features/file_records.h"
#include "server/features/feature.h"
#include "vexo_common/log_throttle.h"

namespace server::features {

class FilesFeature final : public ConnectionFeature {
 public:
  explicit FilesFeature(FeatureHost& host);

  // A file_action (in a file-transfer session) or file_response of the
  // peer; the connection goes on.
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // An upload request found too large before it was decoded: the peer is
  // told, as for one refused after decoding.
  vexo_common::Task<void> refuse_upload_request(const base::protos::UploadRequestPeek& request);
  // Read results from the connection manager for this connection.
  vexo_common::Task<std::optional<bool>> on_cm_data(const ipc::Data& data) override;
  // One step of the read jobs; while jobs remain the next step is queued
  // behind whatever the loop has waiting.
  vexo_common::Task<bool> on_pump();
  // Sends the removals once a second has passed without a new one.
  void on_tick() override;
  // The session ends: pending removals are sent now rather than lost.
  void flush_removals();

  // A file went to or came from the peer in this session (the window keeps
  // the session's entry then).
  bool transferred() const { return transferred_; }
  void forget_transferred() { transferred_ = false; }

 private:
  vexo_common::Task<void> start_read_job(const jqb::FileTransferSendRequest& req, bool detection);
  void schedule_pump();
  void send_fs(ipc::FS request);

  FeatureHost& host_;
  std::vector<base::fs::TransferJob> read_jobs_;
  FileRemoveLog remove_log_;
  bool pump_posted_ = false;  // a pump tick waits in the inbox
  bool transferred_ = false;
  // Repeats of the warnings this peer's requests cause are held back here.
  vexo_common::log::Throttle log_throttle_;
};

}  // namespace server::features
