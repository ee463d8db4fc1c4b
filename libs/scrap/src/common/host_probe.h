// What the codecs read of the machine and the options: the cores this
// process may use and the probe's /proc files and option store. Below the
// codecs, the negotiation and the free-core measure, which all read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vexo_common/clock.h"

namespace scrap::codec {

// The cores this process may use (its CPU affinity mask, within its control
// group's CPU quota), at least 1.
uint32_t usable_cores();

// Where the negotiation and the thread count read the machine and the
// options. The defaults read /proc and the configuration store; tests point
// them elsewhere.
struct HostProbe {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path loadavg = "/proc/loadavg";
  std::filesystem::path stat = "/proc/stat";
  // The time of the decoder's looks at the cores. Unset: the system clock.
  std::shared_ptr<vexo_common::Clock> clock;
  // Reads an option; empty text when unset. Unset: the configuration store.
  std::function<std::string(const std::string&)> option;
  // Stores an option. Unset: the configuration store.
  std::function<void(const std::string&, const std::string&)> store;
};
void set_host_probe(HostProbe probe);
HostProbe host_probe();
// An option as the negotiation reads it (through the probe's reader when set).
std::string host_option(const std::string& key);
void set_host_option(const std::string& key, const std::string& value);

// A /proc/meminfo line ("MemTotal", "MemAvailable") in bytes.
std::optional<uint64_t> read_meminfo(const std::filesystem::path& path, const std::string& key);

}  // namespace scrap::codec
