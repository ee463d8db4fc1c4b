#include "real_host.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "machine_apart.h"
#include "private_run.h"
#include "vexo_common/config.h"
#include "vexo_common/config_toml.h"

namespace fs = std::filesystem;
using vexo_common::Err;
using vexo_common::Status;

namespace e2etest {
namespace {

// How a settings command ended, for a failure's text: its output alone
// does not tell a command killed at its limit from one that printed nothing.
std::string outcome(const testsupport::ProcessResult& r) {
  if (r.timed_out) return "(killed at its time limit, still running) ";
  if (r.signal != 0) return "(ended by signal " + std::to_string(r.signal) + ") ";
  return "(exit " + std::to_string(r.exit_code) + ") ";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> with_av1_verdict(std::vector<std::pair<std::string, std::string>> options) {
  const bool set = std::any_of(options.begin(), options.end(), [](const auto& o) { return o.first == "av1-test"; });
  if (!set) options.emplace_back("av1-test", "N");
  return options;
}

RealHost::RealHost(const std::string& screen) : xvfb_({screen}) {
  // The program and its core under /usr/local make an installed build. The
  // folder carries this process's id, so that a later test removes what a
  // test killed on its timeout left behind.
  // In this program's own view of /usr/local only (machine_apart.h), which
  // the copy leaves with it however the test ends.
  if (!testsupport::machine_apart_failure().empty()) return;
  std::string templ = "/usr/local/lib/" + std::string(kInstallPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (!mkdtemp(templ.data())) return;
  installed_ = templ;
  testsupport::place_program(installed_);
}

RealHost::~RealHost() {
  if (host_) {
    host_->signal(SIGINT);
    host_->wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  if (!installed_.empty()) fs::remove_all(installed_, ec);
}

testsupport::ProcessOptions RealHost::options() const {
  testsupport::ProcessOptions o;
  o.env["HOME"] = home_.path().string();
  o.env["DISPLAY"] = xvfb_.display();
  for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                            "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"})
    o.env[unset] = std::nullopt;
  for (const auto& [k, v] : extra_env_) o.env[k] = v;
  o.cwd = cwd_ ? *cwd_ : home_.path();
  return o;
}

std::vector<std::string> RealHost::server_command() const {
  std::vector<std::string> argv{(installed_ / "norvalis").string()};
  if (!main_window_) argv.emplace_back("--server");
  return argv;
}

testsupport::ProcessResult RealHost::cli(std::vector<std::string> args, const std::string& input) const {
  args.insert(args.begin(), (installed_ / "norvalis").string());
  auto o = options();
  o.stdin_data = input;
  // Past the command's own bounded waits (a connection to the host server's
  // channel, then its answer to a change: 10 s each), so that a command
  // held up that long says so itself rather than being killed silent.
  o.timeout = std::chrono::seconds(40);
  return testsupport::run_process(args, o);
}

testsupport::ProcessResult RealHost::stop(int sig) {
  if (!host_) return {};
  host_->signal(sig);
  return host_->wait(std::chrono::seconds(10));
}

vexo_common::Status RealHost::restart() {
  if (port_ == 0) return Err("never started");
  host_ = std::make_unique<testsupport::Child>(server_command(), options());
  if (!testsupport::wait_until([&] { return testsupport::tcp_port_open(port_) || !host_->running(); },
                               std::chrono::seconds(30), std::chrono::milliseconds(100)) ||
      !host_->running())
    return Err("no direct-access listener on " + std::to_string(port_) + " after the restart\n" + logs());
  return vexo_common::Ok();
}

std::string RealHost::logs() const {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".local/share/logs", ec))
    if (e.is_regular_file()) all += testsupport::read_file(e.path());
  return all;
}

std::optional<std::vector<std::uint8_t>> RealHost::signing_public_key() const {
  // The main configuration file is the one that holds `key_pair`, written as
  // two arrays of byte values (secret key, public key).
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home_.path(), ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".toml") continue;
    auto t = vexo_common::config::toml_io::parse(testsupport::read_file(e.path()));
    if (!t) continue;
    const auto* pair = t->get_as<toml::array>("key_pair");
    if (!pair || pair->size() != 2 || !(*pair)[1].is_array()) continue;
    std::vector<std::uint8_t> pk;
    for (const auto& b : *(*pair)[1].as_array()) {
      const auto* i = b.as_integer();
      if (!i || i->get() < 0 || i->get() > 255) return std::nullopt;
      pk.push_back(static_cast<std::uint8_t>(i->get()));
    }
    // A file written before the host made its pair holds two empty arrays.
    if (pk.empty()) return std::nullopt;
    return pk;
  }
  return std::nullopt;
}

Status RealHost::start(const std::string& password, const OptionList& extra) {
  if (geteuid() != 0) return Err("the settings commands need root");
  // Never beside the machine's own host server or another test's.
  if (const std::string& why = testsupport::private_run_failure(); !why.empty()) return Err(why);
  if (!xvfb_.ok()) return Err("Xvfb did not start");
  if (installed_.empty() || !fs::exists(installed_ / "lib/libnorvalis.so")) return Err("no installed copy");
  // The direct-access listener's port when "direct-access-port" is unset.
  constexpr std::uint16_t kDefaultPort = 21118;
  port_ = default_port_ ? kDefaultPort : testsupport::free_tcp_port();
  // The speed verdict is read at the host's start: it is in the settings file before.
  for (const auto& [key, value] : with_av1_verdict(extra)) {
    if (key != "av1-test") continue;
    const fs::path config = home_.path() / ".config/norvalis";
    fs::create_directories(config);
    namespace toml_io = vexo_common::config::toml_io;
    testsupport::write_file(config / "NorValis2.toml",
                            "[options]\n" + toml_io::key_text(key) + " = " + toml_io::string_text(value) + "\n");
  }
  host_ = std::make_unique<testsupport::Child>(server_command(), options());
  // The settings go through the running host server; the password is retried
  // while the command finds no server behind the channel (none listens yet,
  // or a socket file left by an earlier server is there before the new one
  // listens). Any other failure is the answer.
  testsupport::ProcessResult set;
  const auto no_server_yet = [](const testsupport::ProcessResult& r) {
    return r.exit_code != 0 && !r.timed_out && r.err.find("No host server is running") != std::string::npos;
  };
  const bool done = testsupport::wait_until(
      [&] {
        if (!host_->running()) return true;
        set = cli({"--password", "-"}, password + "\n");
        return set.out == "Done!\n" || !no_server_yet(set);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  if (!host_->running()) return Err("the host server ended: " + host_->wait().err + logs());
  if (!done || set.out != "Done!\n")
    return Err("--password: " + outcome(set) + set.out + set.err + "\nthe host server's log:\n" + logs());
  OptionList settings = extra;
  // The port first: turning direct access on waits for the listener on the
  // port set then, and fails when that port is taken.
  if (!default_port_) settings.emplace_back("direct-access-port", std::to_string(port_));
  settings.emplace_back("direct-server", "Y");
  for (const auto& [key, value] : settings) {
    auto r = cli({"--option", key, value});
    if (r.exit_code != 0 || !r.out.empty()) return Err("--option " + key + ": " + outcome(r) + r.out + r.err);
  }
  if (!testsupport::wait_until([&] { return testsupport::tcp_port_open(port_) || !host_->running(); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(100)) ||
      !host_->running())
    return Err("no direct-access listener on " + std::to_string(port_) + "\n" + logs());
  return vexo_common::Ok();
}

}  // namespace e2etest
