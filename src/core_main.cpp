#include "core_main.h"
#include "core_main_shared.h"

#include "platform/gtk_sudo/gtk_sudo.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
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
#include <system_error>
#include <thread>
#include <tuple>

#include "event_hub/global_events.h"
#include "bridge/ui_bridge_session.h"
#include "client/core/client_context.h"
#include "client/core/login.h"
#include "client/io_loop/session_runner.h"
#include "common/process.h"
#include "common/server_address.h"
#include "common/nat_test.h"
#include "ipc/channel.h"
#include "ipc/drm/server.h"
#include "ipc/client_requests.h"
#include "lang/lang.h"
#include "ui_interface/dbus.h"
#include "ui_interface/status.h"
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
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/clock.h"

namespace core_main {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using cfg::Config;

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

}  // namespace

// ---- shared with the commands and the configuration import -------------------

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

[[noreturn]] void end_process(int status) {
  flush_all();
  std::exit(status);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while (!from.empty() && (pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

namespace {

// What this process found damaged among the settings files, and what came
// of it, said on standard error as well as in the log: the user of a
// settings command looks there.
void say_damaged_settings() {
  for (const std::string& line : cfg::take_set_aside_lines()) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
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
