// Stores of the second record that never write back a stale copy of the
// options: every change of the options stores itself, so a process's copy
// of them can only be as new as the file's or older (another process's
// change since it was read, a copy of the host server's map).
#pragma once

#include "vexo_common/config.h"

namespace vexo_common::config {

// Writes `record` as Config2::store does, but with the options the file
// holds now in place of the record's: for a change of its other fields.
void store_keeping_options(const Config2& record);

// This process's copy of the options becomes `options` (those equal to their
// default dropped), with nothing stored: a copy of the map another process
// owns (the host server's), which stored here could overwrite that process's
// newer changes in a file both use.
void mirror_options(OptionMap options);

}  // namespace vexo_common::config
