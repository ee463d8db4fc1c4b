// The file clipboard's messages: the in-process events, their peer form
// (`cliprdr`), and the descriptor block that lists copied files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "message.pb.h"
#include "vexo_common/result.h"

namespace clipboard_file {

inline constexpr const char* LOG_TARGET = "libnorvalis::clipboard_file::unix_file_clip";

inline constexpr std::int32_t kFileDescriptorFormatId = 49334;
inline constexpr std::int32_t kFileContentsFormatId = 49267;
inline constexpr const char* kFileDescriptorFormatName = "FileGroupDescriptorW";
inline constexpr const char* kFileContentsFormatName = "FileContents";
// Answers: success and failure.
inline constexpr std::int32_t kResponseOk = 1;
inline constexpr std::int32_t kResponseFail = 2;
// One file contents answer carries at most this much.
inline constexpr std::uint64_t kMaxContentsAnswer = 16 * 1024 * 1024;

namespace ev {
struct NotifyCallback {
  std::string type, title, text;
};
struct MonitorReady {};
struct FormatList {
  std::vector<std::pair<std::int32_t, std::string>> formats;
};
struct FormatListResponse {
  std::int32_t msg_flags = 0;
};
struct FormatDataRequest {
  std::int32_t requested_format_id = 0;
};
struct FormatDataResponse {
  std::int32_t msg_flags = 0;
  std::string format_data;
};
struct FileContentsRequest {
  std::int32_t stream_id = 0, list_index = 0, dw_flags = 0, n_position_low = 0, n_position_high = 0,
               cb_requested = 0;
  bool have_clip_data_id = false;
  std::int32_t clip_data_id = 0;
};
struct FileContentsResponse {
  std::int32_t msg_flags = 0, stream_id = 0;
  std::string requested_data;
};
struct TryEmpty {};
struct Files {
  std::vector<std::pair<std::string, std::uint64_t>> files;
};
}  // namespace ev

using FileClipEvent = std::variant<ev::NotifyCallback, ev::MonitorReady, ev::FormatList, ev::FormatListResponse,
                                   ev::FormatDataRequest, ev::FormatDataResponse, ev::FileContentsRequest,
                                   ev::FileContentsResponse, ev::TryEmpty, ev::Files>;

jqb::Message event_to_message(FileClipEvent event);
// None for `files` (a summary nobody reacts to) and an empty `cliprdr`.
std::optional<FileClipEvent> message_to_event(jqb::Cliprdr msg);
// The format list that announces files.
ev::FormatList file_format_list();

// ---- descriptor blocks ------------------------------------------------------------

inline constexpr std::size_t kDescriptorSize = 592;
inline constexpr std::size_t kNameUnits = 260;

// One entry of a received block.
struct ReceivedFile {
  std::string path;  // relative, "/" separated
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;  // since 1970
  std::uint32_t mtime_nsec = 0;
  std::uint32_t perm = 0;  // permission bits only
  std::int32_t conn_id = 0;
  std::uint32_t list_hash = 0;
};

// The relative-path rule for names from a peer: no drive letter, not
// absolute, no empty, "." or ".." component.
vexo_common::Status is_normalized_relative_path(const std::string& name);
// 32-bit FNV-1a.
std::uint32_t fnv1a(std::string_view data);
// The entries of a block, or the error that rejects the whole block.
vexo_common::Result<std::vector<ReceivedFile>> parse_file_descriptors(std::string_view block, std::int32_t conn_id);

// One local file as it is listed.
struct LocalFile {
  std::filesystem::path local_path;
  std::string name;  // relative, "/" separated
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint32_t perm = 0;
};
// The clipboard's paths and, below each folder, everything in it (a folder
// already on the walk, reached again through a link, is not entered twice).
vexo_common::Result<std::vector<LocalFile>> list_local_files(const std::vector<std::string>& paths);
// The descriptor block of those files.
vexo_common::Result<std::string> build_file_descriptors(const std::vector<LocalFile>& files);

}  // namespace clipboard_file
