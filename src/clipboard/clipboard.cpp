#include "clipboard/clipboard.h"

#include <thread>

#include "platform/linux/session.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace clipboard {

using vexo_common::Err;
using vexo_common::ErrorKind;
using namespace std::chrono_literals;

namespace {
// KDE's clipboard history takes an empty text as no change and would keep
// offering the emptied files: there the replacement is a text of its own.
std::string replacement_text() {
  if (platform::linux::is_kde() && platform::linux::treat_session_as_x11()) return KDE_FILE_CLIPBOARD_PLACEHOLDER;
  return {};
}

vexo_common::Clock& clock() {
  auto c = CLIPBOARD_CLOCK().get();
  static const auto real = vexo_common::system_clock();
  return c ? *c : *real;
}
// Opens the clipboard handle `ctx` on first use; the reason when the
// display server offers none.
vexo_common::Status open_context(std::optional<ClipboardContext>& ctx) {
  if (ctx) return {};
  auto c = ClipboardContext::create();
  if (!c) return c.err();
  ctx.emplace(std::move(*c));
  return {};
}

// The same for the process's handle, whose lock the caller holds; a failure
// is logged.
bool open_shared_context(std::optional<ClipboardContext>& ctx) {
  auto st = open_context(ctx);
  if (!st) NV_ERROR(LOG_TARGET, "Failed to create clipboard context: {}", st.error());
  return static_cast<bool>(st);
}

}  // namespace

vexo_common::Locked<std::optional<ClipboardContext>>& CLIPBOARD_CONTEXT() {
  static vexo_common::Locked<std::optional<ClipboardContext>> ctx;
  return ctx;
}

std::mutex& CLIPBOARD_ACCESS_LOCK() {
  static std::mutex m;
  return m;
}

vexo_common::HookSlot<std::shared_ptr<vexo_common::Clock>>& CLIPBOARD_CLOCK() {
  static vexo_common::HookSlot<std::shared_ptr<vexo_common::Clock>> slot;
  return slot;
}

vexo_common::Result<ClipboardContext> ClipboardContext::create() {
  std::optional<Err> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) clock().sleep_for(std::chrono::milliseconds(30 * attempt));
    auto a = open_clipboard_access();
    if (a) return ClipboardContext(std::move(*a));
    last = a.err();
  }
  return *last;
}

vexo_common::Result<std::vector<ClipboardData>> get_formats_with_retry(
    ClipboardContext& ctx, const std::vector<LocalClipboardFormat>& formats) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    auto r = ctx.access().get(formats);
    if (r) {
      std::vector<ClipboardData> out;
      for (auto& e : *r)
        if (e) out.push_back(std::move(*e));
      return out;
    }
    if (!r.is(ErrorKind::WouldBlock)) {
      NV_ERROR(LOG_TARGET, "Failed to get clipboard formats, {}", r.error());
      return r.err();
    }
    NV_DEBUG(LOG_TARGET, "Failed to get clipboard formats, clipboard is occupied, retrying... {}", attempt);
    clock().sleep_for(33ms);
    if (attempt == kTries)
      return Err(ErrorKind::WouldBlock,
                 "Failed to get clipboard formats, clipboard is occupied, " + std::to_string(kTries) + " retries failed");
  }
}

