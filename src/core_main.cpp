#include "core_main.h"

#include "platform/gtk_sudo/gtk_sudo.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <tuple>

#include "event_hub/global_events.h"
#include "bridge/ui_bridge_session.h"
#include "client/core/client_context.h"
#include "client/core/login.h"
#include "client/io_loop/session_runner.h"
#include "common/blocking_request.h"
#include "common/process.h"
#include "common/server_address.h"
#include "common/nat_test.h"
#include "ipc/channel.h"
#include "ipc/drm/server.h"
#include "ipc/client_requests.h"
#include "lang/lang.h"
#include "rendezvous_mediator/change_id.h"
#include "ui_interface/dbus.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "ui_interface/utilities.h"
#include "rendezvous_mediator/mediator.h"
#include "scrap/common/capture.h"
#include "scrap/common/hwcodec.h"
#include "server/services/child_processes.h"
#include "server/services/display_service.h"
#include "server/services/input_service.h"
#include "server/backends/wayland/capture_glue.h"
#include "server/startup/direct_server.h"
#include "server/startup/mediator_cycles.h"
#include "server/startup/service_install.h"
#include "server/startup/service_supervisor.h"
#include "server/startup/start_server.h"
#include "server/connection/switch_sides.h"
#include "server/backends/uinput/service.h"
#include "tray/tray.h"
#include "whiteboard/linux.h"
#include "platform/linux/crash.h"
#include "platform/linux/wayland_probe.h"
#include "vexo_common/config.h"
#include "vexo_common/config/option_table.h"
#include "vexo_common/config/permanent_password.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/password_security.h"
#include "vexo_common/clock.h"

namespace core_main {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using cfg::Config;
using cfg::Config2;

namespace {

constexpr const char* kBuildDate = NORVALIS_BUILD_DATE;

// What "--help" prints: the roles and commands in short; the manual page has
// the rest.
constexpr const char* kUsage =
    "Usage: norvalis [norvalis://LINK]\n"
    "       norvalis --connect ID|ADDRESS [--password PASSWORD] [--relay]\n"
    "       norvalis ROLE | COMMAND\n"
    "\n"
    "Without arguments: the main window, with this session's host server.\n"
    "\n"
    "Sessions (in the running main window, else in a new one):\n"
    "  --connect ID          remote desktop       --file-transfer ID   files\n"
    "  --port-forward ID     TCP tunnels          --terminal ID        a terminal\n"
    "  --terminal-admin ID   an administrator's terminal\n"
    "  --view-camera ID      the peer's camera    --play ID            as --connect\n"
    "  --rdp ID              the peer's RDP service through a TCP tunnel\n"
    "  --no-server           the main window without a host server\n"
    "  ADDRESS, in place of an ID: an IP address, or a host name followed by :PORT\n"
    "  (any other text, a host name without its port too, is an ID)\n"
    "\n"
    "Roles:\n"
    "  --server              this user's host server\n"
    "  --service             the root service (run by the systemd unit norvalis)\n"
    "  --cm                  the connection manager\n"
    "  --install-service     enable and start the root service\n"
    "  --uninstall-service   stop and disable the root service\n"
    "\n"
    "Settings commands (an installed build, run by root):\n"
    "  --get-id              print this device's ID\n"
    "  --set-id ID           change the ID\n"
    "  --option KEY [VALUE]  print or set an option\n"
    "  --password PW|-       set the permanent password (- reads standard input)\n"
    "  --set-unlock-pin PIN|-  set the PIN that unlocks the settings\n"
    "  --deploy --token T [--id ID], --assign --token T ...   account server\n"
    "      (--assign takes --user_name, --strategy_name, --address_book_name,\n"
    "       --device_group_name, --note, --device_username, --device_name; with\n"
    "       --address_book_name also --address_book_tag, --address_book_alias,\n"
    "       --address_book_password, --address_book_note)\n"
    "  --import-config FILE  import a configuration\n"
    "\n"
    "  --version, --build-date, -h, --help\n"
    "\n"
    "A command that fails says why on standard error and ends with status 1. See norvalis(1).\n";

// The usage and, after it, the keys "--option" takes with the kind of value
// of each, from the table the command checks values against.
std::string usage_text() {
  constexpr std::size_t kWidth = 78;
  std::string out = kUsage;
  out += "\nOption keys (--option KEY VALUE; an empty VALUE removes the option):\n";
  for (const auto& group : cfg::option_key_groups()) {
    out += "  " + group.takes + ":\n";
    std::string line = "   ";
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
      const std::string item = group.entries[i] + (i + 1 < group.entries.size() ? "," : "");
      if (line.size() + 1 + item.size() > kWidth) {
        out += line + "\n";
        line = "   ";
      }
      line += " " + item;
    }
    out += line + "\n";
  }
  out += "For example: norvalis --option direct-server Y, norvalis --option direct-access-port 21118.\n";
  return out;
}

// The log of this process, kept so that it can be flushed before the process
// ends on its own.
std::optional<vexo_common::LoggerHandle>& process_logger() {
  static std::optional<vexo_common::LoggerHandle> logger;
  return logger;
}

void flush_all() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (auto& logger = process_logger()) logger->flush();
}

