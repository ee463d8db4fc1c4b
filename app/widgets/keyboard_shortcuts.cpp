#include "widgets/keyboard_shortcuts.h"

#include <memory>

#include "widgets/dialog.h"
#include "widgets/own_modal_dialog.h"
#include "widgets/gdk_key_event.h"
#include "widgets/vq/shortcut_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

using theme::VqType;

namespace {

bool isOnlyModifierKeyval(guint kv) {
  switch (kv) {
    case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: case GDK_KEY_Control_L: case GDK_KEY_Control_R:
    case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R:
    case GDK_KEY_Super_L: case GDK_KEY_Super_R: case GDK_KEY_Caps_Lock: case GDK_KEY_Num_Lock:
    case GDK_KEY_Scroll_Lock: case GDK_KEY_ISO_Level3_Shift:
      return true;
    default:
      return false;
  }
}

theme::VqCaptureState captureStateOf(models::RecordingStatus s) {
  switch (s) {
    case models::RecordingStatus::rejected:
    case models::RecordingStatus::needsModifier: return theme::VqCaptureState::error;
    case models::RecordingStatus::conflict: return theme::VqCaptureState::warning;
    case models::RecordingStatus::valid: return theme::VqCaptureState::valid;
    case models::RecordingStatus::idle: break;
  }
  return theme::VqCaptureState::idle;
}

theme::VqTone keyboardShortcutsToneOf(models::RecordingStatus s) {
  switch (s) {
    case models::RecordingStatus::rejected:
    case models::RecordingStatus::needsModifier: return theme::VqTone::danger;
    case models::RecordingStatus::conflict: return theme::VqTone::warning;
    case models::RecordingStatus::valid: return theme::VqTone::success;
    case models::RecordingStatus::idle: break;
  }
  return theme::VqTone::neutral;
}

}  // namespace

models::RecordedKeyDown recordedKeyDownFromGdk(const GdkEventKey* e) {
  const auto k = keyEventFromGdk(e, false);
  models::RecordedKeyDown r;
  r.physical = k.physical;
  r.control = k.control;
  r.alt = k.alt;
  r.shift = k.shift;
  // AltGr sets Mod5; its own press carries the key value instead.
  r.altGr = (e->state & GDK_MOD5_MASK) != 0 || e->keyval == GDK_KEY_ISO_Level3_Shift;
  r.modifierKey = isOnlyModifierKeyval(e->keyval);
  r.escape = e->keyval == GDK_KEY_Escape;
  r.label = k.character.empty() ? (r.altGr && e->keyval == GDK_KEY_ISO_Level3_Shift ? "" : k.label) : k.character;
  return r;
}

