/*
 * Runs the norvalis program as a child process, under a chosen uid or as root, against a private X
 * server and temporary homes. The start variants differ in arguments, identity and whether they
 * wait for a listener; they all go through launch, which picks and copies the program, writes its
 * configuration, hands the directories over, builds the environment and spawns the child. The
 * queries then read what launch left in host_ and port_, or look the user's processes up in /proc.
 * The directories belong to the object and not to one run, so a stop followed by a start meets the
 * state stored before.
 */
#include "user_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "private_run.h"
#include "vexo_common/config_toml.h"

namespace fs = std::filesystem;
namespace toml_io = vexo_common::config::toml_io;
using vexo_common::Err;
using vexo_common::Status;

namespace e2etest {
namespace {

// The root is changed on its own because the iterator yields only what lies below it. lchown
// changes a symbolic link itself, so a link in the tree does not pass its target to the user.
bool chown_tree(const fs::path& root, uid_t uid) {
  if (::chown(root.c_str(), uid, uid) != 0) return false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (::lchown(e.path().c_str(), uid, uid) != 0) return false;
  // Set when the root could not be opened, in which case the loop ran zero times; a failure while
  // advancing throws instead.
  return !ec;
}

}  // namespace

UserHost::UserHost(const std::string& screen, uid_t uid) : xvfb_({screen}), uid_(uid) {}

// Members are destroyed after this body, so the program is asked to end while its X server and
// directories still exist. A destructor cannot report the result.
UserHost::~UserHost() { (void)stop(); }

Status UserHost::stop() {
  if (host_) {
    host_->signal(SIGINT);
    host_->wait(std::chrono::seconds(10));
    // Read before the reset, which gives up the Child that can answer.
    const bool ended = !host_->running();
    host_.reset();
    if (!ended) return Err("the program did not end on SIGINT");
  }
  // The connection manager the host started goes with it.
  if (const pid_t cm = cm_pid(); cm > 0) ::kill(cm, SIGTERM);
  return vexo_common::Ok();
}

// Covers both homes, since a server run as root has root_home_ as HOME. A home without a log
// folder only sets ec and adds nothing.
std::string UserHost::logs() const {
  std::string all;
  std::error_code ec;
  for (const fs::path& home : {home_.path(), root_home_.path()})
    for (const auto& e : fs::recursive_directory_iterator(home / ".local/share/logs", ec))
      if (e.is_regular_file()) all += testsupport::read_file(e.path());
  return all;
}

std::vector<pid_t> UserHost::processes() const {
  // Only this test's: other test programs run hosts of the same user, each in
  // a mount namespace of its own.
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path own_ns = fs::read_symlink("/proc/self/ns/mnt", ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // /proc also lists names such as "self"; keeping digits only also lets stol below parse the
    // name.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process that ended since the listing fails the stat and is skipped.
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid_) continue;
    std::error_code ns_ec;
    // A failed read gives an empty path, which would equal own_ns if that had failed too, so the
    // error is tested as well.
    if (fs::read_symlink(e.path() / "ns/mnt", ns_ec) != own_ns || ns_ec) continue;
    out.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

// The explicit length 6 counts both NULs around the four characters; without it the pattern would
// end at its first NUL and the empty string would match any process. The leading NUL rules out a
// match on the program name.
pid_t UserHost::cm_pid() const {
  for (const pid_t pid : processes()) {
    const std::string cmd = testsupport::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // The arguments, each ended by a NUL.
    if (cmd.find(std::string("\0--cm\0", 6)) != std::string::npos) return pid;
  }
  return 0;
}

bool UserHost::running() const { return host_ && host_->running(); }

std::string UserHost::program_state() const {
  if (!host_) return "the program was not started\n";
  std::string state = host_->running() ? "the program runs (pid " + std::to_string(host_->pid()) + ")\n"
                                       : "the program has ended\n";
  std::string err = host_->stderr_so_far();
  constexpr std::size_t kTail = 4096;
  // With 5000 bytes, the first 904 are dropped and the marker stands in their place.
  if (err.size() > kTail) err = "[...]" + err.substr(err.size() - kTail);
  if (!err.empty()) state += "its stderr:\n" + err + (err.back() == '\n' ? "" : "\n");
  return state;
}

testsupport::ProcessResult UserHost::wait(std::chrono::milliseconds timeout) {
  if (!host_) return {};
  return host_->wait(timeout);
}

pid_t UserHost::pid() const { return host_ ? host_->pid() : 0; }

Status UserHost::start(const OptionList& options, const Environment& env) {
  return launch(options, {"--server"}, env);
}

Status UserHost::start_main_window(const OptionList& options, const Environment& env) {
  return launch(options, {}, env);
}

Status UserHost::start_as_root(const OptionList& options, const Environment& env) {
  return launch(options, {"--server"}, env, true, RunAs::Root);
}

Status UserHost::start_service(const OptionList& options, const Environment& env) {
  return launch(options, {"--service"}, env, true, RunAs::Root);
}

// Only the caller's options are empty: launch still writes the direct-access entries.
Status UserHost::start_program(const std::vector<std::string>& args, const Environment& env) {
  return launch({}, args, env, false);
}

Status UserHost::launch(const OptionList& options, const std::vector<std::string>& args, const Environment& env,
                        bool waitForListener, RunAs run_as) {
  if (geteuid() != 0) return Err("taking the host user's identity needs root");
  if (const std::string& why = testsupport::private_run_failure(); !why.empty()) return Err(why);
  if (!xvfb_.ok()) return Err("Xvfb did not start");
  std::vector<std::string> beside{"lib/libnorvalis.so"};
  for (const auto& lib : testsupport::runner_libraries()) beside.push_back(lib);
  fs::path program = testsupport::build_path("runner/norvalis");
  if (run_installed_) {
    // Made once and reused by later starts; a copy that failed is kept too and not tried again.
    if (!installed_) installed_ = std::make_unique<InstalledCopy>();
    if (!installed_->error().empty()) return Err(installed_->error());
    program = installed_->program();
  }
  if (!args.empty() && args[0] == "--service") {
    // The root service ends every host server started from its own path: a
    // copy of its own spares those of the tests beside it.
    service_copy_ = std::make_unique<testsupport::TempDir>("norvalis-service", "/tmp");
    std::error_code ec;
    // The user's server runs from this path as well, so others must be able to enter the folder.
    fs::permissions(service_copy_->path(), fs::perms(0755), ec);
    std::vector<std::string> files{"norvalis"};
    files.insert(files.end(), beside.begin(), beside.end());
    for (const std::string& file : files) {
      const fs::path to = service_copy_->path() / file;
      // For "lib/libnorvalis.so" this makes "lib"; for "norvalis" the parent is the copy's own
      // folder.
      fs::create_directories(to.parent_path(), ec);
      fs::permissions(to.parent_path(), fs::perms(0755), ec);
      if (!ec) fs::copy_file(program.parent_path() / file, to, ec);
      if (ec) return Err("cannot copy " + file + " for the service: " + ec.message());
    }
    program = service_copy_->path() / "norvalis";
  }
  program_ = std::make_unique<testsupport::ProgramForUser>(program, uid_, beside);
  if (!program_->ok()) return Err(program_->error());
  // Chosen anew at each start, so address() and port() must be asked again after a restart.
  port_ = testsupport::free_tcp_port();
  std::string toml = "[options]\n";
  OptionList all = options;
  all.emplace_back("direct-server", "Y");
  all.emplace_back("direct-access-port", std::to_string(port_));
  for (const auto& [key, value] : all) toml += toml_io::key_text(key) + " = " + toml_io::string_text(value) + "\n";
  // A root host server keeps its settings in root's home; the root service
  // hands them to the user's server, which keeps them in the user's.
  const bool root_server = run_as == RunAs::Root && !args.empty() && args[0] == "--server";
  const fs::path config = (root_server ? root_home_.path() : home_.path()) / ".config/norvalis";
  fs::create_directories(config);
  // Written as root, so the handover below has to come later for the user to own its
  // configuration.
  testsupport::write_file(config / "NorValis2.toml", toml);
  // Written in the clear, as an administrator may: the program stores it
  // hashed when it first reads it.
  if (!password_.empty())
    testsupport::write_file(config / "NorValis.toml", "password = " + toml_io::string_text(password_) + "\n");
  // The IPC directory as a login manager makes it: the user's, mode 0700.
  if (!chown_tree(home_.path(), uid_) || !chown_tree(runtime_.path(), uid_) ||
      ::chmod(runtime_.path().c_str(), 0700) != 0)
    return Err("the host user's directories could not be handed over");

  testsupport::ProcessOptions o;
  o.env["HOME"] = (run_as == RunAs::Root ? root_home_.path() : home_.path()).string();
  o.env["DISPLAY"] = xvfb_.display();
  // Root's channels are in root's folder; a user's in its runtime folder.
  if (run_as == RunAs::Root)
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
  else
    o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
  o.env["GDK_BACKEND"] = "x11";
  o.env["NO_AT_BRIDGE"] = "1";
  // Nothing here creates this socket, so the program finds no session bus.
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime_.path() / "no-bus").string();
  for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "LD_PRELOAD", "APPDIR", "WAYLAND_DISPLAY",
                            "XDG_SESSION_TYPE", "NORVALIS_FORCED_DISPLAY_SERVER", "GTK_THEME"})
    o.env[unset] = std::nullopt;
  // Applied last, so a caller can override any value above, or unset it with nullopt.
  for (const auto& [name, value] : env) o.env[name] = value;
  o.cwd = home_.path();
  const std::string id = std::to_string(uid_);
  // setpriv replaces itself with the program, so the child's pid is the program's own.
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                program_->path().string()};
  if (run_as == RunAs::Root) argv = {program_->path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  host_ = std::make_unique<testsupport::Child>(argv, o);
  // A single look right after the spawn; a later end shows through running() or wait().
  if (!waitForListener) return host_->running() ? vexo_common::Ok() : Err("the program ended at once\n" + logs());
  // The wait also stops when the program ends, so a crash is not waited out for 30 seconds;
  // running() is therefore asked once more. On failure host_ stays set, so program_state() can
  // still describe it.
  if (!testsupport::wait_until([&] { return testsupport::tcp_port_open(port_) || !host_->running(); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(100)) ||
      !host_->running())
    return Err("no direct-access listener on " + std::to_string(port_) + "\n" + host_->stderr_so_far() + logs());
  return vexo_common::Ok();
}

}  // namespace e2etest
