#include "server/startup/service_install.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/linux.h"
#include "platform/linux/desktop.h"
#include "server/startup/mediator_cycles.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::service_install {

namespace cfg = vexo_common::config;
namespace pl = platform::linux;
using vexo_common::Err;
using vexo_common::Status;

namespace {

std::string lower_app() { return pl::to_lower_utf8(cfg::app_name()); }

}  // namespace

bool has_systemctl() {
  auto r = pl::run_program("which", {"systemctl"});
  return r && r->success();
}

bool systemd_running() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

Status service_switch_possible() {
  if (!has_systemctl()) return Err(std::string(kNoSystemctl));
  // systemctl is installed with systemd's package also where systemd does
  // not run (a container, a chroot, another init): it then fails whatever
  // it is asked, after the password was asked for.
  if (!systemd_running()) return Err(std::string(kNoSystemd));
  return vexo_common::Ok();
}

std::string copy_fragment(const std::string& home) {
  if (home.empty() || home == "/root") return {};
  const std::string app = cfg::app_name();
  const std::string dir = ".config/" + pl::to_lower_utf8(app);
  const std::string a = pl::shell_quote(home + "/" + dir + "/" + app + ".toml");
  const std::string b = pl::shell_quote(home + "/" + dir + "/" + app + "2.toml");
  const std::string r = pl::shell_quote("/root/" + dir + "/");
  // Root's folder may not exist yet (a machine where root never ran the
  // program): without it the copies would fail silently and the service
  // would start without the user's ID and key.
  return "mkdir -p -m 0700 " + r + "; cp -f " + a + " " + r + "; cp -f " + b + " " + r + ";";
}

std::string prepare_service_switch(bool stop) {
  const std::string home = pl::current_user_home().value_or("");
  cfg::Config::set_option("stop-service", stop ? "Y" : "");
  const cfg::Config c = cfg::Config::get();
  if ((c.id.empty() && c.enc_id.empty()) || c.key_pair.secret_key.empty()) return {};
  return copy_fragment(home);
}

std::string elevation_mode(const std::vector<std::string>& own_args) {
  const std::string first = own_args.size() > 1 ? own_args[1] : std::string();
  if (first.size() >= 2 && first.starts_with("--") && first != "--no-server" && first != "--tray" &&
      first != "--install")
    return "cmd";
  return "gui";
}

Status run_elevated(const std::vector<std::string>& command_lines) {
  std::vector<std::string> args{"-gtk-sudo", elevation_mode(pl::process_args())};
  args.insert(args.end(), command_lines.begin(), command_lines.end());
  auto exe = pl::current_exe();
  if (!exe) return exe.err();
  auto child = pl::spawn_program(exe->string(), args);
  if (!child) return child.err();
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) return Err(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(status)) return Err("child was killed by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Err("child exited with status: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status));
  return vexo_common::Ok();
}

void relaunch_self() {
  auto exe = pl::current_exe();
  if (!exe) {
    NV_ERROR(LOG_TARGET, "Failed to get current exe: {}", exe.error());
    return;
  }
  (void)pl::spawn_program(cfg::SH_PATH(), {"-c", "sleep 2; exec " + pl::shell_quote(pl::lossy_utf8(exe->string()))});
}

bool uninstall_service(bool show_new_window) {
  if (!service_switch_possible()) return false;
  NV_INFO(LOG_TARGET, "Uninstalling service...");
  const std::string before = cfg::Config::get_option("stop-service");
  const std::string cp = prepare_service_switch(true);
  const std::string lower = lower_app();
  if (run_elevated({cp + " systemctl disable " + lower + "; systemctl stop " + lower + ";"})) {
    if (show_new_window) relaunch_self();
    std::exit(0);
  }
  cfg::Config::set_option("stop-service", before);
  return true;
}

Status install_service() {
  if (auto possible = service_switch_possible(); !possible) return possible;
  INSTALLING_SERVICE().set(true);
  NV_INFO(LOG_TARGET, "Installing service...");
  const std::string before = cfg::Config::get_option("stop-service");
  const std::string cp = prepare_service_switch(false);
  const std::string lower = lower_app();
  const std::string commands = "systemctl enable " + lower + "; systemctl start " + lower + ";";
  Status st = run_elevated({cp + " " + commands});
  if (!st) {
    cfg::Config::set_option("stop-service", before);
    st = Err("The system service was not installed: the commands run as root (" + commands + ") failed (" +
             st.error() + "); no setting was changed");
  }
  INSTALLING_SERVICE().set(false);
  return st;
}

}  // namespace server::service_install
