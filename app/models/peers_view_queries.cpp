#include "models/peers_view_queries.h"

#include <vector>

namespace app::models {

PeersViewQueries::PeersViewQueries(CoreApi& core, Scheduler& sched)
    : core_(core), sched_(sched), lastChange_(sched.monotonic_ms()), lastQueryTime_(sched.monotonic_ms()) {
  std::weak_ptr<bool> alive = alive_;
  core_.mainIsUsingPublicServer().then([this, alive](const Result<bool>& r) {
    if (alive.expired()) return;
    publicServer_ = !r || *r;
    if (!publicServer_) intervalMs_ = 6000;
    loop_ = Timer(sched_, sched_.schedule(Millis(300), [this] { tick(); }, true));
  });
}

PeersViewQueries::~PeersViewQueries() { *alive_ = false; }

void PeersViewQueries::send() {
  if (cur_.empty()) return;
  core_.queryOnlines(std::vector<std::string>(cur_.begin(), cur_.end())).detachLogged();
}

void PeersViewQueries::loadOrChangeQuery(bool load) {
  if (!cur_.empty()) {
    send();
    queryCount_ = 0;
  }
  lastQuery_ = cur_;
  const auto now = sched_.monotonic_ms();
  if (load) {
    lastChange_ = now;
  } else {
    // The periodic rule may send again at its next check.
    lastQueryTime_ = now - intervalMs_;
  }
}

void PeersViewQueries::onLoad(Ids ids) {
  cur_ = std::move(ids);
  loadOrChangeQuery(true);
}

void PeersViewQueries::setVisible(Ids ids) {
  cur_ = std::move(ids);
  lastChange_ = sched_.monotonic_ms();
}

void PeersViewQueries::onWindowFocus() {
  queryCount_ = 0;
  isActive_ = true;
}

void PeersViewQueries::onWindowBlur() {
  queryCount_ = 3;
  isActive_ = false;
}

void PeersViewQueries::tick() {
  const auto now = sched_.monotonic_ms();
  if (cur_ == lastQuery_) {
    if (isActive_ && (queryCount_ < 3 || !publicServer_) && now - lastQueryTime_ >= intervalMs_ && !cur_.empty()) {
      send();
      lastQueryTime_ = now;
      ++queryCount_;
    }
  } else if (now - lastChange_ > 1000) {
    loadOrChangeQuery(false);
  }
}

}  // namespace app::models
