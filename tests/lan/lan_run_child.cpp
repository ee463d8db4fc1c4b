// A LAN discovery run in a freshly started process, so no lock another thread
// of the test held at a fork can hang it. Settings and the stored list come
// from the configuration under $HOME, as the test that starts it left them.
//
//   lan_run_child loopback <silence ms> [machine-id file]
//     a network namespace of its own with only its loopback up; the real
//     listener on a thread and one discovery run against it.
//   lan_run_child discover <silence ms>
//     one discovery run in the namespace it was started in.
//   lan_run_child runtime <silence ms> [machine-id file]
//     as loopback, with a second socket sharing the listener's port (as
//     another host server's listener does) that never answers; one run with
//     the stored settings (discovery off: the listener holds no socket) must
//     hear nothing of this device, then "enable-lan-discovery" is turned on,
//     the listener takes the port and the next run must hear it.
//   lan_run_child hold <seconds>
//     only that second socket, in the namespace it was started in, for at
//     most the given time (or until killed).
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lan/lan.h"
#include "vexo_common/config.h"
#include "vexo_common/config/lan_peers.h"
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

// How many UDP sockets of this namespace are bound to `port`. Read from the
// kernel's socket table: a probe bind on the port itself could take it from
// under the listener, whose own bind would then fail.
int sockets_on(std::uint16_t port) {
  int n = 0;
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
      if (local != std::string::npos && row.compare(local + 8, 6, want) == 0) ++n;
    }
    line = next;
  }
  return n;
}

// A socket on the discovery port that shares it and never answers.
int hold_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(lan::LAN_DISCOVERY_PORT);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the stored list holds this device as heard in the last run.
bool heard_self() {
  const auto list = vexo_common::config::LanPeers::load();
  const std::string id = vexo_common::config::Config::get_id();
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.id == id && p.online; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: lan_run_child loopback|runtime|discover <silence ms> [machine-id file]\n"
                         "       lan_run_child hold <seconds>\n");
    return 2;
  }
  const std::string mode = argv[1];
  lan::DiscoveryTiming timing;
  timing.silence = std::chrono::milliseconds(std::stoi(argv[2]));
  if (argc == 4) vexo_common::password_security::set_machine_id_files_for_tests({argv[3]});

  std::atomic<int> pushes{0};
  lan::set_push_lan_peers([&] { ++pushes; });

  if (mode == "hold") {
    const int fd = hold_port();
    if (fd < 0) return fail(30, std::string("hold: ") + std::strerror(errno));
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[2])));
    ::close(fd);
    return 0;
  }
  if (mode == "discover") {
    auto r = lan::discover_lan_peers(timing);
    if (!r) return fail(3, r.error());
    return pushes > 0 ? 0 : fail(4, "no push");
  }
  if (mode != "loopback" && mode != "runtime") return 2;
  const bool runtime = mode == "runtime";

  if (::unshare(CLONE_NEWNET) != 0) return fail(10, std::string("unshare: ") + std::strerror(errno));
  if (!loopback_up()) return fail(11, std::string("loopback up: ") + std::strerror(errno));
  const int held = runtime ? hold_port() : -1;
  if (runtime && held < 0) return fail(13, std::string("hold: ") + std::strerror(errno));
  const int others = runtime ? 1 : 0;
  std::atomic<bool> stop{false}, listener_ended{false};
  std::atomic<int> looks{0};  // the listener's looks at its stop, one per turn
  std::string listener_error;
  std::thread listener([&] {
    auto r = lan::start_lan_listening(lan::LAN_DISCOVERY_PORT, [&] {
      ++looks;
      return stop.load();
    });
    if (!r) listener_error = r.error();
    listener_ended = true;
  });
  // Until the listener holds the port (discovery on), or has turned once
  // with discovery off, when it must hold nothing.
  auto settled = [&](bool on) {
    if (on) {
      while (sockets_on(lan::LAN_DISCOVERY_PORT) < others + 1 && !listener_ended) std::this_thread::yield();
    } else {
      const int seen = looks.load();
      while (looks.load() < seen + 2 && !listener_ended) std::this_thread::yield();
    }
    return !listener_ended;
  };
  const bool on_at_start = vexo_common::config::Config::get_option("enable-lan-discovery") != "N";
  if (!settled(on_at_start)) {
    listener.join();
    return fail(12, "listener: " + listener_error);
  }
  if (!on_at_start && sockets_on(lan::LAN_DISCOVERY_PORT) != others) {
    stop = true;
    listener.join();
    return fail(14, "the port is held while discovery is off");
  }
  auto r = lan::discover_lan_peers(timing);
  int code = 0;
  if (!r) {
    code = fail(3, r.error());
  } else if (pushes == 0) {
    code = fail(4, "no push");
  } else if (runtime) {
    if (heard_self()) {
      code = fail(20, "answered before discovery was turned on");
    } else {
      // Turned on while the listener runs: it takes the port, and the next
      // ping is answered.
      vexo_common::config::Config::set_option("enable-lan-discovery", "Y");
      if (!settled(true)) {
        code = fail(12, "listener: " + listener_error);
      } else if (auto again = lan::discover_lan_peers(timing); !again) {
        code = fail(3, again.error());
      } else if (!heard_self()) {
        code = fail(21, "no answer after discovery was turned on");
      }
    }
  }
  stop = true;
  listener.join();
  if (held >= 0) ::close(held);
  return code;
}
