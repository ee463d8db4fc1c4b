// The change of this machine's device ID: every rendezvous server the host
// server uses must accept the new ID before the host server stores it.
#pragma once

#include <string>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/locked.h"

namespace rendezvous_mediator {

// The ID rule: an ASCII letter, then 5 to 15 letters, marks, digits,
// connector punctuation (Unicode word characters) or hyphens.
bool is_valid_new_id(const std::string& id);

// The texts of the outcome ("" for success).
inline constexpr const char* kInvalidFormat = "Invalid format";
inline constexpr const char* kNotAvailable = "Not available";
inline constexpr const char* kTooFrequent = "Too frequent";
inline constexpr const char* kServerNotSupport = "server_not_support";
inline constexpr const char* kServerError = "Server error";
inline constexpr const char* kConnectFailed = "Failed to connect to rendezvous server";
inline constexpr const char* kUnknownError = "Unknown error";
// The new ID was accepted by every server, but the host server could not be
// told to store it.
inline constexpr const char* kHandOverFailed = "Failed to store the new ID on the host server: ";

// The outcome of the last change (" " while one runs).
vexo_common::Locked<std::string>& ASYNC_JOB_STATUS();

// Asks one rendezvous server to accept `new_id` for this machine.
vexo_common::Task<std::string> check_id(std::string server, std::string old_id, std::string new_id,
                                        std::vector<std::uint8_t> uuid);

// Blocking: checks the ID, asks every rendezvous server at once and, when all
// accept, hands the ID to the host server. Returns the outcome text, also
// kept in ASYNC_JOB_STATUS.
std::string change_id_shared(const std::string& new_id, const std::string& old_id);

}  // namespace rendezvous_mediator
