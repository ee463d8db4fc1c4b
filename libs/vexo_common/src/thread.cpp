#include "vexo_common/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>

#include "vexo_common/log.h"

namespace vexo_common {

namespace {

constexpr const char* kTarget = "vexo_common::thread";

// Set once the jobs' registry is gone (the process is ending): a job started
// after that runs on the caller's thread.
std::atomic<bool> g_background_gone{false};

// The jobs of run_in_background. Ended jobs are joined at the next start;
// the rest when the process's statics are destroyed. A process that ends by
// quick_exit destroys no statics: there the ended jobs are joined by an exit
// hook, while the running ones are asked to stop and left to the end (their
// objects stay, as quick_exit destroys nothing, and waiting for them could
// hold the end up).
void join_ended_background_at_quick_exit();

class Background {
 public:
  Background() { std::at_quick_exit(join_ended_background_at_quick_exit); }
  ~Background() {
    g_background_gone.store(true);
    std::list<Job> jobs;
    {
      std::lock_guard lk(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job.thread.request_stop();
    jobs.clear();  // joins each
  }

  void start(std::string_view name, std::function<void(const StopToken&)> fn) {
    std::list<Job> ended;
    std::lock_guard lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (*it->done) ended.splice(ended.end(), jobs_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back(Job{done, Thread(name, [fn = std::move(fn), done](const StopToken& stop) {
                          struct Ended {
                            std::atomic<bool>& done;
                            ~Ended() { done.store(true); }
                          } ended{*done};
                          fn(stop);
                        })});
    // `ended` joins here: those bodies have returned, so the wait is short.
  }

  void join_ended_and_stop_the_rest() {
    std::list<Job> ended;
    {
      std::lock_guard lk(mu_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        auto next = std::next(it);
        if (*it->done) ended.splice(ended.end(), jobs_, it);
        else it->thread.request_stop();
        it = next;
      }
    }
    ended.clear();
  }

 private:
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    Thread thread;
  };
  std::mutex mu_;
  std::list<Job> jobs_;
};

Background& background() {
  static Background b;
  return b;
}

void join_ended_background_at_quick_exit() {
  if (!g_background_gone.load()) background().join_ended_and_stop_the_rest();
}

// Set once the joiner is gone (the process is ending).
std::atomic<bool> g_joiner_gone{false};

// Joins the threads whose owner was dropped on the thread itself, which
// cannot join itself: each is joined once its body has unwound. At the
// process's exit the joiner waits for the ones handed to it.
class Joiner {
 public:
  ~Joiner() {
    g_joiner_gone.store(true);
    handed_.close();  // the loop joins what is queued, then ends; `thread_` joins it
  }
  // False once the joiner no longer takes threads; `t` then stays with the caller.
  bool take(std::thread& t) { return handed_.try_send(t) == SendResult::Sent; }

 private:
  Channel<std::thread> handed_;
  Thread thread_{"thread-joiner", [this] {
                   while (auto t = handed_.receive_blocking()) t->join();
                 }};
};

Joiner& joiner() {
  static Joiner j;
  return j;
}

// The handle of the calling thread, from its own owner: joined by the joiner.
// Once the process's statics are gone nobody is left to join it; the thread
// is ending with the process, so its handle is kept (never destroyed, as a
// joinable std::thread's destructor would end the process).
void let_go(std::thread& self) {
  if (!self.joinable()) return;
  if (!g_joiner_gone.load() && joiner().take(self)) return;
  new std::thread(std::move(self));
}

}  // namespace

void Thread::run_body(const std::string& name, void (*call)(void*), void* ctx) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    call(ctx);
  } catch (const std::exception& e) {
    NV_ERROR(kTarget, "thread {} ended by an exception: {}", name, e.what());
  } catch (...) {
    NV_ERROR(kTarget, "thread {} ended by an unknown exception", name);
  }
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    request_stop();
    join();
    let_go(thread_);  // this thread assigned over its own handle
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  request_stop();
  join();
  // Still joinable only when the thread itself drops its owner: its body is
  // ending, and the joiner joins it once it has.
  let_go(thread_);
}

void Thread::request_stop() const {
  if (stop_.signal_) stop_.request();
}

void Thread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void detail::start_background(std::string_view name, std::function<void(const StopToken&)> job) {
  if (g_background_gone.load()) {
    job(StopToken());
    return;
  }
  background().start(name, std::move(job));
}

void retire(Thread thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  auto held = std::make_shared<Thread>(std::move(thread));
  run_in_background("retire", [held] { held->join(); });
}

}  // namespace vexo_common