// One-shot commands answer on standard output, one line each.
void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A refusal or failure goes to standard error: standard output carries only
// answers, which scripts read (an ID, an option's value).
void say_refusal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// What this process found damaged among the settings files, and what came
// of it, said on standard error as well as in the log: the user of a
// settings command looks there.
void say_damaged_settings() {
  for (const std::string& line : cfg::take_set_aside_lines()) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

[[noreturn]] void end_process(int status) {
  flush_all();
  std::exit(status);
}

// A role that ran GTK (the tray, the whiteboard) ends as the UI does, by
// quick_exit: GLib's and the core's threads still run at its end, and the
// static destructors (and LeakSanitizer's check at exit, in a sanitizer
// build) would run under them.
[[noreturn]] void end_ui_role(int status) {
  flush_all();
  std::quick_exit(status);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr const char* kNoDeviceId =
    "This device has no ID: an ID is made from the hardware (MAC) address of a network interface, and this machine "
    "has no network interface with one.";

constexpr const char* kNoPeerToLaunch =
    "Nothing to connect to: give the peer's ID or address after the switch, for example "
    "\"norvalis --connect 123456789\" or \"norvalis --connect 192.168.1.20\".\n";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while (!from.empty() && (pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

bool is_client_launch_switch(std::string_view a) {
  return a == "--connect" || a == "--play" || a == "--rdp" || a == "--terminal" || a == "--terminal-admin" ||
         a == "--view-camera" || a == "--port-forward" || a == "--file-transfer";
}

bool hard_option_set(const std::string& key) { return cfg::get_hard_option(key) == "Y"; }

// ---- crash handling -----------------------------------------------------------

void install_crash_handler() {
  // Modifiers a peer holds on this desktop must not outlive the process, and
  // the crash's log lines must reach the file.
  platform::linux::install_crash_handler([] { server::input_service::release_modifier_keys(); },
                                         [] { flush_all(); });
}

// ---- parts of other subsystems ------------------------------------------------

// Offers a link to a running main window over D-Bus; an empty list (start
// the UI here) when none took it.
std::optional<std::vector<std::string>> invoke_new_connection(const std::string& link) {
  return ui_interface::invoke_new_connection(link);
}

bool allow_drm_capture() {
  const char* env = std::getenv("NORVALIS_DRM_CAPTURE");
  return (env && std::string_view(env) == "Y") || Config::get_option("allow-drm-capture") == "Y";
}

// As root, a changed "allow-drm-capture" goes to the root service too.
void sync_allow_drm_capture_to_service(bool before) {
  boost::asio::io_context io;
  vexo_common::async_util::block_on(io, server::service_supervisor::sync_allow_drm_capture_to_service(before));
}

// ---- secrets from standard input ----------------------------------------------

// Reads one line from standard input (without its line end), with echo off on
// a terminal. None when standard input gives nothing at all.
std::optional<std::string> read_secret_line(const char* prompt) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "%s", prompt);
  }
  std::string line;
  bool got_any = false;
  char c;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got_any) return std::nullopt;
  return line;
}

// The secret argument of "--password" and "--set-unlock-pin": "-" means that
// it is read from standard input, which other local users cannot see (unlike
// the command line).
std::optional<std::string> secret_argument(const std::string& arg, const char* prompt) {
  if (arg != "-") return arg;
  auto secret = read_secret_line(prompt);
  if (!secret) say_refusal("Nothing was read from standard input.");
  return secret;
}

// ---- administrative commands --------------------------------------------------

// Refuses (with the message) unless the build is installed and run by root.
bool priv() {
  const bool installed = common::is_installed(), root = is_root_user();
  if (installed && root) return true;
  // What to do about it, on a line of its own after the refusal.
  std::string hint;
  if (!installed) {
    hint = "This copy of NorValis is not installed: install it (bash scripts/run) and give the command to "
           "/usr/local/bin/norvalis.";
  }
  if (!root) {
    if (!hint.empty()) hint += ' ';
    hint += "Give the command as root, or with sudo (sudo norvalis ...).";
  }
  say_refusal("Installation and administrative privileges required!\n" + hint);
  return false;
}

// A refusal or failure of a command: its message, and the command fails.
bool refuse(std::string_view message) {
  say_refusal(message);
  return false;
}

// What each command takes, said when it is given the wrong number of
// arguments (which would otherwise do nothing and look like success).
constexpr std::string_view kSetIdUsage = "The --set-id command takes the new ID (norvalis --set-id ID).";
constexpr std::string_view kOptionUsage =
    "The --option command takes an option's key, to print its value, or a key and a value, to set it (norvalis "
    "--option KEY [VALUE]).";
constexpr std::string_view kPasswordUsage =
    "The --password command takes the password, or - to read it from standard input (norvalis --password "
    "PASSWORD|-).";
constexpr std::string_view kUnlockPinUsage =
    "The --set-unlock-pin command takes the PIN, or - to read it from standard input (norvalis --set-unlock-pin "
    "PIN|-).";
constexpr std::string_view kImportConfigUsage =
    "The --import-config command takes the configuration file to import (norvalis --import-config FILE).";

std::string unknown_option_text(const std::string& key) {
  return cfg::shown_option_text(key) + " is not an option of NorValis.";
}

