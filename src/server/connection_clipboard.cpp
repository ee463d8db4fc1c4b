#include "server/connection_clipboard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "clipboard/clipboard.h"
#include "clipboard_file/handler.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "server/connection.h"
#include "server/connection_files.h"

namespace server::connection {

namespace {

// Runs one file-clipboard event for the connection: what goes back to the
// peer, in order. The host's own file summaries are audited, not sent.
std::vector<jqb::Message> run_cliprdr(Connection& conn, const jqb::Cliprdr& msg) {
  namespace cf = ::clipboard_file;
  auto ev = cf::message_to_event(msg);
  if (!ev) return {};
  if (vexo_common::version_to_number(conn.login_request().version()) < vexo_common::version_to_number("1.3.8") ||
      !conn.file_clipboard_enabled())
    return {};
  // The clipboard file system's reads reach this peer through the
  // connection's own queue.
  cf::register_peer_sender(conn.id(), [tx = conn.handle().tx](cf::FileClipEvent e) {
    tx(std::make_shared<const jqb::Message>(cf::event_to_message(std::move(e))));
  });
  std::vector<jqb::Message> out;
  for (auto& m : cf::handle_cliprdr(cf::Side::Host, std::move(*ev), conn.id())) {
    if (m.has_cliprdr() && m.cliprdr().has_files()) {
      conn.post_clipboard_file_audit(0, m.cliprdr().files());
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

vexo_common::Task<bool> on_cliprdr(Connection& conn, const jqb::Cliprdr& msg) {
  if (msg.has_files()) {
    // What the peer pasted here: audited whatever the file permission, since
    // the peer says it sent them.
    conn.post_clipboard_file_audit(1, msg.files());
    co_return true;
  }
  if ((msg.has_format_data_request() || msg.has_file_contents_request()) &&
      vexo_common::config::get_buildin_option("one-way-file-transfer") == "Y")
    co_return true;
  for (const auto& out : run_cliprdr(conn, msg)) co_await conn.send(out);
  co_return true;
}

}  // namespace

void Connection::post_clipboard_file_audit(std::uint8_t type, const jqb::CliprdrFiles& files) {
  if (audit_file_url_.empty() || !executor_) return;
  std::vector<std::pair<std::string, std::int64_t>> list;
  for (const auto& f : files.files()) list.emplace_back(f.name(), static_cast<std::int64_t>(f.size()));
  auto record = file_audit_record(id_, login_request_.my_id(), login_request_.my_name(), ip_, type, "",
                                  std::move(list), nlohmann::json::object());
  boost::asio::co_spawn(
      *executor_,
      [poster = deps_.audit_poster, url = audit_file_url_, record = std::move(record)]() -> vexo_common::Task<void> {
        auto st = co_await poster(url, record);
        if (!st) log_ignored(st.error());
      },
      boost::asio::detached);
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

void on_clipboard_connection_end(Connection& conn) {
  namespace cf = ::clipboard_file;
  cf::unregister_peer_sender(conn.id());
  // Files of this peer pasted here can no longer be read; the clipboard
  // stops offering them (on a thread: the desktop clipboard may be slow).
  if (cf::unmount_clipboard_fuse_of(cf::Side::Host, conn.id())) std::thread(empty_desktop_file_clipboard).detach();
}

void try_empty_clipboard_files(std::int32_t conn_id) {
  std::thread([conn_id] {
    // Another connection's files, or none: nothing of this peer to take back.
    if (::clipboard_file::empty_file_list(::clipboard_file::Side::Host, conn_id)) empty_desktop_file_clipboard();
  }).detach();
}

vexo_common::Task<std::optional<bool>> on_clipboard_message(Connection& conn, const jqb::Message& msg) {
  if (msg.has_cliprdr()) co_return co_await on_cliprdr(conn, msg.cliprdr());
  if (!msg.has_clipboard() && !msg.has_multi_clipboards()) co_return std::nullopt;
  if (conn.conn_type() != ConnType::Remote || !conn.clipboard_enabled()) co_return true;
  std::vector<jqb::Clipboard> entries;
  if (msg.has_clipboard()) {
    entries.push_back(msg.clipboard());
  } else {
    entries.assign(msg.multi_clipboards().clipboards().begin(), msg.multi_clipboards().clipboards().end());
  }
  ::clipboard::update_clipboard(std::move(entries), ::clipboard::ClipboardSide::Host);
  co_return true;
}

SharedMessage clipboard_for_peer(const Connection& conn, SharedMessage msg) {
  const auto& lr = conn.login_request();
  const std::string& platform = lr.my_platform();
  if (::clipboard::is_support_multi_clipboard(lr.version(), platform)) return msg;
  auto single = ::clipboard::clipboard_msg_from_data(lr.version(), platform, msg->multi_clipboards());
  if (!single) return nullptr;
  return std::make_shared<const jqb::Message>(std::move(*single));
}

}  // namespace server::connection
