#include "widgets/peer_tab_parts.h"

#include "widgets/vq/vq_components.h"

namespace app::desktop {

std::string platformGlyph(const std::string& platform) {
  if (platform == "Linux") return "terminal";
  if (platform == "Mac OS") return "laptop_mac";
  if (platform == "Android") return "phone_android";
  if (platform.empty()) return "";
  return "desktop_windows";
}

void showDeleteDialog(OverlayDialogManager* dm, std::shared_ptr<std::string> tag, const std::string& title,
                      std::function<void()> confirm) {
  *tag = dm->show([title, confirm, dm, tag] {
    DialogFrame f;
    f.content = msgboxContent("error", title, "vq-cannot-undo", {});
    auto cancel = [dm, tag] { dm->dismissByTag(*tag); };
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                 dialogButton("Delete", theme::VqButtonVariant::danger, confirm)};
    f.onSubmit = confirm;
    f.onCancel = cancel;
    return f;
  });
}

}  // namespace app::desktop
