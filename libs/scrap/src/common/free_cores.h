// How many of the cores this process may use are free: the one measure the
// encoders and the decoders size their threads by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scrap::codec {

// The free cores (a fraction of cores) of the ones this process may use, and
// whether they were read from the cores' idle time (else from the load).
struct FreeCores {
  double cores = 0;
  bool by_idle_time = false;
};

// The cores free now. By the idle time of each usable core since the last
// look at their counters (/proc/stat, read through the host probe) when that
// look is at least 20 ms and at most 10 s old: a look just taken says
// nothing yet, and one much older averages over what no longer runs. Within
// 2 s of the last answer, when no such look is there, the same answer (the
// parts of one encoder or decoder ask one after the other). Otherwise by the
// one-minute load's share of these cores. Each answer read is a new look.
FreeCores free_cores();

// A look at the cores' counters now, for a free_cores() to come: a viewer
// takes it when a display is announced, before its first frame, so that its
// decoder counts the cores that were free meanwhile.
void note_free_cores();

// The machine's one-minute load average (through the host probe), 0 when
// it cannot be read.
double one_minute_load();

// The cores of `cpus` usable ones that the machine's one-minute load (over
// all of its `online` processors) leaves free: the load is spread over the
// whole machine, so the usable cores carry their share of it. None when the
// load fills them.
double free_cores_by_load(uint32_t cpus, uint32_t online, double load);

// The idle share (0..1) of each of `cpus` (logical core numbers) between two
// /proc/stat texts, summed: how many of them were free. None when a core is
// missing from either text or no time passed on it.
std::optional<double> free_cores_between(const std::string& before, const std::string& after,
                                         const std::vector<int>& cpus);

}  // namespace scrap::codec