// A failed request to the host server as the command's user reads it: a
// channel nobody listens on means that no host server runs (yet), which a
// bare "No such file or directory" does not say; one that takes the request
// and stays silent is a server that runs but is held up, which a bare
// "deadline has elapsed" does not say either.
template <class Failed>
std::string failure_text(const Failed& failed) {
  if (failed.is(vexo_common::ErrorKind::Timeout)) {
    return failed.error() +
           ". The host server runs but did not answer in time: it is busy (on a loaded machine, or still starting) "
           "or stuck; try again, and if it keeps failing, see its log.";
  }
  if (!failed.is(vexo_common::ErrorKind::NotFound) && !failed.is(vexo_common::ErrorKind::ConnectionRefused)) {
    return failed.error();
  }
  // What is missing comes first; the system's own words last, in brackets.
  return "No host server is running: start it first (\"norvalis --server\", or the service: \"systemctl start "
         "norvalis\"), then try again. (" +
         failed.error() + ")";
}

// Each command answers whether it did what it was asked (a wrong number of
// elements asks for nothing); a refusal or failure ends the process with
// EXIT_COMMAND_FAILED, so that scripts see it.
bool cmd_set_id(const std::vector<std::string>& args) {
  if (is_settings_disabled()) return refuse("Settings are disabled!");
  if (cfg::is_disable_change_id()) return refuse("Changing ID is disabled!");
  if (args.size() != 2) return refuse(kSetIdUsage);
  if (!priv()) return false;
  // Refused before anything is read, and the old ID asked of the host server
  // alone: reading it here as the other commands do makes one (and stores
  // it) where there is none, and copies the server's into this process's
  // settings file. A refused command changes no file.
  if (!rendezvous_mediator::is_valid_new_id(args[1])) return refuse(rendezvous_mediator::kInvalidFormat);
  const auto current = ipc::get_config(std::string(ipc::config_item_name(ipc::ConfigItem::Id)));
  if (!current) return refuse(failure_text(current));
  const std::string old_id = current->value_or(std::string());
  // Every rendezvous server must accept the new ID before it replaces the old one.
  const std::string outcome = rendezvous_mediator::change_id_shared(args[1], old_id);
  if (!outcome.empty()) return refuse(outcome);
  print_line("Done!");
  return true;
}

// After a change that turns direct access on or moves it, the answer waits
// (a few seconds at most) for the host server's listener to try the port,
// and says on standard error why it cannot listen there. The option stays
// set either way: the listener keeps trying the port until it opens.
bool direct_access_outcome(const std::string& key) {
  if (key != "direct-server" && key != "direct-access-port") return true;
  const auto options = ipc::get_options();
  const auto option = [&](const char* name) {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  };
  if (option("direct-server") != "Y" || option("stop-service") == "Y") return true;
  const std::int32_t port = server::direct_access_port_from(option("direct-access-port"));
  const std::string item(ipc::config_item_name(ipc::ConfigItem::DirectServerState));
  const auto clock = vexo_common::system_clock();
  const auto deadline = clock->now() + std::chrono::seconds(5);
  for (;;) {
    auto value = ipc::get_config(item);
    if (!value) return true;  // a host server that stopped answering is no news about the port
    if (*value) {
      if (auto state = ipc::parse_direct_server_state(**value); state && state->port == port) {
        if (state->error.empty()) return true;
        std::fprintf(stderr, "%s\n", ipc::direct_server_failure_text(*state).c_str());
        std::fflush(stderr);
        return false;
      }
    }
    if (clock->now() >= deadline) return true;
    clock->sleep_for(std::chrono::milliseconds(100));
  }
}

// After a change that can take effect only while the host serves peers: a
// service stopped by "stop-service" says so, as a refusal would (the value
// stays stored, for when the service runs again).
bool stopped_service_outcome(const cfg::OptionSpec* spec, const std::string& value) {
  // A switch turned off, or an option removed, is in effect already.
  if (!spec || !spec->needs_service || value.empty()) return true;
  if (spec->kind == cfg::OptionKind::YesNo && value != "Y") return true;
  const auto options = ipc::get_options();
  const auto it = options.find("stop-service");
  if (it == options.end() || it->second != "Y") return true;
  say_refusal("The option " + cfg::shown_option_text(spec->key) +
              " is stored, but it takes effect only while the service runs, and the service is stopped (the option "
              "\"stop-service\" is \"Y\"): no peer reaches this host until it is started again, with "
              "\"norvalis --option stop-service N\".");
  return false;
}

bool cmd_option(const std::vector<std::string>& args) {
  if (is_settings_disabled()) return refuse("Settings are disabled!");
  if (args.size() != 2 && args.size() != 3) return refuse(kOptionUsage);
  if (!priv()) return false;
  const std::string& key = args[1];
  const cfg::OptionSpec* spec = cfg::find_option_spec(key);
  // The user's host server owns the options; without one the helpers fall
  // back to this process's store.
  if (args.size() == 2) {
    const auto options = ipc::get_options();
    auto it = options.find(key);
    // A key the program does not read is said to be none, unless it is
    // stored all the same (written by an earlier version, say).
    if (it == options.end() && !spec) return refuse(unknown_option_text(key));
    print_line(it == options.end() ? std::string() : it->second);
    return true;
  }
  const std::string& value = args[2];
  if (!spec) {
    // Such a stored key may still be removed.
    const auto options = ipc::get_options();
    if (!value.empty() || !options.contains(key)) return refuse(unknown_option_text(key) + " Nothing was changed.");
  } else if (auto why = cfg::option_value_refusal(*spec, value)) {
    return refuse(*why);
  }
  const bool drm_before = allow_drm_capture();
  // A change that did not take is said, never passed over as done.
  auto st = ipc::set_option(key, value);
  if (!st) say_refusal(failure_text(st));
  sync_allow_drm_capture_to_service(drm_before);
  return st && stopped_service_outcome(spec, value) && direct_access_outcome(key);
}

