// Local clipboard access for both sides of a session: reading the desktop
// clipboard into a peer message, writing what a peer sent with the owner
// marker of this side (so that our own change listener does not send it
// straight back), retrying while the clipboard is busy, and the message form
// for older peers.
//
// Locks: CLIPBOARD_CONTEXT (the one writer handle) before
// CLIPBOARD_ACCESS_LOCK (held around every read and write of the desktop
// clipboard); readers take the access lock alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/access.h"
#include "clipboard/clipboard_data.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace clipboard {

// One handle on the desktop clipboard.
class ClipboardContext {
 public:
  // Five tries, 30, 60, 90 and 120 ms apart; the last error is returned.
  static vexo_common::Result<ClipboardContext> create();
  ClipboardAccess& access() { return *access_; }

 private:
  explicit ClipboardContext(std::unique_ptr<ClipboardAccess> a) : access_(std::move(a)) {}
  std::shared_ptr<ClipboardAccess> access_;
};

vexo_common::Locked<std::optional<ClipboardContext>>& CLIPBOARD_CONTEXT();
std::mutex& CLIPBOARD_ACCESS_LOCK();

// The clock the retry pauses sleep on (tests install a manual one).
vexo_common::HookSlot<std::shared_ptr<vexo_common::Clock>>& CLIPBOARD_CLOCK();

// One read, retried three times 33 ms apart while the clipboard is busy.
vexo_common::Result<std::vector<ClipboardData>> get_formats_with_retry(ClipboardContext& ctx,
                                                                       const std::vector<LocalClipboardFormat>& formats);
// A read under CLIPBOARD_ACCESS_LOCK. Without include_marked, content this
// system wrote for a peer reads as empty. Empty texts and the marker itself
// are left out.
vexo_common::Result<std::vector<ClipboardData>> read_clipboard_entries(ClipboardContext& ctx,
                                                                       const std::vector<LocalClipboardFormat>& formats,
                                                                       bool include_marked);
// The clipboard as a `multi_clipboards` message; none when it is empty,
// holds files, or cannot be read. The context is created on first use.
std::optional<jqb::Message> get_clipboard_msg(std::optional<ClipboardContext>& ctx, bool include_marked);
// The file paths on the clipboard, unless this system put them there.
std::optional<std::vector<std::string>> get_clipboard_file_urls(std::optional<ClipboardContext>& ctx);

// Writes the entries plus the side's marker through CLIPBOARD_CONTEXT; the
// error says why nothing was written.
vexo_common::Status write_clipboard(std::vector<ClipboardData> entries, ClipboardSide side);
// The same, for callers that only log a failure.
void set_clipboard(std::vector<ClipboardData> entries, ClipboardSide side);
// Converts received entries and writes them on a thread of their own;
// nothing is written when none is usable.
void update_clipboard(std::vector<jqb::Clipboard> entries, ClipboardSide side);
// Writes one file list (with the marker) on a thread of its own; an empty
// list writes nothing.
void set_clipboard_file_urls(std::vector<std::string> paths, ClipboardSide side);

// After a side's pasted files went away: when the desktop clipboard still
// offers files under `mount_path`, it is replaced by a text with the side's
// marker, so that nothing pastes from an emptied tree. The text is empty,
// except on KDE under X11 (KDE_FILE_CLIPBOARD_PLACEHOLDER).
vexo_common::Status empty_clipboard_files(ClipboardSide side, const std::string& mount_path);
inline constexpr const char* KDE_FILE_CLIPBOARD_PLACEHOLDER = "NorValis placeholder to clear the file clipboard";
// The files of a side's clipboard file system (under `mount_path`) for the
// desktop clipboard, on a thread of its own: written with the side's marker,
// or, for none, the clipboard stops offering the files the tree showed
// before (empty_clipboard_files; a failure is logged).
void write_clipboard_files(std::vector<std::string> paths, ClipboardSide side, std::string mount_path);

// The local option "allow-sync-clipboard-between-sessions" is "Y".
bool allow_sync_between_sessions();

// Text typed through the clipboard by the host's input: written with the
// host's marker to CLIPBOARD, then to PRIMARY (a failure there is only
// logged). The error when it could not be written to CLIPBOARD.
vexo_common::Status write_host_input_text(const std::string& text);

}  // namespace clipboard
