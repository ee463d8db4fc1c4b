#include "vexo_common/webrtc/runtime.h"

#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gst/gst.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/webrtc/webrtcbin.h"

namespace vexo_common::webrtc {

namespace {

// Every reason the runtime is missing begins so: WebRTC then stays off for
// the life of the process.
constexpr const char* kBuildFailed = "failed to build the WebRTC I/O runtime: ";

// The WebRTC streams' loop and its two threads. At a normal exit the loop
// stops and the threads are joined; the loop itself is kept (never freed), as
// a stream that outlives this may still post to it.
struct RuntimeHolder {
  asio::io_context& io = *new asio::io_context(2);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<vexo_common::Thread> threads;
  bool ok = false;
  ~RuntimeHolder() {
    guard.reset();
    io.stop();
    threads.clear();
  }
  RuntimeHolder() {
    // OpenSSL's first use (the sessions' certificates, the DTLS elements)
    // would otherwise come after this holder and register its clean-up to
    // run before this holder's end, at exit: while a pipeline's last
    // teardown still frees DTLS state on a runtime thread. The process's end
    // gives its memory back anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      NV_ERROR(kWebrtcStreamTarget, "{}GStreamer could not start: {}", kBuildFailed, err ? err->message : "unknown");
      if (err) g_error_free(err);
      return;
    }
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    if (!f) {
      NV_ERROR(kWebrtcStreamTarget, "{}webrtcbin is not available", kBuildFailed);
      return;
    }
    gst_object_unref(f);
    if (Status st = bin::load(); !st) {
      NV_ERROR(kWebrtcStreamTarget, "{}{}", kBuildFailed, st.err().text);
      return;
    }
    guard.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back("webrtc-io", [this] { io.run(); });
    ok = true;
  }
};

}  // namespace

asio::io_context* WEBRTC_RUNTIME() {
  static RuntimeHolder holder;
  return holder.ok ? &holder.io : nullptr;
}

std::vector<std::string> gather_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      const std::uint8_t* b = s6->sin6_addr.s6_addr;
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // fe80::/10
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vexo_common::webrtc
