#include "server/services/clipboard_service.h"

#include <functional>

#include "clipboard/clipboard.h"
#include "clipboard/listener.h"
#include "clipboard_file/handler.h"
#include "message.pb.h"
#include "server/services/input_service.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"

namespace server::clipboard_service {

namespace listener = ::clipboard::clipboard_listener;
using namespace std::chrono_literals;

std::optional<std::string> text_prefix(std::span<const std::uint8_t> content) {
  return ::clipboard::utf8_prefix(content, 4096);
}

bool is_recent_injected(const jqb::Message& msg) {
  if (!msg.has_multi_clipboards()) return false;
  for (const auto& c : msg.multi_clipboards().clipboards()) {
    if (c.format() != jqb::Text) continue;
    ::clipboard::Bytes content(c.content().begin(), c.content().end());
    if (c.compress()) content = vexo_common::compress::decompress(content);
    auto prefix = text_prefix(content);
    if (prefix && input_service::is_recent_input_text(*prefix)) return true;
  }
  return false;
}

namespace {

// Runs `on_change` with the service's clipboard handle on every change of the
// host's clipboard, until the service stops or the listener does (its error
// is then the service's).
vexo_common::Status on_clipboard_changes(
    const std::shared_ptr<ServiceCore>& core,
    const std::function<void(std::optional<::clipboard::ClipboardContext>&)>& on_change) {
  auto events = std::make_shared<listener::EventChannel>();
  if (auto st = listener::subscribe(core->name, events); !st) return st;
  std::optional<::clipboard::ClipboardContext> ctx;
  vexo_common::Status result;
  while (core->ok()) {
    auto ev = events->receive_for(*vexo_common::system_clock(), 333ms);
    if (!ev) continue;
    if (std::holds_alternative<listener::Stopped>(*ev)) {
      NV_DEBUG(LOG_TARGET, "Clipboard listener stopped");
      break;
    }
    if (auto* err = std::get_if<listener::StoppedWithError>(&*ev)) {
      result = vexo_common::Err("Clipboard listener stopped with error: " + err->error);
      break;
    }
    on_change(ctx);
  }
  listener::unsubscribe(core->name);
  return result;
}

vexo_common::Status clipboard_body(std::shared_ptr<ServiceCore> core) {
  return on_clipboard_changes(core, [&core](std::optional<::clipboard::ClipboardContext>& ctx) {
    auto msg = ::clipboard::get_clipboard_msg(ctx, false);
    if (!msg) {
      NV_DEBUG(LOG_TARGET, "Clipboard changed: nothing to send");
      return;
    }
    if (is_recent_injected(*msg)) {
      NV_DEBUG(LOG_TARGET, "Skip clipboard sync for recent Wayland keyboard injection");
      return;
    }
    NV_DEBUG(LOG_TARGET, "Send clipboard ({} entries) to the subscribers", msg->multi_clipboards().clipboards_size());
    core->broadcast(std::make_shared<const jqb::Message>(std::move(*msg)));
  });
}

// "file-clipboard": files copied on the host are offered to the subscribers.
vexo_common::Status file_clipboard_body(std::shared_ptr<ServiceCore> core) {
  return on_clipboard_changes(core, [&core](std::optional<::clipboard::ClipboardContext>& ctx) {
    auto paths = ::clipboard::get_clipboard_file_urls(ctx);
    if (!paths) return;
    if (auto st = ::clipboard_file::build_local_file_list(*paths); !st) {
      NV_ERROR(LOG_TARGET, "Failed to sync clipboard files: {}", st.error());
      return;
    }
    core->broadcast(std::make_shared<const jqb::Message>(
        ::clipboard_file::event_to_message(::clipboard_file::file_format_list())));
  });
}

}  // namespace

std::unique_ptr<Service> new_service(const std::string& name) {
  // Files pasted from a peer go on the host's clipboard with its marker.
  ::clipboard_file::set_clipboard_files_writer([](std::vector<std::string> paths, ::clipboard_file::Side side) {
    ::clipboard::write_clipboard_files(std::move(paths),
                                       side == ::clipboard_file::Side::Host ? ::clipboard::ClipboardSide::Host
                                                                            : ::clipboard::ClipboardSide::Client,
                                       ::clipboard_file::mount_point(side));
  });
  // The host's typing through the clipboard writes with the host's marker.
  input_service::CLIPBOARD_TEXT_WRITER().set(
      [](const std::string& text) { return ::clipboard::write_host_input_text(text); });
  if (name == "clipboard") return CoreService::start(name, false, clipboard_body);
  if (name == "file-clipboard") return CoreService::start(name, false, file_clipboard_body);
  return CoreService::without_worker(name, false);
}

}  // namespace server::clipboard_service
