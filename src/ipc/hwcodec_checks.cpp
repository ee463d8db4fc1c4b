#include "ipc/hwcodec_checks.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "ipc/client_requests.h"
#include "platform/linux.h"
#include "scrap/common/codec.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/hwcodec_probe.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace ipc::hwcodec_checks {

namespace {

constexpr const char* kClientTarget = "libnorvalis::client";

vexo_common::Locked<Seams>& SEAMS() {
  static vexo_common::Locked<Seams> s;
  return s;
}

std::shared_ptr<vexo_common::Clock> clock_of(const Seams& s) {
  return s.clock ? s.clock : vexo_common::system_clock();
}

vexo_common::Status fetch_with(const Seams& s) { return s.fetch ? s.fetch() : fetch_hwcodec_config(); }

// An installed program runs from under /usr or /nix/store.
bool program_installed() {
  auto exe = platform::linux::current_exe();
  if (!exe) return false;
  const std::string p = exe->string();
  return p.rfind("/usr/", 0) == 0 || p.rfind("/nix/store/", 0) == 0;
}

bool installed(const Seams& s) { return s.is_installed ? s.is_installed() : program_installed(); }

std::once_flag HWCODEC_CONFIG_FETCH_ONCE;
std::atomic<bool> g_fetch_started{false};

}  // namespace

void set_seams(Seams s) { SEAMS().set(std::move(s)); }

vexo_common::Status fetch_hwcodec_config() {
  // While this process's own probe runs, its answer is on its way to the
  // host server: asking the server meanwhile would fetch the old record.
  if (!scrap::codec::enable_hwcodec_option() || scrap::hwcodec::hwcodec_config_is_set() ||
      scrap::hwcodec::hwcodec_check_running())
    return {};
  return get_hwcodec_config_from_server([](std::string json) { scrap::hwcodec::set_hwcodec_config(std::move(json)); });
}

void run_fetch_schedule(int delay_s, vexo_common::Clock& clock, const std::function<vexo_common::Status()>& fetch) {
  clock.sleep_for(std::chrono::seconds(1));
  if (delay_s > 0) clock.sleep_for(std::chrono::seconds(delay_s));
  static constexpr int kPauses[] = {3, 3, 6, 9};
  for (int attempt = 0;; attempt++) {
    if (fetch() || attempt == 4) return;
    clock.sleep_for(std::chrono::seconds(kPauses[attempt]));
  }
}

void hwcodec_config_fetch_once(int delay_s) {
  std::call_once(HWCODEC_CONFIG_FETCH_ONCE, [delay_s] {
    g_fetch_started = true;
    const Seams s = SEAMS().get();
    try {
      vexo_common::run_in_background("hwcodec-fetch", [s, delay_s] {
        run_fetch_schedule(delay_s, *clock_of(s), [&s] { return fetch_with(s); });
      });
    } catch (const std::system_error&) {
      // No thread: this process goes without the host server's record.
    }
  });
}

bool hwcodec_config_fetch_started() { return g_fetch_started; }

void decoder_hwcodec_config_once() {
  static std::once_flag DECODER_HWCODEC_CONFIG_ONCE;
  std::call_once(DECODER_HWCODEC_CONFIG_ONCE, [] {
    const Seams s = SEAMS().get();
    const auto clock = clock_of(s);
    const auto start = clock->now();
    const auto st = fetch_with(s);
    const auto elapsed = std::chrono::duration<double>(clock->now() - start).count();
    if (!st) NV_ERROR(kClientTarget, "Failed to get hwcodec config: {}, elapsed: {:.3}s", st.error(), elapsed);
    else NV_INFO(kClientTarget, "{:.3}s used to get hwcodec config", elapsed);
  });
}

void check_hwcodec_once() {
  static std::once_flag CHECK_HWCODEC_ONCE;
  std::call_once(CHECK_HWCODEC_ONCE, [] {
    const Seams s = SEAMS().get();
    if (!installed(s)) {
      if (s.start_local_probe) s.start_local_probe();
      else scrap::hwcodec::start_hwcodec_check();
      return;
    }
    if (s.send_check) s.send_check();
    else (void)send_check_hwcodec_blocking();
    // The probe's answer reaches the host server; this process fetches it.
    if (installed(s) && scrap::codec::enable_hwcodec_option() && !scrap::hwcodec::hwcodec_config_is_set() &&
        !hwcodec_config_fetch_started())
      hwcodec_config_fetch_once(3);
  });
}

}  // namespace ipc::hwcodec_checks
