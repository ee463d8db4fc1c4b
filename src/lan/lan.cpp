#include "lan/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/protos/messages.h"
#include "platform/linux/session.h"
#include "vexo_common/channel.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"
#include "vexo_common/thread.h"
#include "vexo_common/utf8.h"
#include "vexo_common/unique_fd.h"

namespace lan {

namespace asio = boost::asio;
using vexo_common::Err;
using vexo_common::config::DiscoveryPeer;
using vexo_common::config::LanPeers;

namespace {

constexpr std::string_view kLanTarget = "libnorvalis::lan";
// Pauses between tries to start a listener that could not bind.
constexpr std::chrono::seconds kListenRetryFirst{1};
constexpr std::chrono::seconds kListenRetryMax{60};

std::mutex& push_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& push_hook() {
  static std::function<void()> hook;
  return hook;
}
// The warning for answers with an invalid ID, shared by every collector.
vexo_common::config::LogThrottle& invalid_answers() {
  static vexo_common::config::LogThrottle t(std::chrono::seconds(60));
  return t;
}
void push_lan_peers() {
  std::function<void()> hook;
  {
    std::lock_guard lk(push_mu());
    hook = push_hook();
  }
  if (hook) hook();
}

using vexo_common::UniqueFd;

std::optional<asio::ip::address> address_of_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

std::vector<asio::ip::address_v4> local_ipv4_addresses() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    auto a = address_of_sockaddr(i->ifa_addr);
    if (a && a->is_v4()) out.push_back(a->to_v4());
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> system_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto q = vexo_common::next_utf8(s.substr(i), vexo_common::Utf8Mode::Lax);
    if (!q.cp) return false;
    i += q.length;
  }
  return true;
}

vexo_common::Result<std::string> encode_discovery(const std::string& cmd, const DiscoveryPeer& me) {
  jqb::RendezvousMessage msg;
  auto* d = msg.mutable_peer_discovery();
  d->set_cmd(cmd);
  if (!me.ip_mac.empty()) d->set_mac(me.ip_mac.begin()->second);
  d->set_id(me.id);
  d->set_username(me.username);
  d->set_hostname(me.hostname);
  d->set_platform(me.platform);
  return base::protos::encode_rendezvous_message(msg);
}

sockaddr_in v4_sockaddr(const asio::ip::address_v4& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.to_bytes();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

}  // namespace

std::optional<asio::ip::address> get_local_ip_to(const vexo_common::SocketAddr& target) {
  try {
    asio::io_context io;
    auto ep = vexo_common::endpoint_of<asio::ip::udp::endpoint>(target);
    asio::ip::udp::socket s(io);
    if (auto ec = vexo_common::cloexec::open(s, asio::ip::udp::v4()); ec) return std::nullopt;
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
      ep = asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
    if (!ep.address().is_v4()) {
      s.close();
      if (auto ec = vexo_common::cloexec::open(s, asio::ip::udp::v6()); ec) return std::nullopt;
      s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
    }
    s.connect(ep);
    return s.local_endpoint().address();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

vexo_common::Result<std::string> get_mac_by_ip(const asio::ip::address& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err("No interface found for ip: " + ip.to_string());
  // Interface name -> MAC (from the link-level entries).
  std::vector<std::pair<std::string, std::string>> macs;
  for (auto* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      // The loopback device's all-zero address names no hardware: nothing
      // wakes by it, and every machine has it.
      const bool zero = std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; });
      if (ll->sll_halen == 6 && !zero)
        macs.emplace_back(i->ifa_name, fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0],
                                                   ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                                                   ll->sll_addr[5]));
    }
  }
  std::optional<std::string> found;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    auto a = address_of_sockaddr(i->ifa_addr);
    if (!a || *a != ip) continue;
    for (const auto& [name, mac] : macs)
      if (name == i->ifa_name) {
        found = mac;
        break;
      }
  }
  ::freeifaddrs(list);
  if (!found) return Err("No interface found for ip: " + ip.to_string());
  return *found;
}

