/*
 * Builds the page as a scrolling list of cards from options read while building, and writes
 * changes back through asynchronous calls. Choices that decide what else the page shows are stored
 * and then followed by a rebuild of the tab, so dependent controls come and go with the stored
 * value instead of being hidden in place. The sliders store without a rebuild, which would replace
 * the control under the pointer. GTK controls get their start value before their handler is
 * connected, so opening the page stores nothing through them. Answers test the weak `alive` token
 * before they touch the tab.
 */
#include "pages/settings/display_tab.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/setting_widgets.h"
#include "widgets/trackpad_speed_widget.h"

namespace app::desktop {

namespace {

// A radio choice of a group: (value, label key).
using Choice = std::pair<std::string, std::string>;

// The sliders move in whole steps from their lower end (quality by 10, or 5
// below "More"; frame rate by 5). A value between steps is moved to the
// nearest one, which comes back through the change handler: true then.
bool snapToStep(Gtk::Scale& scale, double step) {
  // With a lower end of 10 and step 5, 47 is 7.4 steps up, rounds to 7 and becomes 45; with step
  // 10 it is 3.7 steps up and becomes 50. Steps count from the lower end, not from zero, so the
  // upper end has to lie on a step too, or a value near it could round to one the scale can't
  // hold.
  const double v = scale.get_value();
  const double low = scale.get_adjustment()->get_lower();
  const double to = low + std::round((v - low) / step) * step;
  // The tolerance absorbs floating-point error: without it a value already on a step could count
  // as off it, and the caller would return before storing.
  if (std::abs(to - v) < 1e-9) return false;
  // This emits value-changed again before it returns, so the caller's handler runs nested with the
  // stepped value. The outer run must stop on true, or the change would be handled twice.
  scale.set_value(to);
  return true;
}

}  // namespace

// The buttons share one group, of which GTK keeps one active. When `current` matches no choice,
// the first button therefore stays selected, without onPick being called. `onPick` may be empty.
Gtk::Widget* DisplaySettingsTab::radioGroup(const std::vector<std::pair<std::string, std::string>>& choices,
                                            const std::string& current, bool enabled,
                                            std::function<void(const std::string&)> onPick) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  Gtk::RadioButton::Group group;
  for (const auto& [value, label] : choices) {
    auto* radio = Gtk::make_managed<Gtk::RadioButton>(group, tr(label));
    radio->set_margin_start(10);
    radio->set_active(value == current);
    radio->set_sensitive(enabled);
    // A plain copy, because C++17 doesn't let a lambda capture a structured binding, and the
    // handler outlives the loop and `choices`.
    const std::string v = value;
    radio->signal_toggled().connect([radio, v, onPick] {
      // GTK emits toggled for the button going off as well as for the one coming on. Testing
      // get_active() makes one pick call onPick once, and ignores the first button being switched
      // off while the group is still being filled.
      if (radio->get_active() && onPick) onPick(v);
    });
    box->pack_start(*radio, false, false);
  }
  return box;
}

// Returns before the value is stored. The answer may come after the tab is gone, so the lambda
// carries its own copies and tests `alive` before it uses `this`.
void DisplaySettingsTab::storeUserDefault(const std::string& key, const std::string& value, bool rebuild) {
  std::weak_ptr<bool> alive = ctx_.alive;
  ctx_.calls->mainSetUserDefaultOption(key, value).then([this, alive, key, rebuild](const Result<void>& done) {
    if (alive.expired()) return;
    if (!done) debugPrint("default " + key + " not stored: " + done.error());
    // Done after a failed store as well, so that the page returns to showing the value that is
    // really stored.
    if (rebuild) ctx_.host.rebuildLater(SettingsTabKey::display);
  });
}

