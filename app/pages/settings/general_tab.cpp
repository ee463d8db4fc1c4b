/*
 * Builds the page card by card, choosing cards by the build's flags and by which parts of the
 * context are present. Most options are check boxes described by a spec; a few get their own
 * getter, setter or follow-up action. A change that alters the page asks the host for a rebuild,
 * and one that concerns other windows reloads them through the actions. Some cards are filled or
 * redrawn later by asynchronous answers, which test the weak `alive` token before using the tab.
 * The service drawing and the wish to reveal a new row are kept in members, because they must
 * outlast one build.
 */
#include "pages/settings/general_tab.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "pages/settings/desktop_keyboard_shortcuts_page.h"
#include "pages/settings/wayland_card.h"
#include "widgets/audio_input.h"
#include "widgets/count_down_button.h"
#include "widgets/dialog.h"
#include "widgets/login.h"
#include "widgets/setting_widgets.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"
#include "widgets/window_account.h"

namespace app::desktop {

using models::OptionCheckBoxSpec;

namespace {

// A row of the Other card: the label key, the option, local or device
// option, and when the build shows it.
struct OtherRow {
  const char* label;
  const char* key;
  // True for a local option; build() hands it on inverted as the spec's `isServer`.
  bool local;
  // Evaluated by rowShown() against the build's flags.
  enum class Shown { always, notIncomingOnly, notOutgoingOnly, accountsEnabled } shown;
  // Key of the tooltip's text, or null for a row without a tooltip.
  const char* tip;
};

// The rows appear in this order. build() compares several of these keys to add behaviour or
// further rows, so a key renamed here must be renamed there too, or its row silently turns into a
// plain check box.
constexpr OtherRow kOtherRows[] = {
    {"Confirm before closing multiple tabs", "enable-confirm-closing-tabs", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"allow-remote-toolbar-docking-any-edge", "allow-multi-edge-toolbar-dock", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Adaptive bitrate", "enable-abr", false, OtherRow::Shown::notOutgoingOnly, nullptr},
    {"Open connection in new tab", "enable-open-new-connections-in-tabs", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Reuse one connection for port forwarding", "enable-port-forward-mux", true, OtherRow::Shown::notIncomingOnly, "port-forward-mux-tip"},
    {"Always use software rendering", "allow-always-software-render", false, OtherRow::Shown::notIncomingOnly, "software_render_tip"},
    {"Use texture rendering", "use-texture-render", true, OtherRow::Shown::notIncomingOnly, "texture_render_tip"},
    {"Enable TCP hole punching", "enable-tcp-punch", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Enable UDP hole punching", "enable-udp-punch", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Enable IPv6 P2P connection", "enable-ipv6-punch", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Enable WebRTC P2P connection", "enable-webrtc", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Sync clipboard between sessions", "allow-sync-clipboard-between-sessions", true, OtherRow::Shown::notIncomingOnly, "sync-clipboard-between-sessions-tip"},
    {"keep-awake-during-outgoing-sessions-label", "keep-awake-during-outgoing-sessions", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"note-at-conn-end-tip", "allow-ask-for-note", true, OtherRow::Shown::accountsEnabled, nullptr},
    {"Show monitor switch button on the main toolbar", "allow-monitor-switch-main-toolbar", true, OtherRow::Shown::always, nullptr},
};

// Switching the end-of-session note on needs a signed-in user: without one
// the login dialog opens, and the option is stored only after a sign-in.
Task<void> setNoteOption(std::weak_ptr<bool> alive, CoreApi* calls, models::UserModel* user,
                         LoginDialogs* login, std::string key, bool on) {
  // Switching off never asks for a sign-in. The parameters are taken by value because a coroutine
  // can outlive its caller's arguments; `user` and `login` are used only before the first
  // suspension.
  if (on && user && login && !user->isLogin()) {
    auto asked = login->loginDialog();
    const auto r = co_await asked;
    // The dialog may stay open for long, and the raw `calls` pointer may be used only while the
    // tab still lives.
    if (alive.expired()) co_return;
    // An error, a dialog closed without an answer and an answer of false all end here with the
    // option unchanged.
    if (!r || *r != std::optional<bool>(true)) co_return;
  }
  auto stored = models::mainSetLocalBoolOption(*calls, key, on);
  (void)co_await stored;
}

// Once the row is laid out, the page scrolls, eased over a quarter second,
// until the row stands in the middle of its view.
void revealCentred(Gtk::ScrolledWindow& page, Gtk::Widget& row) {
  // The handler has to disconnect itself, but its connection exists only once connect() has
  // returned. The shared holder is captured first and filled afterwards.
  auto conn = std::make_shared<sigc::connection>();
  *conn = row.signal_size_allocate().connect([&page, &row, conn](Gtk::Allocation& a) {
    // A scrolled window wraps a child that can't scroll by itself in a viewport, so the real
    // content is one level further down.
    auto* viewport = dynamic_cast<Gtk::Bin*>(page.get_child());
    Gtk::Widget* content = viewport ? viewport->get_child() : nullptr;
    int x = 0, y = 0;
    // If the row can't be measured yet, the handler stays connected and tries again at the next
    // allocation.
    if (!content || !row.translate_coordinates(*content, 0, 0, x, y)) return;
    // Only the first layout that can be measured scrolls the page; later ones leave the user's
    // position alone.
    conn->disconnect();
    auto adj = page.get_vadjustment();
    const double top = content->get_allocation().get_y() + y;
    // With a view of 600 in a page of 1400, a row 40 high at 900 gives 900 + 20 - 300 = 620. A row
    // at 1300 would give 1020 and is held at 800, the end of the page. The inner max keeps the
    // upper bound from falling below zero on a page shorter than its view, for which std::clamp is
    // undefined.
    const double to = std::clamp(top + a.get_height() / 2.0 - adj->get_page_size() / 2, 0.0,
                                 std::max(0.0, adj->get_upper() - adj->get_page_size()));
    if (!animationsEnabled()) return adj->set_value(to);
    const double from = adj->get_value();
    const gint64 start = g_get_monotonic_time();
    page.add_tick_callback([adj, from, to, start](const Glib::RefPtr<Gdk::FrameClock>&) {
      // The clock counts microseconds, so 125 ms after the start t is 0.5. Time and not frames
      // drives the movement, which keeps its length at any frame rate; returning false at t = 1
      // removes the callback.
      const double t = std::min(1.0, (g_get_monotonic_time() - start) / 250000.0);
      adj->set_value(from + (to - from) * easeInOutCubic(t));
      return t < 1.0;
    });
  });
}

bool rowShown(const OtherRow& r, const models::MainBuildFlags& f) {
  switch (r.shown) {
    case OtherRow::Shown::always: return true;
    case OtherRow::Shown::notIncomingOnly: return !f.incomingOnly;
    case OtherRow::Shown::notOutgoingOnly: return !f.outgoingOnly;
    case OtherRow::Shown::accountsEnabled: return !f.disableAccount;
  }
  // Each enumerator returns above; this serves a value outside them.
  return true;
}

}  // namespace

// Compares the address without following it. The card is owned by the widget tree, so the pointer
// kept here has to be cleared when the card goes.
void GeneralSettingsTab::forget(const Gtk::Widget* gone) {
  if (gone == wayland_) wayland_ = nullptr;
}

// The cards stand on the page in the order they are added. `calls`, `actions` and the registry may
// each be missing, and then the cards that depend on them are left out.
Gtk::Widget* GeneralSettingsTab::build() {
  auto* page = Gtk::make_managed<VqSettingsPage>();
  std::weak_ptr<bool> alive = ctx_.alive;

  const auto flagsPtr = ctx_.registry ? ctx_.registry->tryFind<models::MainBuildFlags>() : nullptr;
  // Copied, with default flags when none are registered, so the tests below need no further null
  // check.
  const models::MainBuildFlags flags = flagsPtr ? *flagsPtr : models::MainBuildFlags{};
  if (ctx_.calls && !flags.outgoingOnly) {
    if (Gtk::Widget* card = serviceCard()) page->add_child(*card);
  }

  if (ctx_.actions) {
    auto* card = Gtk::make_managed<SettingCard>("Theme");
    const auto mode = ctx_.actions->themePreference();
    // Every mode other than light and dark is shown as "system"; the handler below maps back in
    // the same way.
    const std::string current = mode == theme::ThemeMode::light ? "light" : mode == theme::ThemeMode::dark ? "dark" : "system";
    const bool fixed = ctx_.calls && models::optionFixed(*ctx_.calls, "theme");
    // Stays empty when the theme is fixed, so that a pick changes nothing.
    std::function<void(const std::string&)> onChanged;
    if (!fixed) {
      onChanged = [this, alive](const std::string& v) {
        if (alive.expired()) return;
        const auto m = v == "light" ? theme::ThemeMode::light : v == "dark" ? theme::ThemeMode::dark : theme::ThemeMode::system;
        ctx_.actions->changeDarkMode(m);
        ctx_.host.rebuildLater(SettingsTabKey::general);
      };
    }
    auto* segmented = Gtk::make_managed<VqSegmented>(
        std::vector<VqSegmented::Item>{{"light", tr("Light"), "light_mode"},
                                       {"dark", tr("Dark"), "dark_mode"},
                                       {"system", tr("Follow System"), "brightness_auto"}},
        current, std::move(onChanged));
    segmented->set_halign(Gtk::ALIGN_START);
    card->add(*segmented);
    page->add_child(*card);
  }

  if (ctx_.calls) {
    page->add_child(*languageCard());
    // Either kind of support is enough to show the card.
    if (models::settingsFlag("mainHasHwcodec", ctx_.calls->mainHasHwcodec()) ||
        models::settingsFlag("mainHasVram", ctx_.calls->mainHasVram())) {
      auto* card = Gtk::make_managed<SettingCard>("Hardware Codec");
      OptionCheckBoxSpec spec;
      spec.key = "enable-hwcodec";
      // Switching on makes the core check again which codecs are usable.
      spec.update = [this, alive](bool on) {
        if (on && !alive.expired()) ctx_.calls->mainCheckHwcodec().detachLogged();
      };
      card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(*ctx_.calls, "Enable hardware codec", std::move(spec)));
      page->add_child(*card);
    }
    if (!flags.outgoingOnly) {
      if (Gtk::Widget* audio = audioInputCard()) page->add_child(*audio);
    }
    page->add_child(*recordingCard(flags));
  }

  if (ctx_.registry) {
    if (auto core = ctx_.registry->tryFind<CoreApi>()) {
      // A settings card of its own, with the others' margins.
      auto* card = Gtk::make_managed<WaylandCard>(*core, *ctx_.dialogs);
      // A plain pointer to a widget owned by the page; forget() clears it.
      wayland_ = card;
      page->add_child(*card);
    }
  }

  if (ctx_.calls) {
    const models::MainBuildFlags& f = flags;
    auto* card = Gtk::make_managed<SettingCard>("Other");
    for (const auto& r : kOtherRows) {
      if (!rowShown(r, f)) continue;
      OptionCheckBoxSpec spec;
      spec.key = r.key;
      spec.isServer = !r.local;
      // A std::string, so that == compares the text and not the addresses of literals. It also
      // stays usable after `spec` is moved into the check box.
      const std::string key = r.key;
      // These two options decide whether a further row stands below them, so a change needs the
      // tab rebuilt.
      if (key == "enable-webrtc" || key == "allow-monitor-switch-main-toolbar") {
        spec.update = [this, alive, key](bool on) {
          if (alive.expired()) return;
          auto rebuild = [this] { ctx_.host.rebuildLater(SettingsTabKey::general); };
          if (key == "allow-monitor-switch-main-toolbar") {
            // Runs after the dependent option is stored, or directly when there is nothing to
            // store, so that the rebuilt page and the reloaded windows read the final values.
            auto reload = [this, alive, rebuild](const Result<void>&) {
              if (alive.expired()) return;
              rebuild();
              if (ctx_.actions) ctx_.actions->reloadAllWindows();
            };
            // The row that comes is scrolled to once the tab is built again.
            revealMinToolbar_ = on;
            // Switching the main toolbar's button off clears the option for the minimized toolbar
            // too, whose row disappears with it. The rebuild waits for that store.
            if (!on) {
              models::mainSetLocalBoolOption(*ctx_.calls, "allow-monitor-switch-min-toolbar", false).then(reload);
            } else {
              // Nothing has to be stored first here, so the same continuation is run with a ready
              // success.
              reload(vexo_common::Ok());
            }
          } else {
            rebuild();
          }
        };
      }
      if (key == "use-texture-render") {
        // Read through its own call and stored as "Y" or "N" whatever the build.
        spec.optGetter = [this] {
          return models::settingsFlag("mainGetUseTextureRender", ctx_.calls->mainGetUseTextureRender());
        };
        spec.optSetter = [this](std::string k, bool v) { return ctx_.calls->mainSetLocalOption(k, v ? "Y" : "N"); };
      }
      // Without an account the spec keeps its own setter and no sign-in is asked for.
      if (key == "allow-ask-for-note" && ctx_.account) {
        spec.optSetter = [this, alive](std::string k, bool v) {
          return setNoteOption(alive, ctx_.calls.get(), &ctx_.account->user, &ctx_.host.loginDialogs(), std::move(k),
                               v);
        };
      }
      if (key == "allow-multi-edge-toolbar-dock") {
        spec.update = [this, alive](bool) {
          if (!alive.expired() && ctx_.actions) ctx_.actions->reloadAllWindows();
        };
      }
      auto* box = Gtk::make_managed<OptionCheckBox>(*ctx_.calls, r.label, std::move(spec));
      if (r.tip) box->set_tooltip_text(tr(r.tip));
      card->addFullBleed(*box);
      // Placed inside the loop to stand right below the adaptive bitrate row, and so it is missing
      // wherever that row is hidden.
      if (key == "enable-abr") card->addFullBleed(*wallpaperRow());

      // Read while building; the rebuild requested by the option's `update` is what makes this row
      // come and go.
      if (key == "enable-webrtc" && mainGetLocalBoolOptionSync(*ctx_.calls, "enable-webrtc")) {
        card->add(*relayDelayRow());
      }
      if (key == "allow-monitor-switch-main-toolbar" &&
          mainGetLocalBoolOptionSync(*ctx_.calls, "allow-monitor-switch-main-toolbar")) {
        OptionCheckBoxSpec min;
        min.key = "allow-monitor-switch-min-toolbar";
        min.isServer = false;
        min.update = [this, alive](bool) {
          if (!alive.expired() && ctx_.actions) ctx_.actions->reloadAllWindows();
        };
        auto* minBox = Gtk::make_managed<OptionCheckBox>(*ctx_.calls, "Show on the minimized toolbar", std::move(min));
        minBox->set_margin_start(30);
        card->addFullBleed(*minBox);
        // Switching the option on sets the flag in one build, and the next build finds it, scrolls
        // to this row and clears it. Rebuilds for other reasons therefore leave the page where it
        // is.
        if (revealMinToolbar_) revealCentred(*page, *minBox);
        revealMinToolbar_ = false;
      }
    }
    page->add_child(*card);
  }
  if (ctx_.calls && !flags.incomingOnly) addKeyboardShortcutsCard(*page, ctx_.page, ctx_.calls);
  return page;
}

// The card holds one button in a slot, and `draw` replaces that button on each change. Pressing
// writes the option, and the label follows the shared flag through the listener.
Gtk::Widget* GeneralSettingsTab::serviceCard() {
  auto stopped = ctx_.registry ? ctx_.registry->tryFind<Observable<bool>>("stop-service") : nullptr;
  if (!stopped) {
    // With no shared flag in the registry, the card works with one of its own, filled from the
    // stored option.
    stopped = std::make_shared<Observable<bool>>(mainGetBoolOptionSync(*ctx_.calls, "stop-service"));
  }
  const bool hideWhileRunning = models::settingsBuildinOption(*ctx_.calls, "hide-stop-service") == "Y";
  auto* card = Gtk::make_managed<SettingCard>("Service");
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->add(*slot);
  std::weak_ptr<bool> alive = ctx_.alive;
  // Rebuilt whenever the flag or the button's own busy state changes.
  auto busy = std::make_shared<bool>(false);
  // The function refers to itself and is therefore given only a weak link; a strong one would keep
  // it alive forever. `serviceDraw_` and the listener are its owners.
  auto draw = std::make_shared<std::function<void()>>();
  *draw = [this, alive, slot, card, stopped, busy, hideWhileRunning, weakDraw = std::weak_ptr<std::function<void()>>(draw)] {
    if (alive.expired()) return;
    // get_children() returns a copy of the list, so children can be removed and deleted inside the
    // loop.
    for (Gtk::Widget* old : slot->get_children()) {
      slot->remove(*old);
      delete old;
    }
    // Decided anew at each drawing: where the stop button is to be hidden, the card appears once
    // the service is stopped and goes again when it runs.
    card->set_visible(!(hideWhileRunning && !stopped->get()));
    const bool isStopped = stopped->get();
    // Left empty while a change is under way, so the new button can't send a second one.
    std::function<void()> press;
    if (!*busy) {
      press = [this, alive, stopped, busy, weakDraw] {
        *busy = true;
        // Redrawn after the press: the button that is being pressed goes.
        Glib::signal_idle().connect_once([alive, weakDraw] {
          if (auto d = weakDraw.lock(); d && !alive.expired()) (*d)();
        });
        // The option has the opposite sense of the button: when the service is stopped, `start` is
        // true and "stop-service" is written as false.
        const bool start = stopped->get();
        mainSetBoolOption(*ctx_.calls, "stop-service", !start).then([this, alive, busy, weakDraw](const Result<void>&) {
          if (alive.expired()) return;
          // The button works again one second after the answer, whether or not the change
          // succeeded.
          Glib::signal_timeout().connect_once(
              [alive, busy, weakDraw] {
                if (alive.expired()) return;
                *busy = false;
                if (auto d = weakDraw.lock()) (*d)();
              },
              1000);
        });
      };
    }
    Gtk::Widget* button = settingButton(isStopped ? "Start" : "Stop", std::move(press));
    slot->pack_start(*button, false, false);
    // The page may have been shown long ago, and a widget added later stays hidden until it is
    // shown itself.
    button->show_all();
    restyleTree(*button);
  };
  // The last build's listener goes first: its flag may live only in the
  // drawing that is replaced next.
  serviceSub_ = Subscription();
  serviceDraw_ = draw;
  serviceSub_ = stopped->listen([draw](const bool&) { (*draw)(); });
  (*draw)();
  // Keeps a show_all() on the page from showing a card that `draw` has hidden.
  card->set_no_show_all(true);
  return card;
}

Gtk::Widget* GeneralSettingsTab::recordingCard(const models::MainBuildFlags& flags) {
  auto* card = Gtk::make_managed<SettingCard>("Recording");
  if (!flags.outgoingOnly) {
    OptionCheckBoxSpec incoming;
    incoming.key = "allow-auto-record-incoming";
    card->addFullBleed(
        *Gtk::make_managed<OptionCheckBox>(*ctx_.calls, "Automatically record incoming sessions", std::move(incoming)));
  }
  if (!flags.incomingOnly) {
    OptionCheckBoxSpec outgoing;
    outgoing.key = "allow-auto-record-outgoing";
    // The option for outgoing sessions is a local one.
    outgoing.isServer = false;
    card->addFullBleed(
        *Gtk::make_managed<OptionCheckBox>(*ctx_.calls, "Automatically record outgoing sessions", std::move(outgoing)));
  }
  const auto dir = ctx_.calls->mainVideoSaveDirectory(false);
  const std::string path = dir ? *dir : std::string();
  std::error_code ec;
  // The error_code overload reports a path that can't be examined as false instead of throwing. An
  // empty path, as after a failed read, is not tested at all.
  const bool exists = !path.empty() && std::filesystem::is_directory(path, ec);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  row->set_margin_start(15);
  row->pack_start(*Gtk::make_managed<Gtk::Label>(tr("Directory") + ":"), false, false);
  Gtk::Widget* shown = nullptr;
  if (exists) {
    GFile* file = g_file_new_for_path(path.c_str());
    // The link needs an address, not a path, and GIO does the escaping: a space becomes %20. The
    // string and the file object belong to this code and are released once the button has its
    // copy.
    char* uri = g_file_get_uri(file);
    auto* link = Gtk::make_managed<Gtk::LinkButton>(uri, path);
    g_free(uri);
    g_object_unref(file);
    // A long path is shortened in its middle, whole in its tooltip: it never
    // pushes the Change button out of the card.
    if (auto* text = dynamic_cast<Gtk::Label*>(link->get_child())) text->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    link->set_tooltip_text(path);
    // Opened with the desktop's handler for the folder's address.
    link->signal_activate_link().connect(
        [link] {
          // The handler runs ahead of GTK's own, and returning true stops the emission, so the
          // folder isn't opened twice.
          openSettingsUri(link->get_uri());
          return true;
        },
        false);
    shown = link;
  } else {
    // Without an existing folder there is nothing to open, so the path is plain text.
    auto* label = Gtk::make_managed<Gtk::Label>(path);
    label->set_line_wrap(true);
    // A path may have no spaces, so the line may also break inside a word.
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    // Keeps the label's natural width small, so that a long path wraps in the space it is given
    // instead of widening the card.
    label->set_max_width_chars(1);
    label->set_xalign(0);
    shown = label;
  }
  shown->set_margin_start(10);
  row->pack_start(*shown, true, true);
  // Stays empty when the directory is fixed.
  std::function<void()> change;
  if (!models::optionFixed(*ctx_.calls, "video-save-directory")) {
    std::weak_ptr<bool> alive = ctx_.alive;
    change = [this, alive, path, exists] {
      auto* top = dynamic_cast<Gtk::Window*>(ctx_.page.get_toplevel());
      auto chooser = Gtk::FileChooserNative::create(tr("Directory"), *top, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
      if (exists) chooser->set_current_folder(path);
      chooser->signal_response().connect([this, alive, chooser](int response) {
        // Cancelling or closing the chooser leaves the stored directory as it is.
        if (alive.expired() || response != Gtk::RESPONSE_ACCEPT) return;
        const std::string picked = chooser->get_filename();
        // GTK gives no file name for a place without a local path; such a choice is ignored.
        if (picked.empty()) return;
        // The rebuild reads the directory again and decides anew between link and plain text.
        ctx_.calls->mainSetLocalOption("video-save-directory", picked).then([this, alive](const Result<void>&) {
          if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::general);
        });
      });
      chooser->show();
      // Kept until it answers.
      recordingChooser_ = chooser;
    };
  }
  auto* button = settingButton("Change", std::move(change), true);
  button->set_margin_start(5);
  row->pack_start(*button, false, false);
  card->add(*row);
  return card;
}

// Returns null when the registry has no core, and build() then adds no card.
Gtk::Widget* GeneralSettingsTab::audioInputCard() {
  auto calls = ctx_.registry ? ctx_.registry->tryFind<CoreApi>() : nullptr;
  if (!calls) return nullptr;
  std::weak_ptr<bool> alive = ctx_.alive;
  // The card shows only with at least one device (the view shows nothing
  // else); a stored device that is gone leaves the first one selected,
  // storing nothing.
  auto builder = [this, alive](const std::vector<std::string>& devices, const std::string& current,
                               std::function<void(const std::string&)> setDevice) -> Gtk::Widget* {
    auto* card = Gtk::make_managed<SettingCard>("Audio Input Device");
    auto* combo = Gtk::make_managed<PageComboBox>();
    for (const auto& d : devices) combo->append(d.empty() ? std::string(" ") : d, d);
    // set_active_id() returns false for an id that isn't in the list. Both selections come before
    // the handler is connected, so neither reaches setDevice.
    if (!combo->set_active_id(current.empty() ? std::string(" ") : current)) combo->set_active(0);
    combo->set_margin_start(15);
    combo->set_halign(Gtk::ALIGN_START);
    combo->set_name("audio-input-device");
    if (auto acc = combo->get_accessible()) acc->set_name(tr("Audio Input Device"));
    combo->signal_changed().connect([this, alive, combo, setDevice] {
      std::string device = combo->get_active_id();
      if (device == " ") device.clear();
      setDevice(device);
      if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::general);
    });
    card->add(*combo);
    return card;
  };
  // The calls live in the window's registry, which outlives its pages.
  return Gtk::make_managed<AudioInputView>(*calls, [](const std::string& k) { return tr(k); }, std::move(builder),
                                           false, false);
}

// Returns an empty slot at once and fills it when the core has answered. It stays empty if removal
// is unsupported or the answer is an error.
Gtk::Widget* GeneralSettingsTab::wallpaperRow() {
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  std::weak_ptr<bool> alive = ctx_.alive;
  ctx_.calls->mainSupportRemoveWallpaper().then([this, alive, slot](const Result<bool>& supported) {
    if (alive.expired()) return;
    if (!supported) return debugPrint("wallpaper removal unknown: " + supported.error());
    if (!*supported) return;
    OptionCheckBoxSpec spec;
    spec.key = "allow-remove-wallpaper";
    spec.isServer = true;
    spec.update = [this, alive](bool) {
      if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::general);
    };
    auto* box =
        Gtk::make_managed<OptionCheckBox>(*ctx_.calls, "Remove wallpaper during incoming sessions", std::move(spec));
    slot->pack_start(*box, true, true);
    // The test button exists only while the option is on, which is why a change of the option
    // rebuilds the tab.
    if (mainGetBoolOptionSync(*ctx_.calls, "allow-remove-wallpaper")) {
      // The core takes the wallpaper away for five seconds, then puts it back.
      auto* test = Gtk::make_managed<CountDownButton>(
          tr("Test"),
          [this, alive] {
            if (!alive.expired()) ctx_.calls->mainTestWallpaper(5).detachLogged();
          },
          glib_scheduler());
      test->set_name("wallpaper-test");
      test->set_valign(Gtk::ALIGN_CENTER);
      slot->pack_start(*test, false, false);
    }
    // The answer can come after the page was shown, and the widgets added here would otherwise
    // stay invisible.
    slot->show_all();
  });
  return slot;
}

