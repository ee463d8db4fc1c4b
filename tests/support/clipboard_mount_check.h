// What the clipboard fuzz targets do with a clipboard file system a peer's
// file list mounted: keep it in a mount namespace of their own, walk its
// tree through the kernel, and check the paths that would be put on the
// desktop clipboard for it.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace norvalis_test {

// Mounts made from now on stay in a namespace of the process's own, which
// goes with it however it ends (without the right to make one they stay
// where they are, and go when the process unmounts them).
inline void own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// Aborts unless each path names an entry right below `mount`.
inline void check_pasted_below(const std::string& mount, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!p.starts_with(mount + "/")) std::abort();
    const std::string name = p.substr(mount.size() + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
  }
}

// Lists and looks up the tree under `dir` through the kernel: at most
// `budget` entries, eight folders deep.
inline void walk_mounted_tree(const std::string& dir, int& budget, int depth = 0) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (budget > 0) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    --budget;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && depth < 8) walk_mounted_tree(path, budget, depth + 1);
  }
  ::closedir(d);
}

}  // namespace norvalis_test
