// The host's password policy: the temporary password, kept for the process
// and made anew on request, which passwords a login may use, and the approve
// mode. Above the sealing and the permanent password, which it reads.
#pragma once

#include <memory>
#include <string>

#include "vexo_common/locked.h"

namespace vexo_common::password_security {

enum class ApproveMode { Both = 0, Password = 1, Click = 2 };

using TemporaryPasswordCell = RwLocked<std::string>;
// Process-wide temporary password, created with a fresh password on first use.
std::shared_ptr<TemporaryPasswordCell> TEMPORARY_PASSWORD();

std::string generate_temporary_password();
void update_temporary_password();
std::string temporary_password();
bool permanent_enabled();
bool has_valid_password();
ApproveMode approve_mode();
bool hide_cm();

// Test-only: drops the temporary password so the next use generates anew.
void reset_temporary_password_for_tests();

}  // namespace vexo_common::password_security