bool cmd_password(const std::vector<std::string>& args) {
  if (is_settings_disabled()) return refuse("Settings are disabled!");
  if (cfg::is_disable_change_permanent_password()) return refuse("Changing permanent password is disabled!");
  if (args.size() != 2) return refuse(kPasswordUsage);
  if (!priv()) return false;
  auto password = secret_argument(args[1], "Password: ");
  if (!password) return false;
  auto stored = ipc::set_permanent_password(*password);
  if (!stored) return refuse(failure_text(stored));
  if (!*stored) return refuse("Changing permanent password was rejected by daemon");
  print_line("Done!");
  return true;
}

bool cmd_set_unlock_pin(const std::vector<std::string>& args) {
  if (cfg::is_disable_unlock_pin()) return refuse("Unlock PIN is disabled!");
  if (args.size() != 2) return refuse(kUnlockPinUsage);
  if (!priv()) return false;
  auto pin = secret_argument(args[1], "Unlock PIN: ");
  if (!pin) return false;
  if (auto st = ipc::set_unlock_pin(*pin, false); !st) return refuse(failure_text(st));
  print_line("Done!");
  return true;
}

// Finds the value of "--token"; prints the refusal when there is none.
std::optional<std::string> token_argument(const std::vector<std::string>& args) {
  auto token = get_arg_value(args, "--token", args.size() - 1);
  if (!token) say_refusal("--token is required!");
  return token;
}

bool cmd_deploy(const std::vector<std::string>& args) {
  if (cfg::is_disable_register_device()) return refuse("Cannot deploy an unregistrable device!");
  if (server::is_outgoing_only()) return refuse("Cannot deploy Outgoing-only clients.");
  if (!priv()) return false;
  auto token = token_argument(args);
  if (!token) return false;
  auto requested_id = get_arg_value(args, "--id", args.size() - 1);
  if (requested_id && requested_id->empty()) requested_id.reset();
  using K = ui_interface::DeployOutcome;
  const ui_interface::DeployResult r = ui_interface::deploy_device(*token, requested_id);
  switch (r.kind) {
    case K::DeviceDeployed:
      print_line("Device deployed.");
      return true;
    case K::NotEnabled:
      say_refusal("Server does not require deployment.");
      end_process(3);
    case K::InvalidInput:
      say_refusal("Invalid input.");
      end_process(5);
    case K::IdTaken:
      say_refusal("Id `" + r.text + "` is already used by another machine on the server.");
      end_process(6);
    case K::DeployFailed:
      break;
  }
  say_refusal(r.text);
  end_process(EXIT_COMMAND_FAILED);
}

bool cmd_assign(const std::vector<std::string>& args) {
  if (cfg::is_disable_register_device()) return refuse("Cannot assign an unregistrable device!");
  if (!priv()) return false;
  auto token = token_argument(args);
  if (!token) return false;
  const size_t last = args.size() - 1;
  bool any = false;
  for (const char* name : {"--user_name", "--strategy_name", "--address_book_name", "--device_group_name", "--note",
                           "--device_username", "--device_name"}) {
    any = any || get_arg_value(args, name, last).has_value();
  }
  if (!any) {
    std::fputs(
        "At least one of the following options is required:\n  --user_name\n  --strategy_name\n"
        "  --address_book_name\n  --device_group_name\n  --note\n  --device_username\n  --device_name\n",
        stderr);
    std::fflush(stderr);
    return false;
  }
  // The ID the user's host server uses, as for "--deploy".
  const auto uid = vexo_common::password_security::get_machine_uid();
  const std::string body = assign_body(args, ipc::get_id(), vexo_common::password_security::base64_encode(uid));
  const std::string url =
      common::get_api_server(ui_interface::get_option("api-server"),
                             ui_interface::get_option("custom-rendezvous-server")) +
      "/api/devices/cli";
  // The token stays out of the log: only the size of what goes is noted.
  NV_DEBUG(LOG_TARGET, "assign request of {} bytes to {}", body.size(), common::redact_url(url));
  auto answer = common::post_request_with_status_sync(url, body, "Authorization: Bearer " + *token);
  if (!answer) return refuse("Request failed: " + answer.error());
  if (!assign_accepted(answer->status, answer->body)) {
    return refuse(answer->body.empty() ? "The API server answered with HTTP status " + std::to_string(answer->status)
                                       : answer->body);
  }
  print_line(answer->body.empty() ? "Done!" : answer->body);
  return true;
}

// ---- configuration import -------------------------------------------------------

