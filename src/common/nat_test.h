// Two background measurements against the configured rendezvous servers:
// the NAT type in front of this machine and the latency of each server. Each
// runs on a thread of its own with a runtime of its own.
//
// The NAT test opens two TCP connections from one local address and port, to
// the rendezvous server's port and to the port below it, and asks each time
// which source port the server saw: equal ports mean one mapping per local
// address (ASYMMETRIC), different ones a mapping per destination
// (SYMMETRIC). Without direct TCP to the server (a proxy, or WebSocket
// allowed) nothing is measured and SYMMETRIC is stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace common {

// Time limit of each connection of both tests.
inline constexpr std::uint64_t NAT_TEST_CONNECT_TIMEOUT_MS = 18000;
// Longest pause between two NAT-test attempts, in seconds.
inline constexpr std::int64_t NAT_TEST_MAX_DELAY_S = 300;

// Set while test_nat_type runs.
std::atomic<bool>& NAT_TEST_RUNNING();

struct NatTestDeps {
  // Pauses between attempts.
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
  // Copies the host server's proxy settings and "allow-websocket" into this
  // process's configuration (over IPC, 1000 ms); the default asks the host
  // server.
  std::function<void()> refresh_from_host;
  // The owner's stop request (a background job's, asked at the process's
  // exit): it ends an attempt under way and a pause. None: runs until done.
  const vexo_common::StopToken* stop = nullptr;
};

// Blocking: settles the NAT type and stores it (Config::set_nat_type),
// retrying after 1, 3, 7, ... seconds (at most 300) until an attempt
// succeeds or a type is known, or the stop is requested. Returns at once
// when another run is going on.
void test_nat_type(NatTestDeps deps = {});
// One attempt: true when both answers came and a type was stored, false when
// an answer was missing, an error when a connection or a send failed.
vexo_common::Task<vexo_common::Result<bool>> test_nat_type_once();

// Starts the NAT type test and the public IPv6 discovery, each a background
// job of its own, and returns at once. Both end early when the process
// exits: a short-lived process (a settings command) does not wait for them.
void start_nat_tests();
// Makes start_nat_tests what this process runs after a change of the proxy
// or WebSocket settings (the IPC layer below cannot call it itself).
void install_network_tests();

// Starts a detached thread that measures every configured rendezvous server
// (when there are at least two) and lets the configuration make the fastest
// one active.
void test_rendezvous_server();
vexo_common::Task<void> measure_rendezvous_servers();
// Connect time to one server in microseconds (-1 when it failed), reported
// with Config::update_latency under the host text as given.
vexo_common::Task<void> probe_rendezvous_latency(std::string host);

}  // namespace common
