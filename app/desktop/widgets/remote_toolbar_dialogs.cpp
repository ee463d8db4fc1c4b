#include "desktop/widgets/remote_toolbar_dialogs.h"

#include <gtkmm.h>

#include <cmath>

#include "common/debug_print.h"
#include "common/widgets/dialog.h"
#include "desktop/widgets/toast.h"
#include "desktop/widgets/trackpad_speed_widget.h"
#include "models/bridge_call.h"
#include "models/core_api_bridge.h"
#include "models/model.h"
#include "models/toolbar_menus.h"

namespace app::desktop {

namespace {

using namespace models;

Gtk::Label* label(const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  return l;
}

// A slider row: the name, the slider and its value with `suffix`.
struct SliderRow {
  Gtk::Box* box;
  Gtk::Scale* scale;
};
SliderRow sliderRow(const std::string& name, const std::string& widgetName, double lo, double hi, double value,
                    const std::string& suffix) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* title = label(name);
  title->set_size_request(90, -1);
  auto* scale = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
  scale->set_name(widgetName);
  scale->get_accessible()->set_name(title->get_text());
  scale->set_range(lo, hi);
  scale->set_increments(1, 10);
  scale->set_digits(0);
  scale->set_draw_value(false);
  scale->set_hexpand(true);
  scale->set_size_request(220, -1);
  scale->set_value(value);
  auto* shown = label(std::to_string(static_cast<int>(value)) + suffix);
  shown->set_size_request(60, -1);
  scale->signal_value_changed().connect(
      [scale, shown, suffix] { shown->set_text(std::to_string(static_cast<int>(scale->get_value())) + suffix); });
  row->pack_start(*title, Gtk::PACK_SHRINK);
  row->pack_start(*scale, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*shown, Gtk::PACK_SHRINK);
  return {row, scale};
}

}  // namespace

// ---- custom image quality ----

Task<void> customImageQualityDialog(ToolbarDialogEnv env, std::string peerId) {
  if (!env.dialogs || !env.sched || !env.platform || !env.ffi) co_return;
  auto calls = std::make_shared<BridgeCoreApi>(*env.platform);
  const std::string sid = env.ffi->sessionId();
  CustomImageQualityFacts facts;
  facts.version = env.ffi->ffiModel().pi().version;
  facts.direct = env.ffi->ffiModel().direct().value_or(false);
  std::weak_ptr<FFI> weak = env.ffi;
  auto pub = co_await calls->mainIsUsingPublicServer();
  facts.publicServer = pub.ok() && pub.value();
  auto stored = co_await calls->sessionGetCustomImageQuality(sid);
  if (stored.ok()) facts.stored = stored.value();
  auto fps = co_await calls->sessionGetOption(sid, "custom-fps");
  if (fps.ok()) facts.customFps = fps.value();
  auto f = weak.lock();
  if (!f || f->closed()) co_return;
  debugPrint("custom image quality for " + peerId);

  struct State {
    std::unique_ptr<CustomImageQualitySender> sender;
    Timer debounce;
    std::optional<double> quality, fps;
    bool more = false;
  };
  auto st = std::make_shared<State>();
  const auto setup = customImageQualitySetup(facts);
  st->sender = std::make_unique<CustomImageQualitySender>(setup, calls, sid);
  st->quality = setup.quality;
  st->fps = setup.fps;
  st->more = setup.quality > 100;
  Scheduler* sched = env.sched;
  OverlayDialogManager* dm = env.dialogs;
  const std::string tag = sid + "-custom-image-quality";
  // What the sliders reported and was not sent yet goes one second after
  // the last movement.
  auto reported = std::make_shared<std::pair<std::optional<double>, std::optional<double>>>();
  auto report = [st, sched, reported](std::optional<double> q, std::optional<double> v) {
    if (q) reported->first = q;
    if (v) reported->second = v;
    st->debounce = Timer(*sched, sched->schedule(Millis(1000), [st, reported] {
                           auto [rq, rv] = std::exchange(*reported, {});
                           st->sender->setCustomValues(rq, rv).detach();
                         }));
  };
  dm->show(
      [st, setup, report, dm, tag] {
        DialogFrame fr;
        fr.title = tr("Custom Image Quality");
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
        const double hi = st->more ? 2000 : 100;
        auto q = sliderRow(tr("Quality"), "custom-image-quality", 10, hi, std::min(st->quality.value_or(50), hi), "%");
        q.scale->signal_value_changed().connect([st, q, report] {
          st->quality = q.scale->get_value();
          report(st->quality, std::nullopt);
        });
        box->pack_start(*q.box, Gtk::PACK_SHRINK);
        if (!setup.hideMoreQuality) {
          auto* more = Gtk::make_managed<Gtk::CheckButton>(tr("More"));
          more->set_name("custom-image-quality-more");
          more->set_active(st->more);
          more->signal_toggled().connect([st, more, dm, tag] {
            st->more = more->get_active();
            if (!st->more && st->quality && *st->quality > 100) st->quality = 100;
            dm->rebuild(tag);
          });
          box->pack_start(*more, Gtk::PACK_SHRINK);
        }
        if (!setup.hideFps) {
          auto v = sliderRow(tr("FPS"), "custom-fps", 5, 120, st->fps.value_or(30), "");
          v.scale->signal_value_changed().connect([st, v, report] {
            st->fps = v.scale->get_value();
            report(std::nullopt, st->fps);
          });
          box->pack_start(*v.box, Gtk::PACK_SHRINK);
        }
        fr.content = box;
        fr.minWidth = 420;
        fr.actions.push_back(dialogButton("Close", theme::VqButtonVariant::primary, [st, dm] {
          st->debounce.cancel();
          auto sendThenClose = [](std::shared_ptr<State> s, OverlayDialogManager* d) -> Task<void> {
            co_await s->sender->setCustomValues(std::nullopt, std::nullopt);
            d->dismissAll();
          };
          sendThenClose(st, dm).detach();
        }));
        // Escape and the close button send nothing more.
        fr.onCancel = [st, dm, tag] {
          st->debounce.cancel();
          dm->dismissByTag(tag);
        };
        return fr;
      },
      tag);
}