using FileTime = std::pair<int64_t, int64_t>;  // seconds, nanoseconds since the epoch

FileTime modified_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The later of the running program's modification and creation times.
FileTime program_time() {
  auto exe = common::current_exe();
  if (!exe) return {0, 0};
  FileTime t = modified_time(*exe);
  struct statx stx {};
  if (statx(AT_FDCWD, exe->c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME)) {
    t = std::max(t, FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec});
  }
  return t;
}

// ---- the host server ----------------------------------------------------------------

// What a host server of this program needs from the rest of it, whether it
// runs as "--server" or inside the main window's process.
void install_host_server_parts() {
  // A peer's accepted switch-sides request connects back from a process
  // of its own; a failed start leaves this side as it was.
  server::connection::set_switch_sides_starter([](const std::string& peer_id, const std::string& uuid) {
    if (auto pid = common::run_me({"--connect", peer_id, "--switch_uuid", uuid}); !pid) {
      NV_DEBUG(LOG_TARGET, "Failed to start the switch-sides connection: {}", pid.error());
    }
  });
}

// The main window's link to the user's host server, on a thread of this
// process's: it takes the host server's configuration over the main channel,
// or runs a host server in this process when none answers (unless
// "--no-server", which keeps trying the link instead). A link still being
// tried ends when the process's statics go; one that became the host server
// lives as long as the process, which (a UI's) ends by quick_exit, skipping
// that join.
void start_host_server_link(bool no_server) {
  install_host_server_parts();
  static vexo_common::Thread link;
  try {
    link = vexo_common::Thread("server-link", [no_server](const vexo_common::StopToken& stop) {
      server::start_server(false, no_server, stop);
    });
  } catch (const std::system_error& e) {
    NV_ERROR(LOG_TARGET, "failed to spawn thread: {}", e.what());
    std::abort();
  }
}

// ---- dispatch ---------------------------------------------------------------------

constexpr std::string_view kStoppedServiceAtStart =
    "The service is stopped (the option \"stop-service\" is \"Y\"): this host server accepts no peer until it is "
    "started again, with \"norvalis --option stop-service N\".";

// The switches that may come first: the roles and commands below, and those
// the UI takes (the connection manager, the install window, "--remove"
// without its file). Any other switch is a mistake, said before a log
// folder is made after it.
constexpr std::string_view kFirstSwitches[] = {
    "--cm",       "--service",         "--install-service", "--uninstall-service",
    "--tray",     "--whiteboard",      "--server",          "--check-hwcodec-config",
    "-gtk-sudo",  "--terminal-helper", "--import-config",   "--remove",
    "--get-id",   "--set-id",          "--option",          "--password",
    "--deploy",   "--assign",          "--set-unlock-pin",  "--install",
};

bool unknown_switch(const std::string& first) {
  return first.starts_with("-") && std::find(std::begin(kFirstSwitches), std::end(kFirstSwitches), first) ==
                                       std::end(kFirstSwitches);
}

