// The secrets that log_masking_probe logs, shared with the test that looks
// for them in its log files.
#pragma once

namespace clienttest::log_masking_probe {

inline constexpr const char* kPassword = "Probe-Login-Password-7";
inline constexpr const char* kTrustedDeviceToken = "Probe-Trusted-Device-Token-7";
inline constexpr const char* kRendezvousToken = "Probe-Rendezvous-Token-7";
inline constexpr const char* kLicenceKey = "Probe-Licence-Key-7";

}  // namespace clienttest::log_masking_probe