void showRecordingDialog(Gtk::Overlay& over, RecordingDialogArgs args,
                         std::function<void(std::optional<models::RecordingResult>)> done) {
  struct State {
    models::ShortcutRecording recording;
    RecordingDialogArgs args;
    std::function<void(std::optional<models::RecordingResult>)> done;
    OwnModalDialog* layer = nullptr;
    VqKeyCaptureBox* box = nullptr;
    VqStatusLine* status = nullptr;
    Gtk::Box* saveSlot = nullptr;
    // The save buttons replaced (held apart: the state is built by moving).
    std::unique_ptr<DroppedWidgets> dropped = std::make_unique<DroppedWidgets>();
    void finish(std::optional<models::RecordingResult> r) {
      if (!layer) return;
      auto* l = layer;
      layer = nullptr;
      l->close();
      auto d = std::move(done);
      if (d) d(std::move(r));
    }
    void redraw(const std::shared_ptr<State>& self) {
      const auto s = recording.status();
      box->update(recording.comboText(), captureStateOf(s));
      status->update(recording.statusMessage(args.translate, args.labelFor), keyboardShortcutsToneOf(s));
      dropped->dropChildren(*saveSlot);
      std::weak_ptr<State> weak = self;
      std::function<void()> onSave;
      if (recording.canSave())
        onSave = [weak] {
          if (auto st = weak.lock()) st->finish(st->recording.save());
        };
      auto* b = dialogButton(recording.primaryLabel(), theme::VqButtonVariant::primary, std::move(onSave));
      saveSlot->pack_start(*b, false, false);
      b->show_all();
    }
  };
  auto st = std::make_shared<State>(State{models::ShortcutRecording(args.actionId, args.existing), std::move(args),
                                          std::move(done)});
  std::weak_ptr<State> weak = st;
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  st->box = Gtk::make_managed<VqKeyCaptureBox>(std::nullopt, st->args.translate("shortcut-recording-press-keys-tip"),
                                                theme::VqCaptureState::idle);
  st->status = Gtk::make_managed<VqStatusLine>("", theme::VqTone::neutral);
  content->pack_start(*st->box, false, false);
  content->pack_start(*st->status, false, false);
  content->set_size_request(380, -1);
  st->saveSlot = Gtk::make_managed<Gtk::Box>();

  OwnModalDialog::Frame f;
  f.title = st->args.translate("Set shortcut");
  f.subtitle = st->args.actionLabel;
  f.icon = "keyboard";
  f.tone = theme::VqTone::accent;
  f.content = content;
  f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary,
                            [weak] {
                              if (auto s = weak.lock()) s->finish(std::nullopt);
                            }),
               st->saveSlot};
  f.onClose = [weak] {
    if (auto s = weak.lock()) s->finish(std::nullopt);
  };
  // A click outside leaves the dialog as it is.
  f.onBarrierClick = [] {};
  st->layer = OwnModalDialog::open(over, std::move(f));
  st->layer->set_name("shortcut-recording-dialog");
  // The key field: it has the keyboard when the dialog opens, and a screen
  // reader hears which action it binds.
  st->box->set_can_focus(true);
  st->box->get_accessible()->set_name(st->args.actionLabel);
  st->box->get_accessible()->set_description(st->args.translate("shortcut-recording-press-keys-tip"));
  st->box->grab_focus();
  // The layer's key handler holds the state; it goes with the layer.
  st->layer->takeKeys([st](GdkEventKey* e) {
    if (!st->layer) return false;
    // Tab and Return without a modifier can never be a binding: they move
    // to the dialog's buttons and save, so a keyboard user reaches Save.
    // With Ctrl, Alt or Shift they are recorded like any other key.
    const bool plain = (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK)) == 0;
    if (plain && (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_KP_Tab)) {
      st->layer->moveFocus(true);
      return true;
    }
    auto* win = dynamic_cast<Gtk::Window*>(st->layer->get_toplevel());
    if (win && win->get_focus() != st->box) {
      // On a button the keys are the button's (Return and Space press it).
      if (e->keyval != GDK_KEY_Escape) return false;
      st->finish(std::nullopt);
      return true;
    }
    if (plain && (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) && st->recording.canSave()) {
      st->finish(st->recording.save());
      return true;
    }
    if (!st->recording.onKeyDown(recordedKeyDownFromGdk(e))) {
      st->finish(std::nullopt);
      return true;
    }
    st->redraw(st);
    return true;
  });
  st->redraw(st);
}

void showShortcutResetConfirm(Gtk::Overlay& over, const ShortcutText& translate, std::function<void(bool)> done) {
  auto answered = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto layer = std::make_shared<OwnModalDialog*>(nullptr);
  auto answer = [answered, layer](bool yes) {
    if (!*layer) return;
    auto* l = *layer;
    *layer = nullptr;
    l->close();
    auto d = std::move(*answered);
    if (d) d(yes);
  };
  auto* text = Gtk::make_managed<VqLabel>(translate("shortcut-reset-confirm-tip"), VqType::body);
  text->set_xalign(0);
  text->set_line_wrap(true);
  text->set_max_width_chars(46);
  OwnModalDialog::Frame f;
  f.title = translate("Reset to defaults");
  f.icon = "restart_alt";
  f.tone = theme::VqTone::warning;
  f.content = text;
  f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, [answer] { answer(false); }),
               dialogButton("Reset to defaults", theme::VqButtonVariant::primary, [answer] { answer(true); })};
  f.onClose = [answer] { answer(false); };
  f.onBarrierClick = [answer] { answer(false); };
  *layer = OwnModalDialog::open(over, std::move(f));
  (*layer)->set_name("shortcut-reset-dialog");
}

}  // namespace app::desktop