std::optional<std::vector<std::string>> dispatch(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  const size_t count = args.size();
  const auto handled = std::nullopt;
  const std::optional<std::vector<std::string>> start_ui = std::vector<std::string>{};

  if (cmd == "--cm") {
    // The connection manager lives by its link to the host server: the
    // status loop ends this process when that link breaks.
    ui_interface::IS_CM().store(true);
    ui_interface::check_connect_status();
    return start_ui;
  }
  if (cmd == "--service") {
    NV_INFO(LOG_TARGET, "start --service");
    server::service_supervisor::RootChannels channels;
    channels.start_uinput_servers = server::uinput::start_uinput_servers;
    channels.drm_producer = ipc::drm::drm_producer;
    server::service_supervisor::run_service_supervisor(std::move(channels));
    return handled;
  }
  if (cmd == "--install-service" || cmd == "--uninstall-service") {
    // A command that could not do its job says why where its user looks and
    // fails, so that a script sees it too. What the machine lacks is said
    // before anything is asked or changed.
    namespace si = server::service_install;
    NV_INFO(LOG_TARGET, "start {}", cmd);
    vexo_common::Status st = si::service_switch_possible();
    if (st && cmd == "--install-service") st = si::install_service();
    if (st && cmd == "--uninstall-service") {
      // Returns only when it did not succeed: on success the process ends.
      si::uninstall_service(false);
      st = vexo_common::Err(
          "The system service was not removed: the commands run as root (systemctl disable, then stop) failed; no "
          "setting was changed");
    }
    if (!st) {
      NV_ERROR(LOG_TARGET, "{}", st.error());
      say_refusal(st.error());
      end_process(EXIT_COMMAND_FAILED);
    }
    return handled;
  }
  if (cmd == "--tray") {
    if (common::check_process("--tray", true)) return handled;
    end_ui_role(tray::start_tray());
  }
  if (cmd == "--whiteboard") {
    end_ui_role(whiteboard::linux::run());
  }
  if (cmd == "--server") {
    NV_INFO(LOG_TARGET, "start --server with user {}", common::current_username());
    platform::linux::install_end_reporter("The host server");
    if (Config::get_option("stop-service") == "Y") {
      // Nothing else would tell why no peer gets through.
      NV_WARN(LOG_TARGET, "{}", kStoppedServiceAtStart);
      say_refusal(kStoppedServiceAtStart);
    }
    flush_all();
    install_host_server_parts();
    // A second host server of this user ends here, leaving the first one's
    // tray alone.
    auto channel = server::take_host_server_channel();
    // As the user's host server this role also replaces the user's tray: it
    // removes the autostart entry, ends this user's old "--tray" processes
    // (only this user's: another user's tray is not this server's to end)
    // and starts a new one before serving. The tray needs a desktop; where it
    // cannot show, it ends by itself.
    common::remove_autostart_entry();
    common::end_own_role_processes("--tray");
    if (auto child = common::run_me({"--tray"}); !child) {
      NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", child.error(), LOG_TARGET, __FILE__, __LINE__);
    } else {
      server::ChildProcess started;  // reaped by the host server when it ends
      started.pid = *child;
      server::add_child_process(std::move(started));
    }
    server::serve_host_server(std::move(channel));
  }
  if (cmd == "--check-hwcodec-config") {
    // The probe process: its answer goes to whichever process serves the
    // main IPC channel.
    ipc::report_hwcodec_config(scrap::hwcodec::probe_hwcodec_availability());
    return handled;
  }
  if (cmd == "-gtk-sudo") {
    // Runs the command lines as root and ends the process
    if (count >= 3)
      platform::gtk_sudo::run(args, [](std::string_view key) { return lang::translate_with_system_locale(key); }, flush_all);
    return handled;
  }
  if (cmd == "--terminal-helper") return handled;
  if (cmd == "--import-config") {
    if (count != 2) {
      say_refusal(kImportConfigUsage);
      end_process(EXIT_COMMAND_FAILED);
    }
    fs::path path = args[1];
    if (!starts_with(args[1], "/")) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) {
        say_refusal("Cannot determine the current directory: " + ec.message());
        end_process(EXIT_COMMAND_FAILED);
      }
      path = cwd / args[1];
    }
    if (auto st = import_config(path.string()); !st) {
      say_refusal(st.error());
      end_process(EXIT_COMMAND_FAILED);
    }
    return handled;
  }
  if (cmd == "--remove") {
    if (count != 2) return start_ui;
    vexo_common::system_clock()->sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    fs::remove(args[1], ec);
    return handled;
  }
  if (cmd == "--get-id") {
    const std::string id = ipc::get_id();
    if (id.empty()) {
      // An ID is made from a network interface's hardware address; a machine
      // with none (a container without a network device) has no ID to print.
      // Standard output stays empty for the scripts that read the ID from it.
      NV_WARN(LOG_TARGET, "{}", kNoDeviceId);
      say_damaged_settings();
      std::fprintf(stderr, "%s\n", kNoDeviceId);
      end_process(EXIT_COMMAND_FAILED);
    }
    say_damaged_settings();
    print_line(id);
    return handled;
  }
  using Command = bool (*)(const std::vector<std::string>&);
  static const std::pair<std::string_view, Command> commands[] = {
      {"--set-id", cmd_set_id},     {"--option", cmd_option}, {"--password", cmd_password},
      {"--set-unlock-pin", cmd_set_unlock_pin}, {"--deploy", cmd_deploy},  {"--assign", cmd_assign},
  };
  for (const auto& [name, run] : commands) {
    if (cmd == name) {
      const bool done = run(args);
      say_damaged_settings();
      if (!done) end_process(EXIT_COMMAND_FAILED);
      return handled;
    }
  }
  return start_ui;
}

}  // namespace

// ---- exposed steps ------------------------------------------------------------------

PreScan prescan(const std::vector<std::string>& argv) {
  PreScan out;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (is_client_launch_switch(a)) {
      out.client_launch = true;
    } else if (a == "--no-server") {
      out.no_server = true;
      continue;
    } else if (a == "--elevate" || a == "--run-as-system" || a == "--quick_support") {
      continue;
    }
    out.args.push_back(a);
  }
  return out;
}

namespace {

// A query value as the link carries it: the receiving window decodes the
// link once, so a "+", "&", "?" or "%" of a key or a password must come out
// as it went in.
std::string link_query_value(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

}  // namespace

std::optional<std::string> build_launch_link(const std::vector<std::string>& argv) {
  std::optional<std::string> command, peer;
  std::vector<std::string> query;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (is_client_launch_switch(a)) {
      command = a.substr(2);
      if (i + 1 < argv.size()) {
        peer = argv[++i];
      } else {
        peer.reset();
      }
    } else if ((a == "--password" || a == "--switch_uuid") && i + 1 < argv.size()) {
      query.push_back(a.substr(2) + "=" + link_query_value(argv[++i]));
    } else if (a == "--relay") {
      query.push_back("relay=true");
    } else if (a == "--request-approval") {
      query.push_back("request-approval=true");
    }
  }
  if (!command || !peer) return std::nullopt;
  const std::string suffix = "." + common::to_lower_utf8(common::get_app_name());
  std::string id = *peer;
  // A peer on another server ("ID@server?key=KEY") brings a query of its
  // own: its parameters join the link's, ahead of the switches' ones, rather
  // than a second "?" that would make the password part of the key.
  std::vector<std::string> peer_query;
  if (const auto q = id.find('?'); q != std::string::npos) {
    const std::string_view rest = std::string_view(id).substr(q + 1);
    for (std::size_t start = 0; start <= rest.size();) {
      std::size_t amp = rest.find('&', start);
      if (amp == std::string_view::npos) amp = rest.size();
      const std::string_view part = rest.substr(start, amp - start);
      if (const auto eq = part.find('='); !part.empty()) {
        peer_query.push_back(eq == std::string_view::npos
                                 ? link_query_value(part)
                                 : link_query_value(part.substr(0, eq)) + "=" + link_query_value(part.substr(eq + 1)));
      }
      start = amp + 1;
    }
    id.resize(q);
  }
  query.insert(query.begin(), peer_query.begin(), peer_query.end());
  if (id.size() >= suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
    id = replace_all(id, suffix, "");
  }
  std::string link = common::get_uri_prefix() + *command + "/" + id;
  for (size_t i = 0; i < query.size(); ++i) link += (i == 0 ? "?" : "&") + query[i];
  return link;
}

