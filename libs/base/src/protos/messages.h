// The whole-buffer operations of the two wire schemas, by name.
#pragma once

#include "base/protos/codec.h"
#include "message.pb.h"
#include "rendezvous.pb.h"

namespace base::protos {

inline vexo_common::Result<std::string> encode_message(const jqb::Message& msg) { return encode(msg); }
inline vexo_common::Result<jqb::Message> decode_message(std::string_view bytes) {
  return decode<jqb::Message>(bytes);
}

inline vexo_common::Result<std::string> encode_file_directory(const jqb::FileDirectory& msg) {
  return encode(msg);
}
inline vexo_common::Result<jqb::FileDirectory> decode_file_directory(std::string_view bytes) {
  return decode<jqb::FileDirectory>(bytes);
}

inline vexo_common::Result<std::string> encode_file_transfer_send_confirm_request(
    const jqb::FileTransferSendConfirmRequest& msg) {
  return encode(msg);
}
inline vexo_common::Result<jqb::FileTransferSendConfirmRequest> decode_file_transfer_send_confirm_request(
    std::string_view bytes) {
  return decode<jqb::FileTransferSendConfirmRequest>(bytes);
}

inline vexo_common::Result<std::string> encode_rendezvous_message(const jqb::RendezvousMessage& msg) {
  return encode(msg);
}
inline vexo_common::Result<jqb::RendezvousMessage> decode_rendezvous_message(std::string_view bytes) {
  return decode<jqb::RendezvousMessage>(bytes);
}

}  // namespace base::protos