Gtk::Widget* DisplaySettingsTab::build() {
  Gtk::Box* list = nullptr;
  auto* page = settingsScrollingList(list);
  // The one test of `calls`: customQualityBlock() and storeUserDefault() use it unchecked, and are
  // reached only through what is built below.
  if (!ctx_.calls) return page;
  // A failed read counts as an empty value, which the code below treats like an option that was
  // never set.
  const auto value = [this](const std::string& key) {
    const auto v = ctx_.calls->mainGetUserDefaultOption(key);
    return v ? *v : std::string();
  };
  // Captures by reference, so it must not be kept beyond build(). The pick handler does live
  // longer and so takes its own copy of `key`. `extra` runs at once and adds its rows under the
  // radio buttons.
  const auto group = [&](const char* title, const std::string& key, const std::vector<Choice>& choices,
                         std::function<void(Gtk::Box&)> extra = {}) {
    auto* card = Gtk::make_managed<SettingCard>(title);
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    rows->pack_start(*radioGroup(choices, value(key), !models::optionFixed(*ctx_.calls, key),
                                 [this, key](const std::string& v) { storeUserDefault(key, v, true); }),
                     false, false);
    if (extra) extra(*rows);
    card->add(*rows);
    list->pack_start(*card, false, false);
  };

  group("Default View Style", "view_style", {{"original", "Scale original"}, {"adaptive", "Scale adaptive"}});
  group("Default Scroll Style", "scroll_style",
        {{"scrollauto", "ScrollAuto"}, {"scrollbar", "Scrollbar"}, {"scrolledge", "ScrollEdge"}}, [&](Gtk::Box& rows) {
          // Picking another style stores it and rebuilds the tab, and this test then decides
          // whether the slider is there.
          if (value("scroll_style") != "scrolledge") return;
          const double thickness = models::numberOr(value("edge-scroll-edge-thickness"), 100);
          auto* scale = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
          scale->get_accessible()->set_name(tr("ScrollEdge"));
          scale->set_range(20, 150);
          scale->set_increments(1, 10);
          scale->set_digits(0);
          // The range is set before the value, since GTK clamps a value to the current range. A
          // stored 10 is shown as 20 and text that is no number as 100; neither is written back,
          // as the handler is not connected yet.
          scale->set_value(std::clamp(thickness, 20.0, 150.0));
          scale->set_sensitive(!models::optionFixed(*ctx_.calls, "edge-scroll-edge-thickness"));
          // Connected ahead of GTK's default handler, so that this text is the one drawn: 100
          // shows as "100px".
          scale->signal_format_value().connect([](double v) { return Glib::ustring::format(int(std::lround(v))) + "px"; },
                                               false);
          // Stores the rounded number without a rebuild, which would take the slider away in the
          // middle of a drag.
          scale->signal_value_changed().connect([this, scale] {
            storeUserDefault("edge-scroll-edge-thickness", std::to_string(std::lround(scale->get_value())), false);
          });
          scale->set_margin_start(30);
          rows.pack_start(*scale, false, false);
        });
  group("Default Image Quality", "image_quality",
        {{"best", "Good image quality"}, {"balanced", "Balanced"}, {"low", "Optimize reaction time"}, {"custom", "Custom"}},
        [&](Gtk::Box& rows) {
          if (value("image_quality") == "custom") rows.pack_start(*customQualityBlock(), false, false);
        });
  std::vector<Choice> codecs;
  const auto hw = ctx_.calls->mainSupportedHwdecodings();
  // If the decoders can't be read, the choices are worked out from an empty string.
  for (const auto& c : models::codecChoices(hw ? *hw : "")) {
    std::string label = c == "auto" ? "Auto" : c;
    // Codec names are shown in capitals, as in "vp9" to "VP9", while the value stored keeps its
    // spelling. "Auto" is left alone because it is a label key to be translated. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (auto& ch : label) ch = c == "auto" ? ch : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    codecs.emplace_back(c, label);
  }
  group("Default Codec", "codec-preference", codecs);

  // Trackpad speed: stored one second after the last change.
  {
    auto* card = Gtk::make_managed<SettingCard>("Default trackpad speed");
    const double stored = models::numberOr(value("trackpad-speed"), 100);
    // Only whole numbers are taken over: "250" gives 250, but "87.5" gives the default of 100.
    trackpadSpeed_ = stored == std::floor(stored) ? static_cast<int>(stored) : 100;
    models::TrackpadSpeedControl::Callbacks cb;
    cb.onDebouncer = [this](int v) { storeUserDefault("trackpad-speed", std::to_string(v), false); };
    auto* speed = Gtk::make_managed<TrackpadSpeedWidget>(trackpadSpeed_, std::move(cb), glib_scheduler());
    speed->setAccessibleName(tr("Default trackpad speed"));
    card->add(*speed);
    list->pack_start(*card, false, false);
  }

  // Privacy mode: a device option, offered only with a choice to make.
  const auto text = [](const Result<std::string>& r) { return r ? *r : std::string(); };
  if (const auto impls = models::privacyModeChoices(text(ctx_.calls->mainSupportedPrivacyModeImpls()));
      !impls.empty()) {
    std::string current = text(ctx_.calls->mainGetOptionSync("privacy-mode-impl-key"));
    // With nothing stored, the core's default is marked as the current choice, without being
    // stored.
    if (current.empty()) current = text(ctx_.calls->mainDefaultPrivacyModeImpl());
    auto* card = Gtk::make_managed<SettingCard>("Privacy mode");
    std::weak_ptr<bool> alive = ctx_.alive;
    // This option is set with mainSetOption, not as a user default, so the logging and rebuilding
    // of storeUserDefault() are repeated here.
    card->add(*radioGroup(impls, current, true, [this, alive](const std::string& v) {
      ctx_.calls->mainSetOption("privacy-mode-impl-key", v).then([this, alive](const Result<void>& done) {
        if (alive.expired()) return;
        if (!done) debugPrint("privacy-mode-impl-key not stored: " + done.error());
        ctx_.host.rebuildLater(SettingsTabKey::display);
      });
    }));
    list->pack_start(*card, false, false);
  }

  // Other default options: check boxes.
  {
    auto* card = Gtk::make_managed<SettingCard>("Other Default Options");
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    const Result<bool> custom = ctx_.calls->isCustomClient();
    const bool customClient = custom && *custom;
    std::weak_ptr<bool> alive = ctx_.alive;
    for (const auto& d : models::otherDefaultSettings()) {
      const std::string key = d.key;
      // The one option of this list kept among the local options. Reading, writing and the
      // read-only test must all follow this flag, or the box would show one store and change the
      // other.
      const bool local = key == "allow-terminal-clipboard-write";
      const bool readOnly = models::optionFixed(*ctx_.calls, key) ||
                            (local && models::settingsFlag("is_disable_settings", ctx_.calls->isDisableSettings()));
      std::string stored;
      if (local) {
        const auto v = ctx_.calls->mainGetLocalOption(key);
        stored = v ? *v : "";
      } else {
        stored = value(key);
      }
      auto* box = Gtk::make_managed<Gtk::CheckButton>(tr(d.label));
      // Anything but "Y", including an unset option or a failed read, shows as unchecked.
      box->set_active(stored == "Y");
      box->set_sensitive(!readOnly);
      box->set_margin_start(10);
      box->signal_toggled().connect([this, alive, box, key, local, customClient] {
        const std::string text = models::otherDefaultSettingText(key, box->get_active(), customClient);
        if (local) {
          // The result is not looked at: the rebuild reads the option again, so the box shows what
          // is stored either way.
          ctx_.calls->mainSetLocalOption(key, text).then([this, alive](const Result<void>&) {
            if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::display);
          });
        } else {
          storeUserDefault(key, text, true);
        }
      });
      rows->pack_start(*box, false, false);
    }
    card->add(*rows);
    list->pack_start(*card, false, false);
  }
  return page;
}