std::string log_name(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() >= 30 && starts_with(a, "--portable-service-shmem-name=")) return "portable-service";
  }
  if (!args.empty() && args[0].size() >= 2 && starts_with(args[0], "--")) {
    std::string name = replace_all(args[0], "--", "");
    // The name becomes a folder under the log folder: an argument such as
    // "--x/../../elsewhere" must not place the log anywhere else.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
      return {};
    }
    return name;
  }
  return {};
}

std::optional<std::string> get_arg_value(const std::vector<std::string>& args, std::string_view name,
                                         size_t last) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i < last) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_root_user() { return common::current_username() == "root"; }

bool is_settings_disabled() {
  return hard_option_set("disable-settings") &&
         common::get_buildin_option("allow-command-line-settings-when-settings-disabled") != "Y";
}

bool is_valid_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 16) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

std::string assign_body(const std::vector<std::string>& args, const std::string& device_id,
                        const std::string& machine_uid_b64) {
  const size_t last = args.empty() ? 0 : args.size() - 1;
  nlohmann::json body = nlohmann::json::object();  // keys come out sorted
  body["id"] = device_id;
  body["uuid"] = machine_uid_b64;
  // Each option's key in the body is its name without the leading "--".
  auto take = [&](std::string_view option) {
    if (auto v = get_arg_value(args, std::string(option), last)) body[std::string(option.substr(2))] = *v;
  };
  for (std::string_view option : {"--user_name", "--strategy_name", "--address_book_name", "--device_group_name",
                                  "--note", "--device_username", "--device_name"})
    take(option);
  // The details of an address book entry mean nothing without the book.
  if (body.contains("address_book_name")) {
    for (std::string_view option :
         {"--address_book_tag", "--address_book_alias", "--address_book_password", "--address_book_note"})
      take(option);
  }
  return body.dump();
}

bool assign_accepted(std::uint16_t status, const std::string& body) {
  if (status < 200 || status >= 300) return false;
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return true;
  const auto it = parsed.find("error");
  return it == parsed.end() || !it->is_string() || it->get<std::string>().empty();
}

vexo_common::Status import_config(const std::string& path) {
  const std::string path2 = replace_all(path, ".toml", "2.toml");
  NV_INFO(LOG_TARGET, "import config from {} and {}", path, path2);
  using vexo_common::Err;
  const std::string nothing = "Nothing was imported: '" + path + "' ";

  // Read as it is, not through the store's loader: a source that cannot be
  // read is said, and it is no file of this store's to keep aside.
  const auto source = cfg::read_record<Config>(path, Config::from_toml);
  if (source.error) {
    NV_ERROR(LOG_TARGET, "Failed to load config '{}': {}", path, source.error->text());
    return Err(nothing + "cannot be read as a configuration file (" + source.error->text() + ").");
  }
  if (!source.record) {
    NV_INFO(LOG_TARGET, "Empty source config, skipped");
    return Err(nothing + "does not exist.");
  }
  const Config& config = *source.record;
  if ((config.id.empty() && config.enc_id.empty()) || config.key_pair.secret_key.empty()) {
    NV_INFO(LOG_TARGET, "Empty source config, skipped");
    return Err(nothing + "holds no device ID and key pair.");
  }
  // A pair that cannot sign would close every connection of the device.
  if (!config.key_pair.consistent()) {
    NV_WARN(LOG_TARGET, "The key pair in '{}' does not match itself; nothing imported", path);
    return Err(nothing + "holds a key pair that does not match itself.");
  }
  const fs::path target = Config::file_with_suffix("");
  const FileTime source_time = modified_time(path);
  if (source_time > modified_time(target) && source_time < program_time()) {
    if (auto failed = cfg::store_path(target, config)) {
      return Err("The configuration could not be written to '" + target.string() + "': " + failed->text() + ".");
    }
    NV_INFO(LOG_TARGET, "config written");
  }

  // A companion that exists but cannot be read or parsed is left alone: its
  // defaults must not replace the current second file.
  const fs::path target2 = Config::file_with_suffix("2");
  const auto source2 = Config2::read_file(path2);
  if (source2.error) {
    NV_ERROR(LOG_TARGET, "Failed to load config '{}': {}; config2 not imported", path2, source2.error->text());
    return Err("The options were not imported: '" + path2 + "' cannot be read as a configuration file (" +
               source2.error->text() + "); '" + target2.string() + "' is as it was.");
  }
  if (source2.record && modified_time(path2) > modified_time(target2)) {
    if (auto failed = cfg::store_path(target2, *source2.record)) {
      return Err("The options could not be written to '" + target2.string() + "': " + failed->text() + ".");
    }
    NV_INFO(LOG_TARGET, "config2 written");
  }
  return vexo_common::Ok();
}

