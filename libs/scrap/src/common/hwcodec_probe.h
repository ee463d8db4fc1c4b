// The hardware codec probe process: the program's own executable started as
// "--check-hwcodec-config", at most once per process and supervised on a
// detached thread, so that a GPU driver that crashes or hangs in the test
// takes down only the probe. Its answer arrives over the main IPC channel,
// not through the supervisor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vexo_common/clock.h"

namespace scrap::hwcodec {

struct ProbeProcess {
  // The executable to start; nullopt when it cannot be told. Unset: the
  // running executable when it is the norvalis program, else none.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The polls' and the kill's time. Unset: the system clock.
  std::shared_ptr<vexo_common::Clock> clock;
};

// Starts the probe unless the option "enable-hwcodec" is "N", a record is
// already stored, or this process has started one before. Returns at once.
void start_hwcodec_check();
// Where start_hwcodec_check starts its probe from (tests point it at a
// stand-in).
void set_probe_process(ProbeProcess p);

// The supervisor: starts the probe and waits for its exit, polling once a
// second; kills it after 30 polls.
void run_hwcodec_check_process(const ProbeProcess& p);
// Whether a supervisor of this process is running: the probe's record is on
// its way to the host server, so asking the host server for it is early.
bool hwcodec_check_running();

}  // namespace scrap::hwcodec