// Builds the two sliders over a fresh CustomQualityModel. The sliders pass their values to the
// model, which is given the store callbacks, and the texts beside them are read back from the
// model.
Gtk::Widget* DisplaySettingsTab::customQualityBlock() {
  const auto read = [this](const std::string& key, double fallback) {
    const auto v = ctx_.calls->mainGetUserDefaultOption(key);
    return models::numberOr(v ? *v : "", fallback);
  };
  std::function<void(double)> onQuality, onFps;
  std::weak_ptr<bool> alive = ctx_.alive;
  // The callback stays empty for a fixed option. That emptiness is tested again below to grey out
  // the slider, so the callbacks are copied into the model and not moved.
  if (!models::optionFixed(*ctx_.calls, "custom_image_quality"))
    onQuality = [this, alive](double v) {
      if (!alive.expired()) storeUserDefault("custom_image_quality", models::qualityText(v), false);
    };
  if (!models::optionFixed(*ctx_.calls, "custom-fps"))
    onFps = [this, alive](double v) {
      if (!alive.expired()) storeUserDefault("custom-fps", models::qualityText(v), false);
    };
  customQuality_ = std::make_unique<models::CustomQualityModel>(glib_scheduler(), read("custom_image_quality", 50),
                                                                read("custom-fps", 30), true, onQuality, onFps);
  // The widgets' handlers keep this raw pointer, while the member owns the model: it has to live
  // as long as the block is in use.
  models::CustomQualityModel* m = customQuality_.get();

  auto* block = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  block->set_margin_start(30);
  auto* qualityRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* quality = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
  quality->set_draw_value(false);
  quality->set_hexpand(true);
  quality->set_sensitive(bool(onQuality));
  auto* qualityValue = Gtk::make_managed<Gtk::Label>();
  auto* more = Gtk::make_managed<Gtk::CheckButton>(tr("More"));
  more->set_active(m->more());
  // The range comes first because the model's value may lie outside the old one and would be
  // clamped. The step is 10 with "More" on and 5 without.
  const auto showQuality = [m, quality, qualityValue] {
    quality->set_range(10, m->maxQuality());
    quality->set_increments(m->more() ? 10 : 5, 50);
    quality->set_value(m->quality());
    qualityValue->set_text(std::to_string(std::lround(m->quality())) + "%");
  };
  showQuality();
  quality->signal_value_changed().connect([m, quality, qualityValue] {
    if (snapToStep(*quality, m->more() ? 10 : 5)) return;
    // Reached only with a value on a step; the nested run started by snapToStep() is the one that
    // gets here after a correction.
    m->setQuality(quality->get_value());
    qualityValue->set_text(std::to_string(std::lround(m->quality())) + "%");
  });
  more->signal_toggled().connect([m, more, showQuality] {
    // The model is switched before the slider is refreshed, because the maximum, the step and the
    // snapping in the slider's handler are read from it.
    m->setMore(more->get_active());
    showQuality();
  });
  if (auto acc = quality->get_accessible()) acc->set_name(tr("Bitrate"));
  qualityRow->pack_start(*quality, true, true);
  qualityRow->pack_start(*qualityValue, false, false);
  qualityRow->pack_start(*Gtk::make_managed<Gtk::Label>(tr("Bitrate")), false, false);
  qualityRow->pack_start(*more, false, false);
  block->pack_start(*qualityRow, false, false);

  auto* fpsRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* fps = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
  fps->set_draw_value(false);
  fps->set_hexpand(true);
  // 5 to 120 is exactly 23 steps of 5, so snapping can reach both ends.
  fps->set_range(5, 120);
  fps->set_increments(5, 10);
  fps->set_value(m->fps());
  fps->set_sensitive(bool(onFps));
  auto* fpsValue = Gtk::make_managed<Gtk::Label>(std::to_string(std::lround(m->fps())));
  fps->signal_value_changed().connect([m, fps, fpsValue] {
    if (snapToStep(*fps, 5)) return;
    m->setFps(fps->get_value());
    fpsValue->set_text(std::to_string(std::lround(m->fps())));
  });
  if (auto acc = fps->get_accessible()) acc->set_name(tr("FPS"));
  fpsRow->pack_start(*fps, true, true);
  fpsRow->pack_start(*fpsValue, false, false);
  fpsRow->pack_start(*Gtk::make_managed<Gtk::Label>(tr("FPS")), false, false);
  block->pack_start(*fpsRow, false, false);
  return block;
}

}  // namespace app::desktop