namespace {

// What the client side of this process asks of the rest of the program. A
// lookup by ID that had to leave its listed rendezvous server asks the user's
// host server to test the servers again (this process tests them itself when
// no host server answers). The client's global events (peers online) go to
// the windows' event streams.
class ClientServices final : public client::LoginServices {
 public:
  bool push_global_event(const std::string& app_type, const std::string& json) override {
    return event_hub::push_global_event(app_type, json).value_or(false);
  }
  void test_rendezvous_server() override { ipc::start_rendezvous_test_thread(&common::test_rendezvous_server); }
};

}  // namespace

std::optional<std::vector<std::string>> core_main() {
  if (sodium_init() < 0) NV_ERROR(common::LOG_TARGET, "Failed to initialize libsodium");
  // The host server's cycles run the rendezvous mediators of this build.
  rendezvous_mediator::install();

  // The probe child answers before anything else of the start-up runs.
  platform::linux::wayland_probe::maybe_run_wayland_probe_role();
  platform::linux::wayland_probe::install_display_hooks();
  // Capture lists the portal's streams on a Wayland host and tells the peer
  // what a failure there means.
  scrap::set_display_server_hook([] { return server::IS_X11() ? std::string("x11") : std::string("wayland"); });
  scrap::set_capture_error_hook([](const vexo_common::Err& error) {
    return server::IS_X11() ? vexo_common::Err(error.text) : server::wayland::map_capture_error(error);
  });
  scrap::wayland::set_display_table_host(server::wayland::display_table_host());
  const std::vector<std::string> argv = common::process_args();

  PreScan scan = prescan(argv);
  std::vector<std::string>& args = scan.args;

  if (args.empty() && common::check_process("--server", false) && !common::check_process("--tray", true)) {
    common::remove_autostart_entry();
    if (auto child = common::run_me({"--tray"}); !child) {
      NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", child.error(), LOG_TARGET, __FILE__, __LINE__);
    }
  }

  install_crash_handler();

  if (Config::get_option("allow-always-software-render") == "Y") {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  } else {
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
  }

  if (scan.client_launch) {
    auto link = build_launch_link(argv);
    if (!link) {
      // A launch without a peer sends and starts nothing; its user is told
      // what it lacks, and a script sees that nothing happened.
      std::fputs(kNoPeerToLaunch, stderr);
      end_process(EXIT_COMMAND_FAILED);
    }
    return invoke_new_connection(*link);
  }

  for (const auto& a : args) {
    if (a == "--noinstall") {
      args.clear();
      break;
    }
  }
  if (hard_option_set("disable-installation")) std::erase(args, std::string("--install"));

  if (!args.empty() && args[0] == "--build-date") {
    print_line(kBuildDate);
    return std::nullopt;
  }
  if (!args.empty() && args[0] == "--version") {
    print_line(VERSION);
    return std::nullopt;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(usage_text().c_str(), stdout);
    return std::nullopt;
  }

  if (!args.empty() && unknown_switch(args[0])) {
    say_refusal("Unknown option " + cfg::shown_option_text(args[0]) +
                "; \"norvalis --help\" lists the roles and commands.");
    end_process(EXIT_COMMAND_FAILED);
  }

  process_logger() = vexo_common::init_log(false, log_name(args));
  ipc::set_translator(lang::translate_with_system_locale);
  // The process's client core: its sessions (the UI's, through the bridge)
  // all belong to this one context, which lives as long as the process.
  ui_bridge::start_client_core(client::make_client_context(std::make_shared<ClientServices>()));
  // A proxy or WebSocket change this process makes measures the NAT again.
  common::install_network_tests();

  std::optional<std::vector<std::string>> result;
  if (args.empty()) {
    // A second start of the main window (the desktop's launcher, say)
    // brings the running one to the front, as the program's bare link does,
    // rather than opening a main window of its own.
    result = invoke_new_connection(common::get_uri_prefix());
    if (result) start_host_server_link(scan.no_server);
  } else if (starts_with(args[0], common::get_uri_prefix())) {
    result = invoke_new_connection(args[0]);
  } else {
    // Root's settings commands of an installed build address the active
    // desktop user's host server rather than one of root's own.
    static constexpr std::string_view root_commands[] = {"--get-id", "--set-id",   "--option",        "--assign",
                                                         "--deploy", "--password", "--set-unlock-pin"};
    const bool as_root = common::is_installed() && is_root_user() &&
                         std::find(std::begin(root_commands), std::end(root_commands), args[0]) !=
                             std::end(root_commands);
    ipc::AllowRootMainIpcScope scope(as_root || ipc::ALLOW_ROOT_MAIN_IPC);
    result = dispatch(args);
  }
  flush_all();
  return result;
}

}  // namespace core_main