// The card is returned with an empty slot, and the list is put in when the languages arrive. If
// they can't be read or parsed, the card keeps just its title.
Gtk::Widget* GeneralSettingsTab::languageCard() {
  auto* card = Gtk::make_managed<SettingCard>("Language");
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->add(*slot);
  std::weak_ptr<bool> alive = ctx_.alive;
  const Result<bool> custom = ctx_.calls->isCustomClient();
  const bool customClient = custom && *custom;
  const bool fixed = models::optionFixed(*ctx_.calls, "lang");
  ctx_.calls->mainGetLangs().then([this, alive, slot, customClient, fixed](const Result<std::string>& json) {
    if (alive.expired()) return;
    if (!json) return debugPrint("languages unavailable: " + json.error());
    auto entries = models::langEntries(*json, customClient, tr("Default"));
    if (!entries) return debugPrint(entries.error());
    const auto stored = ctx_.calls->mainGetLocalOption("lang");
    const std::string current = models::currentLangKey(*entries, stored ? *stored : "");
    auto* combo = Gtk::make_managed<PageComboBox>();
    // An entry with an empty key gets a space as its id; the change handler turns the space back
    // into an empty key before storing.
    for (const auto& e : *entries) combo->append(e.key.empty() ? std::string(" ") : e.key, e.name);
    // Selected before the handler is connected, as the handler stores the language and reloads the
    // windows.
    combo->set_active_id(current.empty() ? std::string(" ") : current);
    combo->set_margin_start(15);
    combo->set_halign(Gtk::ALIGN_START);
    combo->set_sensitive(!fixed);
    if (auto acc = combo->get_accessible()) acc->set_name(tr("Language"));
    combo->signal_changed().connect([this, alive, combo] {
      std::string key = combo->get_active_id();
      if (key == " ") key.clear();
      // The key is stored first, so that the reloaded windows find the new language.
      ctx_.calls->mainSetLocalOption("lang", key).then([this, alive, key](const Result<void>&) {
        if (alive.expired()) return;
        // Reloading the windows destroys this page: what comes after it is
        // held here, not read from the page.
        const auto calls = ctx_.calls;
        const auto actions = ctx_.actions;
        if (actions) actions->reloadAllWindows();
        calls->mainChangeLanguage(key).detachLogged();
      });
    });
    slot->pack_start(*combo, false, false);
    combo->show();
  });
  return card;
}