// ---- trackpad speed ----

void trackpadSpeedDialog(ToolbarDialogEnv env, int initial) {
  if (!env.dialogs || !env.sched || !env.platform || !env.ffi) return;
  auto calls = std::make_shared<BridgeCoreApi>(*env.platform);
  const std::string sid = env.ffi->sessionId();
  OverlayDialogManager* dm = env.dialogs;
  Gtk::Widget* anchor = env.toastAnchor;
  Scheduler* sched = env.sched;
  const std::string tag = sid + "-trackpad-speed";
  struct State {
    int value = 100;
    std::unique_ptr<TrackpadSpeedDialogModel> model;
  };
  auto st = std::make_shared<State>();
  st->value = initial;
  // The submit holds the dialog's state: closing the dialog drops the
  // builder that otherwise owns it.
  const auto submit = [](std::shared_ptr<State> s, std::optional<std::string> text) -> Task<void> {
    co_await s->model->submit(std::move(text));
  };
  TrackpadSpeedDialogModel::Hooks h;
  h.toastError = [anchor](const std::string& text) {
    if (anchor) showToast(*anchor, text, 3000, true);
  };
  h.close = [dm, tag] { dm->dismissByTag(tag); };
  h.savingChanged = [dm, tag](bool) { dm->rebuild(tag); };
  st->model = std::make_unique<TrackpadSpeedDialogModel>(initial, calls, sid, std::move(h));
  dm->show(
      [st, dm, tag, sched, submit] {
        DialogFrame fr;
        fr.title = tr("Trackpad speed");
        TrackpadSpeedControl::Callbacks cb;
        cb.onTextChanged = [st](const std::string& t) { st->model->textChanged(t); };
        cb.onSubmit = [st, submit](const std::string& t) { submit(st, t).detach(); };
        auto* w = Gtk::make_managed<TrackpadSpeedWidget>(st->value, cb, *sched);
        w->field().set_name("trackpad-speed-field");
        w->setAccessibleName(tr("Trackpad speed"));
        w->set_size_request(360, -1);
        fr.content = w;
        const bool saving = st->model->saving();
        auto* cancel = dialogButton("Cancel", theme::VqButtonVariant::secondary, [dm, tag] { dm->dismissByTag(tag); });
        auto* ok = dialogButton("OK", theme::VqButtonVariant::primary, [st, submit] { submit(st, std::nullopt).detach(); });
        cancel->set_sensitive(!saving);
        ok->set_sensitive(!saving);
        fr.actions = {cancel, ok};
        fr.onSubmit = [st, submit] {
          if (!st->model->saving()) submit(st, std::nullopt).detach();
        };
        fr.onCancel = [st, dm, tag] {
          if (!st->model->saving()) dm->dismissByTag(tag);
        };
        return fr;
      },
      tag);
}

// ---- custom resolution ----

