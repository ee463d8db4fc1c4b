// How many files the upload request (file_action.receive) an encoded
// Message decodes to names, counted on the wire without decoding it:
// decoding builds every named file, so a request naming a million of them
// would cost hundreds of MiB before it could be refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base::protos {

struct UploadRequestPeek {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t files = 0;
};

// Nothing when `bytes` hold no upload request, or when they are not a
// well-formed encoding (the decoder then refuses them on its own).
std::optional<UploadRequestPeek> peek_upload_request(std::string_view bytes);

}  // namespace base::protos