bool is_valid_peer_id(std::string_view id) {
  if (id.empty() || id.size() > 253) return false;
  if (!valid_utf8(id)) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    // Read as valid_utf8 took it.
    const auto q = vexo_common::next_utf8(id.substr(i), vexo_common::Utf8Mode::Lax);
    const char32_t cp = *q.cp;
    i += q.length;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    // Unicode white space.
    if (cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return false;
    if (cp < 0x80 && std::string_view("\"*/<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos) return false;
  }
  return true;
}

std::string answer_hostname(std::optional<std::string> raw) {
  std::string h = raw && valid_utf8(*raw) ? *raw : "localhost";
  for (auto& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return h == "localhost" ? "unknown" : h;
}

bool merge_answer(std::vector<DiscoveryPeer>& list, std::set<std::string>& seen, DiscoveryPeer answer) {
  const bool first_in_run = !seen.contains(answer.id);
  if (first_in_run && seen.size() >= MAX_LAN_PEERS) return false;
  seen.insert(answer.id);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const DiscoveryPeer& p) { return p.id == answer.id && p.username == answer.username; });
  if (it != list.end()) {
    if (!first_in_run) {
      for (const auto& [ip, mac] : it->ip_mac) {
        if (answer.ip_mac.size() >= MAX_LAN_PEER_ADDRESSES && !answer.ip_mac.contains(ip)) break;
        answer.ip_mac[ip] = mac;  // the earlier answer's MAC wins
      }
    }
    list.erase(it);
  }
  list.insert(list.begin(), std::move(answer));
  if (list.size() > MAX_LAN_PEERS) list.resize(MAX_LAN_PEERS);
  return true;
}

void set_push_lan_peers(std::function<void()> push) {
  std::lock_guard lk(push_mu());
  push_hook() = std::move(push);
}

namespace {

void wait_discovery_responses(UniqueFd sock, std::shared_ptr<vexo_common::Channel<DiscoveryPeer>> out,
                              std::chrono::milliseconds silence) {
  vexo_common::Clock& clock = *vexo_common::system_clock();
  auto last = clock.now();
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  const bool unspecified =
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.sin_addr.s_addr == 0;
  timeval tv{0, 10000};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    // This collector ends; the run closes the channel once every one has.
    NV_DEBUG(kLanTarget, "{}, {}:{}", std::strerror(errno), __FILE__, __LINE__);
    return;
  }
  std::optional<std::string> own_mac;
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n >= 0) {
      auto msg = base::protos::decode_rendezvous_message(
          std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n)));
      if (msg && msg->has_peer_discovery()) {
        last = clock.now();
        const auto& d = msg->peer_discovery();
        if (d.cmd() != "pong") goto end_check;
        auto sender = vexo_common::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), flen);
        if (!sender) continue;
        if (!is_valid_peer_id(d.id())) {
          // Anyone on the link can send these as fast as it likes.
          if (const auto [emit, count] = invalid_answers().tick(); emit) {
            NV_WARN(kLanTarget, "{}",
                    vexo_common::config::with_repeat_count(
                        "Ignoring LAN discovery response from " + sender->to_string() + " with invalid peer id", count));
          }
          continue;
        }
        auto sender_ip = address_of_sockaddr(reinterpret_cast<sockaddr*>(&from));
        std::string mac;
        if (unspecified) {
          if (auto ip = get_local_ip_to(*sender))
            if (auto m = get_mac_by_ip(*ip)) mac = *m;
        } else {
          if (!own_mac) {
            auto m = get_mac_by_ip(asio::ip::address(asio::ip::address_v4(ntohl(local.sin_addr.s_addr))));
            own_mac = m ? *m : std::string();
          }
          mac = *own_mac;
        }
        if (!mac.empty() && mac == d.mac()) continue;  // our own answer
        DiscoveryPeer p;
        p.id = d.id();
        p.username = d.username();
        p.hostname = d.hostname();
        p.platform = d.platform();
        p.online = true;
        if (sender_ip) {
          auto ip = *sender_ip;
          if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
          p.ip_mac[ip.to_string()] = d.mac();
        }
        if (out->send(std::move(p)) == vexo_common::SendResult::Closed)
          NV_DEBUG(kLanTarget, "channel closed, {}:{}", __FILE__, __LINE__);
        continue;
      }
    }
  end_check:
    if (clock.now() - last > silence) break;
  }
}

}  // namespace