void customResolutionDialog(ToolbarDialogEnv env, int width, int height,
                            std::function<void(const std::string&, const std::string&)> onOk) {
  if (!env.dialogs || !env.ffi) return;
  OverlayDialogManager* dm = env.dialogs;
  const std::string tag = env.ffi->sessionId() + "-custom-resolution";
  auto texts = std::make_shared<std::pair<std::string, std::string>>(width > 0 ? std::to_string(width) : "",
                                                                     height > 0 ? std::to_string(height) : "");
  dm->show(
      [texts, dm, tag, onOk] {
        DialogFrame fr;
        fr.title = tr("resolution_custom_tip");
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
        // Digits only, at most four.
        const auto field = [](const std::string& name, std::string& text) {
          auto* e = Gtk::make_managed<Gtk::Entry>();
          e->set_name(name);
          e->set_max_length(4);
          e->set_width_chars(5);
          e->set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
          e->set_text(text);
          e->signal_insert_text().connect(
              [e](const Glib::ustring& s, int*) {
                for (auto c : s) {
                  if (c < '0' || c > '9') {
                    e->signal_insert_text().emission_stop();
                    return;
                  }
                }
              },
              false);
          e->signal_changed().connect([e, &text] { text = e->get_text(); });
          return e;
        };
        row->pack_start(*field("custom-resolution-width", texts->first), Gtk::PACK_SHRINK);
        row->pack_start(*label(" x "), Gtk::PACK_SHRINK);
        row->pack_start(*field("custom-resolution-height", texts->second), Gtk::PACK_SHRINK);
        fr.content = row;
        const auto submit = [texts, dm, tag, onOk] {
          const auto t = *texts;
          dm->dismissByTag(tag);
          if (onOk) onOk(t.first, t.second);
        };
        fr.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, [dm, tag] { dm->dismissByTag(tag); }),
                      dialogButton("OK", theme::VqButtonVariant::primary, submit)};
        fr.onSubmit = submit;
        fr.onCancel = [dm, tag] { dm->dismissByTag(tag); };
        return fr;
      },
      tag);
}

// ---- local keyboard layout type ----

void kbLayoutTypeChooserDialog(ToolbarDialogEnv env, const std::string& localPlatform) {
  if (!env.dialogs || !env.platform || !env.ffi) return;
  OverlayDialogManager* dm = env.dialogs;
  models::PlatformFFI* platform = env.platform;
  Gtk::Widget* anchor = env.toastAnchor;
  const std::string tag = env.ffi->sessionId() + "-kb-layout-type";
  std::string current;
  try {
    current = platform->ffiBind().getLocalKbLayoutType();
  } catch (const std::exception& e) {
    debugPrint(std::string("getLocalKbLayoutType failed: ") + e.what());
  }
  dm->show(
      [dm, tag, platform, anchor, current, localPlatform] {
        DialogFrame fr;
        fr.title = tr("Select local keyboard type") + " (" + localPlatform + ")";
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
        for (const char* type : {"ISO", "Not ISO"}) {
          const std::string t = type;
          row->pack_start(*dialogButton(t, t == current ? theme::VqButtonVariant::primary
                                                        : theme::VqButtonVariant::secondary,
                                        [dm, tag, platform, anchor, t] {
                                          auto r = bridge_call::async<generated_bridge::Unit>([&](auto done) {
                                            platform->ffiBind().setLocalKbLayoutType(t, done);
                                          });
                                          r.then([dm, tag, anchor](const Result<generated_bridge::Unit>& res) {
                                            if (!res.ok()) {
                                              debugPrint("setLocalKbLayoutType failed: " + res.error());
                                              if (anchor) showToast(*anchor, tr("Failed"), 3000, true);
                                              return;
                                            }
                                            dm->dismissByTag(tag);
                                          });
                                        }),
                          Gtk::PACK_EXPAND_WIDGET);
        }
        fr.content = row;
        fr.actions = {dialogButton("Close", theme::VqButtonVariant::secondary, [dm, tag] { dm->dismissByTag(tag); })};
        fr.onCancel = [dm, tag] { dm->dismissByTag(tag); };
        return fr;
      },
      tag);
}

}  // namespace app::desktop

namespace app::desktop {

// ---- restarting the peer ----

void restartRemoteDeviceDialog(ToolbarDialogEnv env, const std::string& username, const std::string& hostname,
                               const std::string& peerId, std::function<void()> onOk) {
  if (!env.dialogs || !env.ffi) return;
  OverlayDialogManager* dm = env.dialogs;
  const std::string tag = env.ffi->sessionId() + "-restart-remote-device";
  const std::string text =
      tr("Are you sure you want to restart") + " \n" + username + "@" + hostname + "(" + peerId + ") ?";
  dm->show(
      [dm, tag, text, onOk] {
        DialogFrame fr;
        fr.title = tr("Restart remote device");
        fr.icon = "warning";
        auto* l = label(text);
        l->set_line_wrap(true);
        l->set_name("restart-remote-device-text");
        fr.content = l;
        const auto ok = [dm, tag, onOk] {
          dm->dismissByTag(tag);
          if (onOk) onOk();
        };
        fr.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, [dm, tag] { dm->dismissByTag(tag); }),
                      dialogButton("OK", theme::VqButtonVariant::primary, ok)};
        fr.onSubmit = ok;
        fr.onCancel = [dm, tag] { dm->dismissByTag(tag); };
        return fr;
      },
      tag);
}

}  // namespace app::desktop
