// A transfer job as the JSON the windows read: the job's record, the list of
// jobs, and a job's status at its end.
#include "base/fs/transfer_job.h"
#include "base/fs/transfer_steps.h"

namespace base::fs {

using namespace transfer_steps;

namespace {

std::string dump(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

nlohmann::json TransferJob::to_json() const {
  nlohmann::json j = nlohmann::json::object();  // std::map underneath: keys sorted
  j["id"] = id;
  j["type"] = type == JobType::Generic ? "Generic" : "Printer";
  j["remote"] = remote;
  j["dataSource"] = data_source.is_file() && valid_utf8(data_source.path()) ? data_source.path() : std::string();
  j["showHidden"] = show_hidden;
  j["isRemote"] = is_remote;
  j["isLastJob"] = is_last_job;
  j["isResume"] = is_resume;
  j["fileNum"] = file_num;
  j["connId"] = conn_id;
  j["totalSize"] = total_size;
  j["finishedSize"] = finished_size;
  j["transferred"] = transferred;
  j["enableOverwriteDetection"] = enable_overwrite_detection;
  j["fileConfirmed"] = file_confirmed;
  j["fileSkipped"] = file_skipped;
  j["fileIsWaiting"] = file_is_waiting;
  j["defaultOverwriteStrategy"] =
      default_overwrite_strategy ? nlohmann::json(*default_overwrite_strategy) : nlohmann::json(nullptr);
  return j;
}

std::string transfer_jobs_to_json(const std::vector<TransferJob>& jobs) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& j : jobs) arr.push_back(j.to_json());
  return dump(arr);
}

std::string transfer_job_status_json(const TransferJob& job, bool done, bool cancel, const std::string& error) {
  nlohmann::json j = job.to_json();
  j["done"] = done;
  j["cancel"] = cancel;
  j["error"] = error;
  return dump(j);
}

}  // namespace base::fs
