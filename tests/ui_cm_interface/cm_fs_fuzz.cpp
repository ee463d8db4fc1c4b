// libFuzzer target over the connection manager's file-system work for a host
// connection: the input is a list of IPC frames (each a 16-bit big-endian
// length and its bytes), each read as the connection reads one (a
// `WriteBlock`'s bytes are the frame after it) and every file-system request
// carried out on one connection's job lists; the read jobs are stepped after
// each, and what is queued for the host is taken and dropped. Paths name
// what they like: the process runs in a mount namespace of its own where
// every file system is read-only except its home (which holds a small tree,
// made afresh for each input, and is the working directory, so relative
// paths land in it) and the folders libFuzzer writes to. Stops on crashes
// and sanitizer reports.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "ipc/data.h"
#include "ui_cm_interface/cm_write_jobs.h"
#include "vexo_common/async_util.h"

namespace fs = std::filesystem;

namespace {

std::string home;

// Mount points in /proc/self/mountinfo (escapes left as they are: such a
// mount point fails to remount and is reported).
std::vector<std::string> mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    out.push_back(point);
  }
  return out;
}

// Everything read-only but `writable` (each made a mount of its own first).
void confine(const std::vector<std::string>& writable) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("a mount namespace of its own (needs root)");
    std::abort();
  }
  std::set<std::string> keep;
  for (const auto& w : writable) {
    std::error_code ec;
    const std::string p = fs::canonical(w, ec).string();
    if (ec || p == "/") continue;
    if (::mount(p.c_str(), p.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      std::perror(("bind " + p).c_str());
      std::abort();
    }
    keep.insert(p);
  }
  for (const auto& point : mount_points()) {
    if (keep.contains(point)) continue;
    bool inside_kept = false;
    for (const auto& k : keep) inside_kept = inside_kept || point.starts_with(k + "/");
    if (inside_kept) continue;
    if (::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 &&
        ::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0 &&
        ::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) !=
            0 &&
        ::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0) {
      std::fprintf(stderr, "cannot make %s read-only\n", point.c_str());
      std::abort();
    }
  }
}

// The home's tree for one input: a folder with two files (one in a
// subfolder) and an empty folder.
void fresh_tree() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(home + "/d/sub", ec);
  fs::create_directories(home + "/e", ec);
  std::ofstream(home + "/d/a.txt") << "alpha\n";
  std::ofstream(home + "/d/sub/b.txt") << std::string(3000, 'b');
}

void drain(const ui_cm_interface::DataSender& tx, ui_cm_interface::JobLogQueue& log) {
  while (tx->try_receive()) {
  }
  while (log.try_receive()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  home = norvalis_test::own_home("cm_fs_fuzz");
  // The working directory becomes the home: the folders named on the
  // command line are made absolute first, and crash inputs still go to the
  // directory the fuzzer was started in.
  const std::string started_in = fs::current_path().string();
  static std::vector<std::string> args;
  static std::vector<char*> arg_ptrs;
  for (int i = 0; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    args.push_back(i > 0 && !a.starts_with("-") ? fs::absolute(a).string() : a);
  }
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  *argv = arg_ptrs.data();
  norvalis_test::default_flag(argc, argv, "-artifact_prefix=" + started_in + "/");
  // libFuzzer writes new inputs into the first folder it is given, and
  // crash inputs to -artifact_prefix.
  std::vector<std::string> writable{home, started_in};
  bool first_dir = true;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    if (a.starts_with("-artifact_prefix=")) {
      writable.push_back(fs::path(a.substr(17)).parent_path().string());
    } else if (!a.starts_with("-") && first_dir && fs::is_directory(a)) {
      writable.push_back(a);
      first_dir = false;
    }
  }
  confine(writable);
  if (::chdir(home.c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto records = norvalis_test::length_prefixed(data, size, 64);
  if (records.empty()) return 0;
  fresh_tree();
  ui_cm_interface::WriteJobs write_jobs;
  ui_cm_interface::ReadJobs read_jobs;
  auto tx = std::make_shared<ui_cm_interface::DataQueue>();
  ui_cm_interface::JobLogQueue log;
  boost::asio::io_context io;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto msg = ipc::Data::deserialize(records[i]);
    if (!msg) continue;
    auto* request = std::get_if<ipc::data::FS>(&*msg);
    if (!request) continue;
    if (auto* block = std::get_if<ipc::fs_request::WriteBlock>(&request->value)) {
      if (++i == records.size()) break;
      block->data.assign(records[i].begin(), records[i].end());
    }
    vexo_common::async_util::block_on(
        io, ui_cm_interface::handle_fs(std::move(request->value), write_jobs, read_jobs, tx, &log));
    ui_cm_interface::pump_read_jobs(read_jobs, tx, 1);
    drain(tx, log);
  }
  // The read jobs run on to their ends, as the connection's ticker runs them.
  for (int step = 0; step < 64 && !read_jobs.empty(); ++step) {
    ui_cm_interface::pump_read_jobs(read_jobs, tx, 1);
    drain(tx, log);
  }
  return 0;
}
