/*
 * Joins a consent prompt model to a dialog of the overlay manager. The model holds the busy and
 * remember states, and the builder given to show() reads them whenever it makes the frame. The
 * widgets' handlers pass the user's choice to the model, which closes or rebuilds the dialog
 * through the callbacks set here. Those callbacks share one tag string, filled in only when show()
 * returns.
 */
#include "widgets/wayland_keyboard_dialog.h"

#include "models/common/debug_print.h"
#include "models/wayland_keyboard_prompt.h"
#include "widgets/vq/dialog_blocks.h"

namespace app::desktop {

void showWaylandKeyboardInputWarningDialog(OverlayDialogManager& dm, WaylandKeyboardDialogEnv env,
                                           std::function<Task<void>()> guardedAction) {
  OverlayDialogManager* mgr = &dm;
  auto tag = std::make_shared<std::string>();
  models::WaylandKeyboardPromptDeps d;
  d.connectionId = env.connectionId;
  d.peerId = env.peerId;
  d.core = env.core;
  d.guardedAction = std::move(guardedAction);
  d.close = [mgr, tag] { mgr->dismissByTag(*tag); };
  d.rebuild = [mgr, tag] {
    // Throwing tells the model that no dialog is left to show its state, where a plain return
    // would look like success.
    if (!mgr->existing(*tag)) throw std::runtime_error("the dialog is gone");
    mgr->rebuild(*tag);
  };
  // The model hands over a translation key, looked up here; without a toast handler it is dropped.
  d.toast = [toast = env.toast](const std::string& key) {
    if (toast) toast(tr(key));
  };
  auto prompt = models::WaylandKeyboardPrompt::create(std::move(d));
  auto openUrl = env.openUrl;
  *tag = dm.show([prompt, openUrl] {
    // The builder's own capture keeps the prompt alive, while the handlers hold it weakly, so one
    // that fires after the prompt is gone does nothing.
    std::weak_ptr<models::WaylandKeyboardPrompt> weak = prompt;
    const bool busy = prompt->busy();
    DialogFrame f;
    auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    col->pack_start(*msgboxContent("", "wayland-keyboard-input-disabled-tip", "wayland-keyboard-input-consent-tip", {}),
                    Gtk::PACK_SHRINK);
    std::function<void()> openWhy;
    // While busy the link gets an empty handler.
    if (!busy) {
      openWhy = [openUrl] {
        if (openUrl) {
          openUrl(kWaylandKeyboardIssueUrl);
        } else {
          debugPrint("Failed to open Wayland keyboard issue URL");
        }
      };
    }
    auto* why = Gtk::make_managed<VqTextLink>(tr("Why this happens"), openWhy);
    why->set_name("wayland-keyboard-why");
    col->pack_start(*why, Gtk::PACK_SHRINK);
    auto* remember = Gtk::make_managed<VqCheckRow>(tr("remember-wayland-keyboard-choice-tip"));
    remember->set_name("wayland-keyboard-remember");
    remember->set_active(prompt->remember());
    remember->set_sensitive(!busy);
    remember->signal_toggled().connect([weak, remember] {
      if (auto q = weak.lock()) q->setRemember(remember->get_active());
    });
    col->pack_start(*remember, Gtk::PACK_SHRINK);
    f.content = col;
    f.maxWidth = 500;
    auto cancel = [weak] {
      if (auto q = weak.lock()) q->cancel();
    };
    auto ok = [weak] {
      if (auto q = weak.lock()) q->ok().detachLogged();
    };
    auto* c = dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel);
    auto* o = dialogButton("OK", theme::VqButtonVariant::primary, ok);
    c->set_sensitive(!busy);
    o->set_sensitive(!busy);
    f.actions = {c, o};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return f;
  });
}

}  // namespace app::desktop
