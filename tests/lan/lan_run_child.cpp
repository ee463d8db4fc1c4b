// A LAN discovery run in a freshly started process, so no lock another thread
// of the test held at a fork can hang it. Settings and the stored list come
// from the configuration under $HOME, as the test that starts it left them.
//
//   lan_run_child loopback <silence ms> [machine-id file]
//     a network namespace of its own with only its loopback up; the real
//     listener on a thread and one discovery run against it.
//   lan_run_child discover <silence ms>
//     one discovery run in the namespace it was started in.
// The machine-id file, when given, replaces the system's: the stored ID is
// encrypted with the machine's id, so the helper must read it with the same
// one as the test that stored it (else its listener has no ID at all).
//
// Exit status: 0 when the run ended well and pushed its list at least once;
// otherwise a code naming the step that failed (printed on stderr too).
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lan/lan.h"
#include "vexo_common/password_security.h"
#include "vexo_common/read_whole.h"

namespace {

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "lan_run_child: %s\n", what.c_str());
  return code;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// True once a UDP socket of this namespace is bound to `port`. Read from the
// kernel's socket table: a probe bind on the port itself could take it from
// under the listener, whose own bind would then fail.
bool port_taken(std::uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  const std::string table = vexo_common::read_whole_file("/proc/thread-self/net/udp");
  std::size_t line = table.find('\n');
  while (line != std::string::npos) {
    const std::size_t next = table.find('\n', line + 1);
    // "  sl  local_address rem_address ...": the local address is the second field.
    const std::string row = table.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
    const std::size_t colon = row.find(':');
    if (colon != std::string::npos) {
      const std::size_t local = row.find_first_not_of(' ', colon + 1);
      if (local != std::string::npos && row.compare(local + 8, 6, want) == 0) return true;
    }
    line = next;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: lan_run_child loopback|discover <silence ms> [machine-id file]\n");
    return 2;
  }
  const std::string mode = argv[1];
  lan::DiscoveryTiming timing;
  timing.silence = std::chrono::milliseconds(std::stoi(argv[2]));
  if (argc == 4) vexo_common::password_security::set_machine_id_files_for_tests({argv[3]});

  std::atomic<int> pushes{0};
  lan::set_push_lan_peers([&] { ++pushes; });

  if (mode == "discover") {
    auto r = lan::discover_lan_peers(timing);
    if (!r) return fail(3, r.error());
    return pushes > 0 ? 0 : fail(4, "no push");
  }
  if (mode != "loopback") return 2;

  if (::unshare(CLONE_NEWNET) != 0) return fail(10, std::string("unshare: ") + std::strerror(errno));
  if (!loopback_up()) return fail(11, std::string("loopback up: ") + std::strerror(errno));
  std::atomic<bool> stop{false}, listener_ended{false};
  std::string listener_error;
  std::thread listener([&] {
    auto r = lan::start_lan_listening(lan::LAN_DISCOVERY_PORT, [&] { return stop.load(); });
    if (!r) listener_error = r.error();
    listener_ended = true;
  });
  while (!port_taken(lan::LAN_DISCOVERY_PORT) && !listener_ended) std::this_thread::yield();
  if (listener_ended) {
    listener.join();
    return fail(12, "listener: " + listener_error);
  }
  auto r = lan::discover_lan_peers(timing);
  stop = true;
  listener.join();
  if (!r) return fail(3, r.error());
  return pushes > 0 ? 0 : fail(4, "no push");
}
