#include "veth_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "ip_link.h"
#include "test_support.h"

namespace testsupport {
namespace {

ProcessResult ip(std::vector<std::string> args) {
  args.insert(args.begin(), ip_program());
  ProcessOptions o;
  o.timeout = std::chrono::seconds(20);
  return run_process(args, o);
}

// The first step that fails, as "ip ...: its error"; empty when all ran.
std::string run_steps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& s : steps) {
    auto r = ip(s);
    if (r.exit_code != 0) {
      std::string cmd = "ip";
      for (const auto& w : s) cmd += " " + w;
      return cmd + ": " + r.err;
    }
  }
  return {};
}

}  // namespace

VethPair::VethPair(const std::string& tag, std::string net, std::string host_mac)
    : prefix_(tag + std::to_string(::getpid())),
      host_(prefix_ + "h"),
      other_(prefix_ + "o"),
      net_(std::move(net)),
      host_mac_(std::move(host_mac)) {}

VethPair::~VethPair() {
  ip({"netns", "del", host_});
  ip({"netns", "del", other_});
}

std::string VethPair::set_up() const {
  if (ip_program().empty()) return "no \"ip\" program (iproute2)";
  const std::string a = prefix_ + "a", b = prefix_ + "b";
  std::vector<std::vector<std::string>> steps = {
      {"netns", "add", host_},
      {"netns", "add", other_},
      {"link", "add", a, "type", "veth", "peer", "name", b},
  };
  if (!host_mac_.empty()) steps.push_back({"link", "set", a, "address", host_mac_});
  for (auto s : std::vector<std::vector<std::string>>{
           {"link", "set", a, "netns", host_},
           {"link", "set", b, "netns", other_},
           {"-n", host_, "addr", "add", host_ip() + "/24", "dev", a},
           {"-n", other_, "addr", "add", other_ip() + "/24", "dev", b},
           {"-n", host_, "link", "set", a, "up"},
           {"-n", other_, "link", "set", b, "up"},
           {"-n", host_, "link", "set", "lo", "up"},
           {"-n", other_, "link", "set", "lo", "up"},
       })
    steps.push_back(std::move(s));
  return run_steps(steps);
}

std::string VethPair::set_host_link(bool up) const {
  return run_steps({{"-n", host_, "link", "set", prefix_ + "a", up ? "up" : "down"}});
}

InNetns::InNetns(const std::string& name) {
  back_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = back_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

InNetns::~InNetns() {
  if (back_ < 0) return;
  if (ok_ && ::setns(back_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run must not stay in here
  ::close(back_);
}

}  // namespace testsupport
