// The "ip" program and the hardware-address text it takes, shared by the
// private networks of test_support.h and private_run.h.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// The first "ip" program found in the usual folders, or empty.
std::string ip_program();
// A hardware address as "ip" takes it ("02:42:ac:11:00:02").
std::string mac_text(const std::uint8_t (&mac)[6]);

}  // namespace testsupport