vexo_common::Status discover_lan_peers(const DiscoveryTiming& timing) {
  // Pings from every local IPv4 address, and one from 0.0.0.0.
  auto addresses = local_ipv4_addresses();
  addresses.push_back(asio::ip::address_v4::any());
  std::vector<UniqueFd> sockets;
  for (const auto& a : addresses) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) continue;
    auto sa = v4_sockaddr(a, 0);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    int yes = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) continue;
    sockets.push_back(std::move(s));
  }
  if (sockets.empty()) return Err("Found no bindable ipv4 addresses");
  auto ping = encode_discovery("ping", {});
  if (!ping) return ping.err();
  const auto to = v4_sockaddr(asio::ip::address_v4::broadcast(), timing.port);
  for (auto& s : sockets) {
    if (::sendto(s.get(), ping->data(), ping->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      NV_DEBUG(kLanTarget, "{}, {}:{}", std::strerror(errno), __FILE__, __LINE__);
  }
  NV_INFO(kLanTarget, "discover ping sent");

  // One collector per socket; the run ends when the last one has ended.
  std::vector<std::shared_ptr<vexo_common::Channel<DiscoveryPeer>>> channels;
  std::vector<std::thread> collectors;
  auto answers = std::make_shared<vexo_common::Channel<DiscoveryPeer>>();
  std::atomic<std::size_t> running{sockets.size()};
  for (auto& s : sockets) {
    collectors.emplace_back([fd = std::move(s), answers, &running, silence = timing.silence]() mutable {
      wait_discovery_responses(std::move(fd), answers, silence);
      if (--running == 0) answers->close();
    });
  }
  auto list = LanPeers::load();
  for (auto& p : list) p.online = false;
  std::set<std::string> seen;
  std::optional<std::chrono::steady_clock::time_point> last_store;
  while (auto answer = answers->receive_blocking()) {
    merge_answer(list, seen, std::move(*answer));
    const auto now = vexo_common::system_clock()->now();
    if (!last_store || now - *last_store >= timing.store_gap) {
      LanPeers::store(list);
      push_lan_peers();
      last_store = now;
    }
  }
  for (auto& t : collectors) t.join();
  LanPeers::store(list);
  push_lan_peers();
  NV_INFO(kLanTarget, "discover ping done");
  return vexo_common::Ok();
}

void start_lan_discovery() {
  vexo_common::run_in_background("lan-discovery", [] {
    auto r = discover_lan_peers();
    if (!r) NV_DEBUG("libnorvalis::ui_interface", "{}, {}:{}", r.error(), __FILE__, __LINE__);
  });
}

namespace {

bool discovery_off() { return vexo_common::config::Config::get_option("enable-lan-discovery") == "N"; }

// The listening socket on 0.0.0.0:`port`, with its one-second receive time-out.
vexo_common::Result<UniqueFd> bind_listener(std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Err(std::strerror(errno));
  // Another host server of this machine (another user's, or one run inside a
  // UI process) may listen too. Pings are broadcasts, which every socket
  // sharing the port receives, so each answers by its own settings; without
  // sharing, the one bound first would take every ping, answer by its
  // settings and leave this one deaf whatever its owner turns on.
  const int yes = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return Err(std::strerror(errno));
  auto sa = v4_sockaddr(asio::ip::address_v4::any(), port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Err("cannot listen on UDP port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  timeval tv{1, 0};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Err(std::strerror(errno));
  return s;
}

}  // namespace

vexo_common::Status start_lan_listening(std::uint16_t port, const std::function<bool()>& stop) {
  // The port is held only while discovery is on: with it off, nothing of
  // this device answers on the network, nor takes the port's datagrams.
  // The option is looked at once a second, as the receive time-out turns.
  UniqueFd s;
  std::vector<std::uint8_t> buf(2048);
  while (!(stop && stop())) {
    if (discovery_off()) {
      if (s.get() >= 0) {
        s = UniqueFd();
        NV_INFO(kLanTarget, "lan discovery listener stopped (discovery is off)");
      }
      vexo_common::system_clock()->sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (s.get() < 0) {
      auto bound = bind_listener(port);
      if (!bound) return bound.err();
      s = std::move(*bound);
      NV_INFO(kLanTarget, "lan discovery listener started");
    }
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    auto sender = vexo_common::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), flen);
    if (!sender) continue;
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n)));
    if (!msg || !msg->has_peer_discovery() || msg->peer_discovery().cmd() != "ping") continue;
    if (discovery_off()) continue;
    const std::string id = vexo_common::config::Config::get_id();
    if (msg->peer_discovery().id() == id) continue;
    auto local_ip = get_local_ip_to(*sender);
    if (!local_ip) continue;
    DiscoveryPeer me;
    me.id = id;
    me.hostname = answer_hostname(system_hostname());
    me.platform = "Linux";
    // The MAC address goes with every answer: Wake-on-LAN on the card the
    // peer shows needs it, it tells a machine its own answer apart, and it
    // is no secret to anyone on the link (the neighbour table holds it).
    // The user name is a detail its owner must allow.
    auto mac = get_mac_by_ip(*local_ip);
    me.ip_mac[""] = mac ? *mac : std::string();
    if (vexo_common::config::Config::get_option("allow-lan-discovery-details") == "Y") {
      me.username = platform::linux::get_active_username();
    }
    auto pong = encode_discovery("pong", me);
    if (!pong) return pong.err();
    ::sendto(s.get(), pong->data(), pong->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
  return vexo_common::Ok();
}

vexo_common::Thread spawn_lan_listener() {
  return vexo_common::Thread("lan-listener", [](const vexo_common::StopToken& stop) {
    // A port held by a program that does not share it is freed some time;
    // until then the tries back off, and the failure is logged once.
    auto pause = kListenRetryFirst;
    bool told = false;
    while (!stop.stop_requested()) {
      auto r = start_lan_listening(LAN_DISCOVERY_PORT, [&] { return stop.stop_requested(); });
      if (r) return;
      if (!told) {
        NV_WARN(kLanTarget, "LAN discovery does not answer: {}; trying again with growing pauses", r.error());
        told = true;
      } else {
        NV_DEBUG(kLanTarget, "{}, {}:{}", r.error(), __FILE__, __LINE__);
      }
      if (stop.wait_for(*vexo_common::system_clock(), pause)) return;
      pause = std::min(pause * 2, kListenRetryMax);
    }
  });
}

}  // namespace lan
