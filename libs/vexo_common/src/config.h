// The whole configuration in one include: the store (config_store.h), the
// sealing of its secrets (password_security.h), the host's password policy
// over both (password_policy.h) and the permanent password as stored
// (config/permanent_password.h). The parts below the policy include only the
// store, so none of them reaches back up through this header.
#pragma once

#include "vexo_common/config/permanent_password.h"
#include "vexo_common/config_store.h"
#include "vexo_common/password_policy.h"
#include "vexo_common/password_security.h"
