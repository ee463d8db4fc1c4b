// Who is on the other end of a local channel: the peer's credentials as the
// kernel reports them, the active graphical user, and the admission check of
// the root-served protected channels.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace ipc {

inline constexpr const char* LOG_TARGET_AUTH = "libnorvalis::ipc::ipc_auth";

struct PeerCred {
  std::optional<pid_t> pid;  // absent when the call fails or reports 0
  std::optional<uid_t> uid;  // absent when the call fails
};
// SO_PEERCRED of a connected Unix socket.
PeerCred peer_cred(int fd);
std::optional<uid_t> peer_uid(int fd);

// The active seat0 session and the cache of its user that the root
// supervisor installs are the platform layer's; the channels name them here.
using platform::linux::ActiveUsernameSource;
using platform::linux::is_login_screen_wayland;
using platform::linux::seat0_session_values;
using platform::linux::set_cached_active_username_source;

// Parses a uid text as the active-user lookup does: trimmed, decimal, a
// leading "+" accepted. Logs and gives none for an empty or bad text.
std::optional<std::uint32_t> parse_active_uid(std::string_view text);
// The same without a word in the log (none for an empty or bad text).
std::optional<std::uint32_t> uid_from_text(std::string_view text);
// The uid of the active graphical user, when there is one.
std::optional<std::uint32_t> active_user_uid();

// The canonical path of the program that process `pid` (0: this process)
// was started from. A process whose file was replaced since (the program
// upgraded in place while it runs) gives the path it was started from, where
// the replacement now is.
vexo_common::Result<std::filesystem::path> installed_exe_path(pid_t pid);

// The peer process runs the program installed at this process's path.
vexo_common::Status check_peer_exe(pid_t pid, std::string_view postfix);

// Admits a peer of a protected (root-served) channel: root or the active
// user, running this very program. Logs and refuses everything else.
bool check_protected_peer(int fd, std::string_view postfix);

// ---- admission without holding up an accept loop ----------------------------------
//
// A protected channel's accept loop must take connections as fast as another
// local user can make them: else that user's flood fills the listen queue and
// the service's own consumers find it full. So the loop refuses on the
// kernel's credentials alone whoever can never be admitted, and leaves the
// slow part of the check (/proc, the session lookup) to a background thread,
// a bounded number at a time.

// The active user as far as it is known: `uid` none when nobody is active.
struct KnownActiveUid {
  std::optional<std::uint32_t> uid;
};

// The active user as an accept loop reads it without waiting. `lookup` gives
// the active user's uid (the root supervisor's cache, else the seat's
// session, which may run loginctl): when the supervisor's cache is set it is
// asked at every call (it answers from the cache at once); otherwise its last
// answer is kept for kLifetime and asked again in the background, one lookup
// at a time, once it is older than kRefreshAfter, so that a stream of
// connections costs a lookup every so often rather than one each.
class RecentActiveUid {
 public:
  using Lookup = std::function<std::optional<std::uint32_t>()>;
  static constexpr std::chrono::milliseconds kRefreshAfter{500};
  static constexpr std::chrono::milliseconds kLifetime{2000};

  explicit RecentActiveUid(Lookup lookup, std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());
  // None while no answer is recent enough (a lookup has been started then).
  std::optional<KnownActiveUid> now();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The throttled line check_protected_peer writes when it refuses a peer that
// is neither root nor the active user (`active`), or whose credentials
// cannot be read.
void refuse_foreign_peer(const PeerCred& cred, std::optional<std::uint32_t> active, std::string_view postfix);

// The part of check_protected_peer that never waits: refuses (logging as it
// does) a peer whose credentials cannot be read, or that is neither root nor
// the active user as `known` tells. False: the full check decides (root, the
// active user, or nobody known to be active).
bool refuse_protected_peer_at_once(const PeerCred& cred, const std::optional<KnownActiveUid>& known,
                                   std::string_view postfix);

// The bounds of PeerCheckSlots on the protected channels.
inline constexpr int kPeerChecksPerUid = 4;
inline constexpr int kPeerChecksInAll = 16;

// Peer checks running at once on a channel: at most `per_uid` for one peer
// uid and `total` in all, so that one user's connections never hold the
// checks of another (root's consumer among them). `in_flight`, when given,
// counts the checks of all uids.
class PeerCheckSlots {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), uid_(o.uid_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class PeerCheckSlots;
    Slot(PeerCheckSlots* owner, uid_t uid) : owner_(owner), uid_(uid) {}
    PeerCheckSlots* owner_;
    uid_t uid_;
  };

  PeerCheckSlots(int per_uid, int total, std::atomic<int>* in_flight = nullptr);
  PeerCheckSlots(const PeerCheckSlots&) = delete;
  PeerCheckSlots& operator=(const PeerCheckSlots&) = delete;
  // A slot for a check of a peer of `uid`; none when its share or the whole
  // is taken. The slots must not outlive this.
  std::optional<Slot> take(uid_t uid);

 private:
  const int per_uid_, total_;
  std::atomic<int> own_count_{0};
  std::atomic<int>& in_flight_;
  std::mutex mu_;
  std::map<uid_t, int> by_uid_;
};

// Runs `check` (a peer check: it reads /proc and may look up the session) on
// a background thread named `name` and gives its verdict; false when no
// thread could be started.
vexo_common::Task<bool> check_in_background(std::string name, std::function<bool()> check);

// Test-only: forget earlier rejections so the next one is logged.
void reset_rejection_throttle_for_tests();

}  // namespace ipc
