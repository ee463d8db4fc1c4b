#include "widgets/remote_toolbar_dialogs.h"

#include <gtkmm.h>

#include <cmath>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/toast.h"
#include "widgets/trackpad_speed_widget.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_paint.h"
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
                           st->sender->setCustomValues(rq, rv).detachLogged();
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
          auto* more = Gtk::make_managed<VqCheckRow>(tr("More"));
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
          sendThenClose(st, dm).detachLogged();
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
  h.toastError = [anchor](const std::string& key, const std::string& detail) {
    if (anchor) showToast(*anchor, tr(key) + (detail.empty() ? "" : ": " + detail), 3000, true);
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
        cb.onSubmit = [st, submit](const std::string& t) { submit(st, t).detachLogged(); };
        auto* w = Gtk::make_managed<TrackpadSpeedWidget>(st->value, cb, *sched);
        w->field().set_name("trackpad-speed-field");
        w->setAccessibleName(tr("Trackpad speed"));
        w->set_size_request(360, -1);
        fr.content = w;
        const bool saving = st->model->saving();
        auto* cancel = dialogButton("Cancel", theme::VqButtonVariant::secondary, [dm, tag] { dm->dismissByTag(tag); });
        auto* ok = dialogButton("OK", theme::VqButtonVariant::primary, [st, submit] { submit(st, std::nullopt).detachLogged(); });
        cancel->set_sensitive(!saving);
        ok->set_sensitive(!saving);
        fr.actions = {cancel, ok};
        fr.onSubmit = [st, submit] {
          if (!st->model->saving()) submit(st, std::nullopt).detachLogged();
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

namespace {

// A keyboard's left-hand rows and its Enter key: ISO keyboards have a tall
// Enter over two rows, the others a wide one on the home row.
void drawKeyboard(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h, bool iso) {
  const double pad = 12, rows = 4, gap = 3;
  const double keyH = (h - 2 * pad - (rows - 1) * gap) / rows;
  const double unit = (w - 2 * pad) / 14.5;
  cr->set_line_width(1.5);
  cr->set_source_rgba(0.45, 0.45, 0.5, 1);
  for (int r = 0; r < rows; ++r) {
    const double y = pad + r * (keyH + gap);
    const double start = pad + r * unit * 0.5;
    const int keys = r == 3 ? 10 : 11;
    for (int k = 0; k < keys; ++k) cr->rectangle(start + k * unit + gap / 2, y, unit - gap, keyH);
  }
  cr->stroke();
  cr->set_source_rgba(0.2, 0.45, 0.9, 1);
  const double right = w - pad;
  const double row1 = pad + keyH + gap, row2 = pad + 2 * (keyH + gap);
  if (iso) {
    // Wide on the upper row, narrow on the lower one.
    const double top = right - 1.5 * unit, low = right - 1.1 * unit;
    cr->move_to(top, row1);
    cr->line_to(right, row1);
    cr->line_to(right, row2 + keyH);
    cr->line_to(low, row2 + keyH);
    cr->line_to(low, row1 + keyH + gap);
    cr->line_to(top, row1 + keyH + gap);
    cr->close_path();
  } else {
    cr->rectangle(right - 2.2 * unit, row2, 2.2 * unit, keyH);
  }
  cr->stroke();
}

// The dialog's widgets of one build, marked from KBLayoutType.
struct KBChooserState {
  std::map<std::string, Gtk::RadioButton*> radios;
  std::vector<Gtk::Widget*> pictures;
  Gtk::RadioButton* none = nullptr;  // active while no type is chosen
  bool marking = false;
  Subscription sub;

  void mark(const std::string& current) {
    marking = true;
    bool any = false;
    for (auto& [value, radio] : radios) {
      if (value == current) {
        radio->set_active(true);
        any = true;
      }
    }
    if (!any && none) none->set_active(true);
    marking = false;
    for (auto* p : pictures) p->queue_draw();
  }
};

}  // namespace

void showKBLayoutTypeChooser(ToolbarDialogEnv env, const std::string& localPlatform) {
  if (!env.dialogs || !env.ffi || !env.ffi->env().core) return;
  OverlayDialogManager* dm = env.dialogs;
  std::weak_ptr<FFI> weak = env.ffi;
  const std::string tag = env.ffi->sessionId() + "-kb-layout-type";
  auto st = std::make_shared<KBChooserState>();
  st->sub = KBLayoutType().listen([raw = st.get()](const std::string& v) { raw->mark(v); });
  // The session (and with it its core) lives while a pick is stored; the
  // marks then show what the core kept, also when that did not change.
  const auto pick = [weak, ws = std::weak_ptr<KBChooserState>(st)](const std::string& value) {
    auto f = weak.lock();
    if (!f || f->closed()) return;
    [](std::shared_ptr<FFI> f, std::string value, std::weak_ptr<KBChooserState> ws) -> Task<void> {
      co_await pickKBLayoutType(*f->env().core, std::move(value));
      if (auto s = ws.lock()) s->mark(KBLayoutType().get());
    }(std::move(f), value, ws).detachLogged("storing the keyboard layout type");
  };
  dm->show(
      [dm, tag, st, pick, localPlatform] {
        DialogFrame fr;
        fr.title = tr("Select local keyboard type") + " (" + localPlatform + ")";
        st->radios.clear();
        st->pictures.clear();
        auto* outer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
        outer->set_size_request(360, 200);
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
        row->set_halign(Gtk::ALIGN_CENTER);
        row->set_valign(Gtk::ALIGN_CENTER);
        outer->pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
        Gtk::RadioButton::Group group;
        st->none = Gtk::make_managed<Gtk::RadioButton>(group);
        st->none->set_no_show_all(true);
        row->pack_start(*st->none, Gtk::PACK_SHRINK);
        bool first = true;
        for (const char* type : kKBLayoutTypes) {
          const std::string value = type;
          if (!first) {
            auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
            divider->set_margin_start(2);
            divider->set_margin_end(2);
            row->pack_start(*divider, Gtk::PACK_SHRINK);
          }
          first = false;
          auto* choice = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
          choice->set_size_request(176, -1);
          // The picture, framed while it is the chosen type.
          auto* picture = Gtk::make_managed<Gtk::DrawingArea>();
          picture->set_size_request(168, 110);
          picture->signal_draw().connect([picture, value](const Cairo::RefPtr<Cairo::Context>& cr) {
            const double w = picture->get_allocated_width(), h = picture->get_allocated_height();
            drawKeyboard(cr, w, h, value == "ISO");
            if (KBLayoutType().get() == value) {
              cr->set_source_rgba(0.2, 0.45, 0.9, 1);
              cr->set_line_width(4);
              cr->rectangle(2, 2, w - 4, h - 4);
              cr->stroke();
            }
            return true;
          });
          st->pictures.push_back(picture);
          auto* pictureButton = Gtk::make_managed<Gtk::Button>();
          pictureButton->set_relief(Gtk::RELIEF_NONE);
          pictureButton->add(*picture);
          pictureButton->set_name("kb-layout-picture-" + value);
          pictureButton->get_accessible()->set_name(value + " keyboard");
          pictureButton->signal_clicked().connect([pick, value] { pick(value); });
          choice->pack_start(*pictureButton, Gtk::PACK_SHRINK);
          // The radio and the value's name (not translated).
          auto* radio = Gtk::make_managed<Gtk::RadioButton>(group);
          radio->get_accessible()->set_name(value);
          radio->signal_toggled().connect([st, radio, pick, value] {
            if (!st->marking && radio->get_active()) pick(value);
          });
          st->radios[value] = radio;
          auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
          line->pack_start(*radio, Gtk::PACK_SHRINK);
          line->pack_start(*Gtk::make_managed<Gtk::Label>(value), Gtk::PACK_SHRINK);
          auto* lineButton = Gtk::make_managed<Gtk::Button>();
          lineButton->set_relief(Gtk::RELIEF_NONE);
          lineButton->add(*line);
          lineButton->set_name("kb-layout-choice-" + value);
          lineButton->get_accessible()->set_name(value);
          lineButton->signal_clicked().connect([pick, value] { pick(value); });
          choice->pack_start(*lineButton, Gtk::PACK_SHRINK);
          row->pack_start(*choice, Gtk::PACK_SHRINK);
        }
        st->mark(KBLayoutType().get());
        fr.content = outer;
        fr.actions = {dialogButton("Close", theme::VqButtonVariant::secondary, [dm, tag] { dm->dismissByTag(tag); })};
        fr.onCancel = [dm, tag] { dm->dismissByTag(tag); };
        return fr;
      },
      tag);
}

void showKBLayoutTypeChooserIfNeeded(ToolbarDialogEnv env, const std::string& peerPlatform) {
  if (!env.ffi || !env.ffi->env().core) return;
  if (auto local = kbLayoutTypeChooserNeeded(*env.ffi->env().core, peerPlatform)) {
    showKBLayoutTypeChooser(std::move(env), *local);
  }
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
      tr("Are you sure you want to restart") + " \n" + ltrIsolate(username + "@" + hostname + "(" + peerId + ")") +
      " ?";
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