vexo_common::Result<std::vector<ClipboardData>> read_clipboard_entries(
    ClipboardContext& ctx, const std::vector<LocalClipboardFormat>& formats, bool include_marked) {
  std::lock_guard access(CLIPBOARD_ACCESS_LOCK());
  if (!include_marked) {
    // The marker alone first: what this system wrote for a peer is not read
    // back at all, so a large content received is held once, by the writer,
    // and not copied again by the reader that sees it change.
    auto marker = get_formats_with_retry(ctx, {{LocalClipboardFormat::Kind::Special, OWNER_MARKER_NAME}});
    if (!marker) return marker;
    if (is_marked(*marker)) return std::vector<ClipboardData>{};
  }
  auto r = get_formats_with_retry(ctx, formats);
  if (!r) return r;
  // Written anew between the two reads: the whole read tells.
  if (!include_marked && is_marked(*r)) return std::vector<ClipboardData>{};
  std::vector<ClipboardData> out;
  for (auto& e : *r) {
    if (auto* t = std::get_if<Text>(&e); t && t->text.empty()) continue;
    if (auto* s = std::get_if<Special>(&e); s && s->name == OWNER_MARKER_NAME) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<jqb::Message> get_clipboard_msg(std::optional<ClipboardContext>& ctx, bool include_marked) {
  if (!open_context(ctx)) return std::nullopt;
  auto entries = read_clipboard_entries(*ctx, CONTENT_FORMATS(), include_marked);
  if (!entries) {
    NV_ERROR(LOG_TARGET, "Failed to get clipboard content. {}", entries.error());
    if (entries.is(ErrorKind::Closed)) ctx.reset();  // the next read connects again
    return std::nullopt;
  }
  if (entries->empty()) return std::nullopt;
  for (const auto& e : *entries)
    if (std::holds_alternative<FileUrl>(e)) return std::nullopt;
  jqb::Message msg;
  auto* multi = msg.mutable_multi_clipboards();
  for (const auto& e : *entries)
    if (auto c = to_wire(e)) *multi->add_clipboards() = std::move(*c);
  if (multi->clipboards_size() == 0) return std::nullopt;
  return msg;
}

std::optional<std::vector<std::string>> get_clipboard_file_urls(std::optional<ClipboardContext>& ctx) {
  if (!open_context(ctx)) return std::nullopt;
  auto entries = read_clipboard_entries(*ctx, FILE_URL_FORMATS(), false);
  if (!entries) {
    NV_ERROR(LOG_TARGET, "Failed to get clipboard file urls. {}", entries.error());
    if (entries.is(ErrorKind::Closed)) ctx.reset();
    return std::nullopt;
  }
  for (auto& e : *entries) {
    if (auto* f = std::get_if<FileUrl>(&e)) {
      if (f->paths.empty()) return std::nullopt;
      return std::move(f->paths);
    }
  }
  return std::nullopt;
}

vexo_common::Status write_clipboard(std::vector<ClipboardData> entries, ClipboardSide side) {
  auto& holder = CLIPBOARD_CONTEXT();
  std::lock_guard lk(holder.lock);
  if (!open_shared_context(holder.value)) return vexo_common::Err("no clipboard on this desktop");
  add_owner_marker(entries, side);
  const auto shared = std::make_shared<const std::vector<ClipboardData>>(std::move(entries));
  std::lock_guard access(CLIPBOARD_ACCESS_LOCK());
  auto st = holder.value->access().set(shared, Selection::Clipboard);
  if (!st && st.is(ErrorKind::Closed)) {
    // The display server went away (a restarted compositor): one more try
    // on a fresh handle, which is kept.
    holder.value.reset();
    if (st = open_context(holder.value); st) st = holder.value->access().set(shared, Selection::Clipboard);
  }
  if (st) NV_DEBUG(LOG_TARGET, "clipboard updated on {}", side_name(side));
  return st;
}

void set_clipboard(std::vector<ClipboardData> entries, ClipboardSide side) {
  if (auto st = write_clipboard(std::move(entries), side); !st) NV_DEBUG(LOG_TARGET, "Failed to set clipboard: {}", st.error());
}

namespace {

// Received clipboards are written one at a time by one thread, and only the
// latest waits: a peer sending messages faster than they decode makes the
// host hold one decoded clipboard and one waiting message, not one of each
// per message.
struct PendingUpdates {
  std::optional<std::pair<std::vector<jqb::Clipboard>, ClipboardSide>> next;
  bool writing = false;
};
vexo_common::Locked<PendingUpdates>& PENDING_UPDATES() {
  static vexo_common::Locked<PendingUpdates> p;
  return p;
}

// The shared writer lets go of what it put on the clipboard.
void release_written() {
  auto& holder = CLIPBOARD_CONTEXT();
  std::lock_guard lk(holder.lock);
  if (!holder.value) return;
  std::lock_guard access(CLIPBOARD_ACCESS_LOCK());
  holder.value->access().release();
}

void write_pending_updates() {
  for (;;) {
    auto job = PENDING_UPDATES().with([](PendingUpdates& p) {
      auto next = std::exchange(p.next, std::nullopt);
      if (!next) p.writing = false;
      return next;
    });
    if (!job) return;
    const ClipboardSide side = job->second;
    // What the peer sent last goes before this one is decoded, so the host
    // holds one content at a time; a message that plainly gives nothing
    // leaves the clipboard as it is.
    if (may_give_content(job->first)) release_written();
    auto data = clipboard_entries_from_msg(std::move(job->first));
    job.reset();
    if (data.empty()) continue;
    set_clipboard(std::move(data), side);
  }
}

}  // namespace

void update_clipboard(std::vector<jqb::Clipboard> entries, ClipboardSide side) {
  const bool start = PENDING_UPDATES().with([&](PendingUpdates& p) {
    p.next.emplace(std::move(entries), side);
    return !std::exchange(p.writing, true);
  });
  if (start) vexo_common::run_in_background("clip-write", write_pending_updates);
}

void set_clipboard_file_urls(std::vector<std::string> paths, ClipboardSide side) {
  if (paths.empty()) return;
  vexo_common::run_in_background("clip-files", [paths = std::move(paths), side]() mutable {
    std::vector<ClipboardData> entries;
    entries.emplace_back(FileUrl{std::move(paths)});
    set_clipboard(std::move(entries), side);
  });
}

vexo_common::Status empty_clipboard_files(ClipboardSide side, const std::string& mount_path) {
  auto& holder = CLIPBOARD_CONTEXT();
  std::lock_guard lk(holder.lock);
  if (auto st = open_context(holder.value); !st) {
    NV_ERROR(LOG_TARGET, "Failed to create clipboard context: {}", st.error());
    return vexo_common::Err("Failed to create clipboard context: " + st.error());
  }
  std::lock_guard access(CLIPBOARD_ACCESS_LOCK());
  auto entries = get_formats_with_retry(*holder.value, {{LocalClipboardFormat::Kind::FileUrl, {}}});
  if (!entries) return {};
  bool ours = false;
  for (const auto& e : *entries)
    if (const auto* f = std::get_if<FileUrl>(&e))
      for (const auto& p : f->paths) ours = ours || p.starts_with(mount_path);
  if (!ours) return {};
  std::vector<ClipboardData> replacement{Text{replacement_text()}};
  add_owner_marker(replacement, side);
  (void)holder.value->access().set(std::make_shared<const std::vector<ClipboardData>>(std::move(replacement)),
                                   Selection::Clipboard);
  return {};
}

void write_clipboard_files(std::vector<std::string> paths, ClipboardSide side, std::string mount_path) {
  if (!paths.empty()) return set_clipboard_file_urls(std::move(paths), side);
  vexo_common::run_in_background("clip-empty", [side, mount_path = std::move(mount_path)] {
    if (auto st = empty_clipboard_files(side, mount_path); !st)
      NV_ERROR(LOG_TARGET, "Failed to empty clipboard files: {}", st.error());
  });
}

bool allow_sync_between_sessions() {
  return vexo_common::config::LocalConfig::get_option("allow-sync-clipboard-between-sessions") == "Y";
}

vexo_common::Status write_host_input_text(const std::string& text) {
  auto& holder = CLIPBOARD_CONTEXT();
  std::lock_guard lk(holder.lock);
  if (!open_shared_context(holder.value)) return vexo_common::Err("no clipboard on this desktop");
  std::vector<ClipboardData> entries{Text{text}};
  add_owner_marker(entries, ClipboardSide::Host);
  const auto shared = std::make_shared<const std::vector<ClipboardData>>(std::move(entries));
  std::lock_guard access(CLIPBOARD_ACCESS_LOCK());
  if (auto st = holder.value->access().set(shared, Selection::Clipboard); !st) return st;
  // Shift+Insert pastes PRIMARY in some programs (xterm among them): the
  // text goes there too, and a paste through CLIPBOARD still works without.
  if (auto st = holder.value->access().set(shared, Selection::Primary); !st)
    NV_WARN(LOG_TARGET, "Failed to set PRIMARY clipboard with owner marker: {}", st.error());
  return {};
}

}  // namespace clipboard
