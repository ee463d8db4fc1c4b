#include "machine_apart.h"

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Present in the /usr/local of a program that is apart, and of those it
// starts: they share its view rather than overlay it again.
constexpr const char* kMarker = "/usr/local/.norvalis-test-machine-apart";

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as octal escapes.
std::string unescape_mount_point(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) {
          return c >= '0' && c <= '7';
        })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mounts strictly below `dir` that no other mount below it holds (those
// are carried with them): an overlay over `dir` would hide them.
std::vector<std::string> top_mounts_below(const std::string& dir) {
  std::vector<std::string> below;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 1);
    const std::string point = unescape_mount_point(std::string_view(line).substr(at + 1, end - at - 1));
    if (point.size() > dir.size() + 1 && point.starts_with(dir) && point[dir.size()] == '/') below.push_back(point);
  }
  std::sort(below.begin(), below.end());
  below.erase(std::unique(below.begin(), below.end()), below.end());
  std::vector<std::string> top;
  for (const auto& p : below)
    if (std::none_of(top.begin(), top.end(), [&](const std::string& t) { return p.starts_with(t + "/"); }))
      top.push_back(p);
  return top;
}

// `dir` becomes an overlay whose lower layer is what it held and whose upper
// layer is a folder in `scratch` (a tmpfs of this program's); the mounts that
// were below it are moved back on top.
std::string overlay(const std::string& dir, const std::string& scratch, int n) {
  const std::string base = scratch + "/" + std::to_string(n);
  const std::string upper = base + "/upper", work = base + "/work", keep = base + "/keep";
  for (const auto& d : {base, upper, work, keep})
    if (::mkdir(d.c_str(), 0755) != 0) return os_error("mkdir " + d);
  const auto subs = top_mounts_below(dir);
  for (size_t i = 0; i < subs.size(); ++i) {
    const std::string held = keep + "/" + std::to_string(i);
    struct stat st {};
    if (::stat(subs[i].c_str(), &st) != 0) continue;  // one this program cannot reach
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir ? ::mkdir(held.c_str(), 0755) != 0 : !std::ofstream(held)) return os_error("mkdir " + held);
    if (::mount(subs[i].c_str(), held.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return os_error("bind " + subs[i]);
  }
  const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) return os_error("overlay on " + dir);
  for (size_t i = 0; i < subs.size(); ++i) {
    const std::string held = keep + "/" + std::to_string(i);
    if (::access(held.c_str(), F_OK) != 0) continue;
    if (::mount(held.c_str(), subs[i].c_str(), nullptr, MS_MOVE, nullptr) != 0)
      return os_error("moving " + subs[i] + " back over the overlay");
  }
  return {};
}

// The machine's NorValis install, in this program's /usr/local only: every
// file and folder it installs is named after the program (the CMake install
// rules), in these folders.
void hide_installed_program() {
  std::vector<fs::path> folders;
  for (const char* f : {"bin", "sbin", "lib", "lib/systemd/system", "share", "share/applications", "share/metainfo",
                        "share/man/man1"})
    folders.emplace_back(fs::path("/usr/local") / f);
  std::error_code ec;
  for (const auto& size : fs::directory_iterator("/usr/local/share/icons/hicolor", ec))
    folders.push_back(size.path() / "apps");
  for (const auto& folder : folders) {
    std::vector<fs::path> gone;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::string name = e.path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.starts_with("norvalis") || name.starts_with("com.norvalis.")) gone.push_back(e.path());
    }
    for (const auto& g : gone) fs::remove_all(g, ec);
  }
}

// Runs before main: nothing here may rely on another file's static objects.
std::string set_apart() {
  // GStreamer keeps its plugin registry in the home, where the overlay (or a
  // test's own home) would throw it away with each program, and every
  // program that plays or captures would load each plugin again to rebuild
  // it. The build tree keeps one for all of them.
  ::setenv("GST_REGISTRY", NORVALIS_BINARY_DIR "/gstreamer-registry.bin", 0);
  if (::geteuid() != 0) return {};
  if (::access(kMarker, F_OK) == 0) return {};
  std::vector<std::string> dirs;
  for (const char* d : {"/usr/local", "/etc"}) dirs.emplace_back(d);
  // Root's home as the account database has it: HOME may already name a
  // test's own.
  if (const passwd* pw = ::getpwuid(0); pw && pw->pw_dir && pw->pw_dir[0] == '/') dirs.emplace_back(pw->pw_dir);
  std::error_code ec;
  for (auto& d : dirs) {
    const fs::path real = fs::canonical(d, ec);
    d = ec || real == "/" || !fs::is_directory(real, ec) ? std::string() : real.string();
  }
  std::erase(dirs, std::string());

  if (::unshare(CLONE_NEWNS) != 0) return os_error("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_error("private mounts");
  // The upper layers live on a tmpfs that only the overlays hold once its
  // folder is unmounted and removed again: nothing is left on the machine.
  char scratch[] = "/tmp/.norvalis-test-machine-XXXXXX";
  if (!::mkdtemp(scratch)) return os_error("mkdtemp in /tmp");
  std::string why;
  if (::mount("none", scratch, "tmpfs", 0, "mode=755") != 0) why = os_error("tmpfs on " + std::string(scratch));
  for (size_t i = 0; why.empty() && i < dirs.size(); ++i) why = overlay(dirs[i], scratch, static_cast<int>(i));
  ::umount2(scratch, MNT_DETACH);
  ::rmdir(scratch);
  if (!why.empty()) return why;
  hide_installed_program();
  if (!std::ofstream(kMarker).put('\n')) return os_error(std::string("writing ") + kMarker);
  return {};
}

}  // namespace

std::string account_home(const std::string& name) {
  return "/tmp/nv-home-" + name + "-" + std::to_string(::getpid());
}

unsigned own_account_uid() {
  static std::atomic<unsigned> made_here{0};
  uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 5000) * 8 + made_here++ % 8;
  while (::getpwuid(uid) || ::getgrgid(uid)) uid += 40000;
  return uid;
}

const std::string& machine_apart_failure() {
  static const std::string why = set_apart();
  return why;
}

namespace {
// Set apart before main. A program that could not be says so; the programs
// that install under /usr/local run set apart from /run as well
// (private_run.h), which fails with it, and skip; the suite's check of the
// machine tells whatever else was written.
[[maybe_unused]] const bool kApart = [] {
  if (machine_apart_failure().empty()) return true;
  std::fprintf(stderr, "This test program could not keep apart from the machine's /usr/local, /etc "
                       "and root's home: %s\n",
               machine_apart_failure().c_str());
  return false;
}();
}  // namespace

}  // namespace testsupport