// The row compares the typed text with the stored one: `edited` follows the field, `saved` the
// option, and `refresh` derives the Apply button's visibility and state from both. Nothing is
// stored until Apply is pressed.
Gtk::Widget* GeneralSettingsTab::relayDelayRow() {
  const bool fixed = models::optionFixed(*ctx_.calls, "relay-fallback-delay");
  const auto stored = ctx_.calls->mainGetLocalOption("relay-fallback-delay");
  auto state = std::make_shared<RelayDelayState>();
  state->saved = stored ? *stored : "";
  state->edited = state->saved;

  auto* child = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* field = Gtk::make_managed<Gtk::Entry>();
  field->set_name(kRelayDelayFieldName);
  field->set_width_chars(6);
  field->set_size_request(80, -1);
  // Set before the insert handler is connected, so the stored text is shown even if the field
  // wouldn't accept it being typed.
  field->set_text(state->saved);
  field->set_placeholder_text("2.5");
  field->set_sensitive(!fixed);
  if (auto acc = field->get_accessible()) acc->set_name(tr("Relay fallback delay in seconds"));
  child->pack_start(*field, false, false);

  std::weak_ptr<bool> alive = ctx_.alive;
  auto* apply = Gtk::make_managed<VqButton>(VqButton::Options{tr("Apply"), {}, {}, {}, {},
                                                               theme::VqButtonVariant::primary,
                                                               theme::VqButtonSize::sm, false});
  // Its visibility is set by `refresh`, and a show_all() on the page must not override it.
  apply->set_no_show_all(true);
  child->pack_start(*apply, false, false);

  // The state holds its apply action, which refreshes: both keep only a
  // weak link back, or they would keep each other alive after the row went.
  std::weak_ptr<RelayDelayState> weakState = state;
  // Run after each edit, after each store and once at the end of building. It is copied into
  // several handlers, so it captures pointers and a weak link rather than references to locals.
  const auto refresh = [this, weakState, apply, fixed] {
    auto state = weakState.lock();
    if (!state) return;
    const auto a = models::relayDelayApply(state->edited, state->saved,
                                           mainGetLocalBoolOptionSync(*ctx_.calls, "enable-webrtc"), fixed);
    apply->set_visible(a.shown);
    apply->set_sensitive(a.active);
    if (a.active) {
      apply->setActions([state] {
        if (state->onApply) state->onApply();
      });
    } else {
      // Drops the action together with the strong link to the state that it held.
      apply->setActions(nullptr);
    }
  };
  state->onApply = [this, alive, weakState, field, refresh] {
    const std::string text = models::trimmed(std::string(field->get_text()));
    ctx_.calls->mainSetLocalOption("relay-fallback-delay", text).then([alive, weakState, field, refresh, text](const Result<void>&) {
      auto state = weakState.lock();
      // The field's change handler owns the state, so a state that is gone also means that the
      // row's widgets may be gone and must not be touched.
      if (alive.expired() || !state) return;
      // Shows the trimmed text that was stored. set_text() is skipped when nothing differs, as it
      // would emit changed and move the cursor.
      if (field->get_text() != text) field->set_text(text);
      // With both equal there is no unsaved edit left, and `refresh` updates the button
      // accordingly.
      state->edited = state->saved = text;
      refresh();
    });
  };
  // Only text the field accepts as a whole can stand in it.
  field->signal_insert_text().connect(
      [field](const Glib::ustring& text, int* position) {
        // Builds the text as it would stand after the insertion, so that the check sees the whole
        // and not just the new characters.
        std::string next = field->get_text();
        // GTK counts the position in characters, std::string in bytes. In "é5" position 1 is byte
        // 2, and using the 1 directly would split the first character.
        const auto byte = g_utf8_offset_to_pointer(next.c_str(), *position) - next.c_str();
        next.insert(static_cast<std::size_t>(byte), text);
        // Stopping the emission here, ahead of GTK's own handler, means the text is never inserted
        // and no changed signal follows.
        if (!models::relayDelayFieldAccepts(next)) field->signal_insert_text().emission_stop();
      },
      false);
  // This handler holds the state strongly and so keeps it alive as long as the field.
  field->signal_changed().connect([state, field, refresh] {
    state->edited = field->get_text();
    refresh();
  });
  // Sets the button's first state, which the handlers would otherwise not do before an edit.
  refresh();
  auto* row = subLabeledWidget("Relay fallback delay in seconds", *child, !fixed);
  row->set_tooltip_text(tr("relay-fallback-delay-tip"));
  return row;
}

}  // namespace app::desktop
