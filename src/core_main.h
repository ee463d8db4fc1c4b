// The core's main entry: reads the process's command line, performs the
// start-up every role shares, and chooses the process role (UI, host server,
// root service, tray, whiteboard, probes) or runs a one-shot administrative
// command (ID, options, passwords, configuration import, version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"
#include "vexo_common/version.h"

namespace core_main {

inline constexpr const char* LOG_TARGET = "libnorvalis::core_main";

// The text "--version" prints.
inline constexpr const char* VERSION = vexo_common::VERSION;

// Exit status of a one-shot command that refused or failed (its message is on
// standard error).
inline constexpr int EXIT_COMMAND_FAILED = 1;

// Runs once per process, on its main thread, before anything else of the
// core. A value (always an empty list) means "start the UI": the runner then
// creates its window with its own, unchanged arguments. No value means the
// command was handled. Roles and commands that end the process themselves do
// not return.
std::optional<std::vector<std::string>> core_main();

// ---- steps of the entry, exposed for tests ---------------------------------

// The arguments after the program path, without the switches that are
// dropped ("--no-server", "--elevate", "--run-as-system", "--quick_support").
struct PreScan {
  std::vector<std::string> args;
  bool client_launch = false;  // a client-launch switch ("--connect", ...) was seen
  bool no_server = false;      // "--no-server" was seen
};
PreScan prescan(const std::vector<std::string>& argv);

// The link of the program's URL scheme that a client launch ("--connect ID
// --password P --relay" ...) stands for; none when it names no command or no
// peer ID. `argv` is the whole command line, program path included.
std::optional<std::string> build_launch_link(const std::vector<std::string>& argv);

// The name of this process's log folder: "portable-service", or the role
// switch without its dashes ("--server" gives "server"), or "" (no switch).
std::string log_name(const std::vector<std::string>& args);

// The element after the first `name` in `args`, when that is not the last
// element (`last` is the index of the last element).
std::optional<std::string> get_arg_value(const std::vector<std::string>& args, std::string_view name,
                                         size_t last);

// The effective user is root.
bool is_root_user();
// Settings are disabled by the build, and the build does not allow the
// command-line settings anyway.
bool is_settings_disabled();

// Whether `id` is acceptable as a device ID: a letter, then 5 to 15 letters,
// digits, "-" or "_".
bool is_valid_id(std::string_view id);

// The JSON body that "--assign" sends for the given device and options.
std::string assign_body(const std::vector<std::string>& args, const std::string& device_id,
                        const std::string& machine_uid_b64);
// Whether the API server's answer to "--assign" says it was done: a success
// status and no "error" text in a JSON object body.
bool assign_accepted(std::uint16_t status, const std::string& body);

// "--import-config": copies a main configuration file and its companion
// ("2.toml") over this user's files, each only when newer than the current
// one (the main file also only when older than the running program). The
// error says, as a sentence, what was not imported and why: a missing or
// unreadable file, one without a device ID and key pair, a failed write.
vexo_common::Status import_config(const std::string& path);

}  // namespace core_main
