// Terminal echo latency on the host: one key typed through the action
// handler, until its echo comes out of the service loop on the way to the
// peer (a real /bin/sh on a real pseudo-terminal; the loop's 30 ms cadence
// is part of what is measured). Reports p50 and p95 in milliseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "server/services/terminal_service.h"
#include "vexo_common/channel.h"

namespace ts = server::terminal_service;

static void BM_TerminalEcho(benchmark::State& state) {
  ::setenv("SHELL", "/bin/sh", 1);
  auto queue = std::make_shared<vexo_common::Channel<server::SharedMessage>>();
  const server::ConnHandle conn = testsupport::conn_handle(1, [queue](server::SharedMessage m) { queue->send(std::move(m)); });
  auto attached = ts::start_service("", false, "bench", conn);
  jqb::TerminalAction open;
  open.mutable_open()->set_terminal_id(1);
  open.mutable_open()->set_rows(24);
  open.mutable_open()->set_cols(80);
  (void)ts::handle_action(attached.service_id, open);
  // Let the prompt arrive first.
  while (auto m = queue->receive_for(*vexo_common::system_clock(), std::chrono::milliseconds(300))) {
  }
  std::vector<double> ms;
  char key = 'a';
  for (auto _ : state) {
    jqb::TerminalAction data;
    data.mutable_data()->set_terminal_id(1);
    data.mutable_data()->set_data(std::string(1, key));
    const auto start = std::chrono::steady_clock::now();
    (void)ts::handle_action(attached.service_id, data);
    for (;;) {
      auto m = queue->receive_for(*vexo_common::system_clock(), std::chrono::seconds(5));
      if (!m) break;
      const auto& r = (*m)->terminal_response();
      if (r.has_data() && r.data().data().find(key) != std::string::npos) break;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1000.0);
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  }
  attached.core->join();
}
BENCHMARK(BM_TerminalEcho)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
