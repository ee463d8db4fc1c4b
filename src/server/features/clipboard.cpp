#include "server/features/clipboard.h"

#include <thread>

#include "clipboard/clipboard.h"
#include "clipboard_file/handler.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::features {

namespace {

// (name, size) of each file, for the audit record.
std::vector<std::pair<std::string, std::int64_t>> file_list(const jqb::CliprdrFiles& files) {
  std::vector<std::pair<std::string, std::int64_t>> list;
  for (const auto& f : files.files()) list.emplace_back(f.name(), static_cast<std::int64_t>(f.size()));
  return list;
}

}  // namespace

bool ClipboardFeature::enabled() const {
  return host_.permissions().has(Permission::Clipboard) && !host_.peer_options().disable_clipboard;
}

bool ClipboardFeature::files_enabled() const {
  return host_.permissions().has(Permission::File) && host_.peer_options().enable_file_transfer;
}

// Runs one file-clipboard event for the connection: what goes back to the
// peer, in order. The host's own file summaries are audited, not sent.
std::vector<jqb::Message> ClipboardFeature::run_cliprdr(const jqb::Cliprdr& msg) {
  namespace cf = ::clipboard_file;
  auto ev = cf::message_to_event(msg);
  if (!ev) return {};
  if (vexo_common::version_to_number(host_.login_request().version()) < vexo_common::version_to_number("1.3.8") ||
      !files_enabled())
    return {};
  // The clipboard file system's reads reach this peer through the
  // connection's own queue.
  cf::register_peer_sender(host_.conn_id(), [conn = host_.handle()](cf::FileClipEvent e) {
    conn.send(std::make_shared<const jqb::Message>(cf::event_to_message(std::move(e))));
  });
  std::vector<jqb::Message> out;
  for (auto& m : cf::handle_cliprdr(cf::Side::Host, std::move(*ev), host_.conn_id())) {
    if (m.has_cliprdr() && m.cliprdr().has_files()) {
      host_.post_file_audit(0, "", file_list(m.cliprdr().files()));
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

vexo_common::Task<bool> ClipboardFeature::on_cliprdr(const jqb::Cliprdr& msg) {
  if (msg.has_files()) {
    // What the peer pasted here: audited whatever the file permission, since
    // the peer says it sent them.
    host_.post_file_audit(1, "", file_list(msg.files()));
    co_return true;
  }
  if ((msg.has_format_data_request() || msg.has_file_contents_request()) &&
      vexo_common::config::get_buildin_option("one-way-file-transfer") == "Y")
    co_return true;
  for (const auto& out : run_cliprdr(msg)) co_await host_.send(out);
  co_return true;
}

namespace {

// The desktop clipboard stops offering files under the host's mount.
void empty_desktop_file_clipboard() {
  namespace cf = ::clipboard_file;
  if (auto st = ::clipboard::empty_clipboard_files(::clipboard::ClipboardSide::Host, cf::mount_point(cf::Side::Host));
      !st)
    NV_ERROR(::clipboard::LOG_TARGET, "Failed to empty clipboard files: {}", st.error());
}

}  // namespace

void ClipboardFeature::on_close() {
  namespace cf = ::clipboard_file;
  cf::unregister_peer_sender(host_.conn_id());
  // Files of this peer pasted here can no longer be read; the clipboard
  // stops offering them (on a thread: the desktop clipboard may be slow).
  if (cf::unmount_clipboard_fuse_of(cf::Side::Host, host_.conn_id())) vexo_common::run_in_background("clip-empty", empty_desktop_file_clipboard);
}

void try_empty_clipboard_files(std::int32_t conn_id) {
  vexo_common::run_in_background("clip-empty", [conn_id] {
    // Another connection's files, or none: nothing of this peer to take back.
    if (::clipboard_file::empty_file_list(::clipboard_file::Side::Host, conn_id)) empty_desktop_file_clipboard();
  });
}

vexo_common::Task<std::optional<bool>> ClipboardFeature::on_message(jqb::Message& msg) {
  if (msg.has_cliprdr()) co_return co_await on_cliprdr(msg.cliprdr());
  if (!msg.has_clipboard() && !msg.has_multi_clipboards()) co_return std::nullopt;
  if (host_.conn_type() != ConnType::Remote || !enabled()) co_return true;
  // The contents are moved on, not copied: one may be hundreds of MiB.
  std::vector<jqb::Clipboard> entries;
  if (msg.has_clipboard()) {
    entries.push_back(std::move(*msg.mutable_clipboard()));
  } else {
    auto* list = msg.mutable_multi_clipboards()->mutable_clipboards();
    entries.assign(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  ::clipboard::update_clipboard(std::move(entries), ::clipboard::ClipboardSide::Host);
  co_return true;
}

SharedMessage ClipboardFeature::for_peer(SharedMessage msg) const {
  const auto& lr = host_.login_request();
  const std::string& platform = lr.my_platform();
  if (::clipboard::is_support_multi_clipboard(lr.version(), platform)) return msg;
  auto single = ::clipboard::clipboard_msg_from_data(lr.version(), platform, msg->multi_clipboards());
  if (!single) return nullptr;
  return std::make_shared<const jqb::Message>(std::move(*single));
}

}  // namespace server::features
