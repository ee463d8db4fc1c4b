// The settings commands of the runner ("--set-id", "--option", "--password",
// "--set-unlock-pin", "--deploy", "--assign") and their helpers: secrets read
// from standard input, the refusals, and the checks of an ID and of the API
// server's answer.

#include "core_main.h"
#include "core_main_shared.h"

#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/blocking_request.h"
#include "common/process.h"
#include "common/server_address.h"
#include "ipc/client_requests.h"
#include "rendezvous_mediator/change_id.h"
#include "server/backends/host_facts.h"
#include "server/startup/direct_server.h"
#include "server/startup/service_supervisor.h"
#include "ui_interface/options.h"
#include "ui_interface/utilities.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/config/option_table.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace core_main {

namespace cfg = vexo_common::config;
using cfg::Config;

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

// Finds the value of "--token"; prints the refusal when there is none.
std::optional<std::string> token_argument(const std::vector<std::string>& args) {
  auto token = get_arg_value(args, "--token", args.size() - 1);
  if (!token) say_refusal("--token is required!");
  return token;
}
}  // namespace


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

}  // namespace core_main
