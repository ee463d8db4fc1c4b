/*
 * Turns the core's raw answers into plain values the home page can draw. One group of functions
 * asks the core (HomeBuild::read, HelpCardInputs::read, updateStatus, HomePageState::poll); the
 * other computes from its arguments alone (passwordBoard, helpCards, statusLine, setAsideMessage,
 * toastFromEvent). The build flags go into HelpCardInputs::read, and helpCards picks the cards
 * from the result. updateStatus runs the connection answer through parseConnectStatus and
 * publishes it in observables, whose values have the types statusLine takes. The poll is a
 * coroutine that can be suspended while its page is destroyed, so it checks for that after each
 * wait.
 */
#include "models/home_model.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

// A build flag or display-server answer whose failure counts as false or
// empty.
template <class T>
T homeRead(const char* what, Result<T> r) {
  return coreAnswer({"home", what}, std::move(r));
}

std::string homeModelTrim(const std::string& s) {
  // A text of nothing but whitespace has to leave here: substr with a start of npos would throw
  // std::out_of_range.
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

}  // namespace

HomeBuild HomeBuild::read(CoreApi& core) {
  HomeBuild b;
  b.incomingOnly = homeRead("is_incoming_only", core.isIncomingOnly());
  b.outgoingOnly = homeRead("is_outgoing_only", core.isOutgoingOnly());
  b.disableSettings = homeRead("is_disable_settings", core.isDisableSettings());
  // Read without homeRead: a failed answer simply counts as false.
  const Result<bool> custom = core.isCustomClient();
  b.customClient = custom && *custom;
  return b;
}

// ---- ID and password -------------------------------------------------------------------------

HomeServerModel::HomeServerModel(CoreApi& core) : LocalServiceModel(core, true) {}

PasswordBoard passwordBoard(const std::string& password, const std::string& approveMode,
                            const std::string& storedMethod, bool revealed, bool settingsDisabled) {
  PasswordBoard b;
  b.value = password;
  // Two things rule out the one-time password: approval by click alone, and a verification method
  // that accepts just the permanent password. The stored method goes through verificationMethod
  // before the comparison, so the raw option text is not what is compared.
  b.oneTime = approveMode != "click" && verificationMethod(storedMethod) != "use-permanent-password";
  // A board without a one-time password is never masked, whatever the reveal flag says.
  b.masked = b.oneTime && !revealed;
  b.offerChange = !settingsDisabled;
  return b;
}

std::string maskedText(const std::string& value) {
  // g_utf8_strlen needs valid UTF-8, so the text is validated first and an invalid one is measured
  // in bytes instead. Four two-byte letters count as 4 characters, not 8.
  const glong chars = g_utf8_validate(value.c_str(), static_cast<gssize>(value.size()), nullptr)
                          ? g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size()))
                          : static_cast<glong>(value.size());
  // The clamp keeps very short and very long values from showing their length: 3 characters give 6
  // bullets, 8 give 8, 20 give 10.
  const glong n = value.empty() ? 8 : std::clamp<glong>(chars, 6, 10);
  std::string out;
  for (glong i = 0; i < n; ++i) out += "\u2022";
  return out;
}

// ---- help cards --------------------------------------------------------------------------------

HelpCardInputs HelpCardInputs::read(CoreApi& core, const HomeBuild& build, const std::string& errorText) {
  HelpCardInputs in;
  in.errorText = errorText;
  in.outgoingOnly = build.outgoingOnly;
  in.incomingOnly = build.incomingOnly;
  in.disableSettings = build.disableSettings;
  in.hideHelpCards = coreText(core.mainGetBuildinOption("hide-help-cards"));
  in.quitButtonText = coreText(core.mainGetBuildinOption("quit-button-text"));
  // helpCards decides on the error text or the outgoing-only flag before it looks at the fields
  // below, so they keep their defaults here and the core is spared the questions. If helpCards
  // ever reads one of them earlier, this return has to move too.
  if (!errorText.empty() || build.outgoingOnly) return in;
  in.installed = homeRead("main_is_installed", core.mainIsInstalled());
  in.wayland = homeRead("main_current_is_wayland", core.mainCurrentIsWayland());
  in.loginWayland = homeRead("main_is_login_wayland", core.mainIsLoginWayland());
  in.drmCaptureSupported = coreText(core.mainGetCommonSync("is-drm-capture-supported"));
  in.allowDrmCapture = mainGetBoolOptionSync(core, "allow-drm-capture");
  in.allowDrmCaptureFixed = homeRead("main_is_option_fixed", core.mainIsOptionFixed("allow-drm-capture"));
  return in;
}

// Yields at most one card: the error text comes first, even on an outgoing-only build, and each
// later case excludes the others.
HelpCards helpCards(const HelpCardInputs& in) {
  HelpCards out;
  const bool hidden = in.hideHelpCards == "Y";
  // A card hidden by the build still counts as collected: it keeps the Quit
  // button away as a shown one would.
  bool collected = false;
  // Every card must go through this lambda, since it records the card for the Quit decision even
  // when hiding drops it.
  auto card = [&](HelpCard c) {
    collected = true;
    if (!hidden) out.cards.push_back(std::move(c));
  };
  if (!in.errorText.empty()) {
    card({"", in.errorText, "", ""});
    return out;
  }
  if (in.outgoingOnly) return out;
  const bool drmSupported = in.installed && in.drmCaptureSupported == "true";
  // "Enable" is offered just where the user could act on it: capture supported, the option off and
  // not fixed, settings available. Installed on Wayland with support "true" and the option off
  // gives "wayland-drm-tip" with the button; the same machine with settings disabled gives
  // "wayland_experiment_tip" without one. In both branches a current Wayland session wins over a
  // Wayland login screen.
  if (drmSupported && in.allowDrmCapture) {
    // DRM capture is on: nothing to advise.
  } else if (!drmSupported || in.allowDrmCaptureFixed || in.disableSettings) {
    if (in.wayland) {
      card({"Warning", "wayland_experiment_tip", "", "Help"});
    } else if (in.loginWayland) {
      card({"Warning", "Login screen using Wayland is not supported", "", "Help"});
    }
  } else if (in.wayland) {
    card({"Warning", "wayland-drm-tip", "Enable", "Help"});
  } else if (in.loginWayland) {
    card({"Warning", "login-wayland-drm-tip", "Enable", "Help"});
  }
  // Reached without a card either when nothing needs advice or when DRM capture is on. A blank
  // button text leaves the label empty, and the key "Quit" is then set for translation.
  if (!collected && in.incomingOnly) {
    out.quit = true;
    out.quitLabel = homeModelTrim(in.quitButtonText);
    if (out.quitLabel.empty()) out.quitLabelKey = "Quit";
  }
  return out;
}

bool showPresetPasswordWarning(bool isPresetPassword, const std::string& removeWarningOption) {
  // A built-in password is a security risk: warn unless the build asks
  // explicitly not to.
  return isPresetPassword && removeWarningOption != "Y";
}

// ---- status line -----------------------------------------------------------------------------

std::string setAsideMessage(const std::string& answer) {
  // With exceptions off, unparsable text becomes a discarded value, which is not an array and so
  // ends in the empty message below.
  const auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return {};
  std::string out;
  for (const auto& f : json) {
    // An entry without both texts is skipped before the line break is added, so it leaves no blank
    // line in the message.
    if (!f.is_object() || !f.contains("file") || !f["file"].is_string() || !f.contains("kept") || !f["kept"].is_string())
      continue;
    if (!out.empty()) out += "\n";
    // A file mended from its last good copy: what was lost, in one line the
    // sidebar has room for (the log has the whole report).
    if (f.contains("report") && f["report"].is_string() && !f["report"].get<std::string>().empty()) {
      const std::string report = f["report"].get<std::string>();
      std::string lost = "nothing";
      // Cuts out what stands between "; lost: " (8 characters) and the next semicolon, or the end
      // of the report. "mended; lost: two keys; saved" gives "two keys"; a report without the
      // marker keeps "nothing", and the sentence then ends without a loss.
      if (const auto at = report.find("; lost: "); at != std::string::npos) {
        const auto from = at + 8;
        lost = report.substr(from, report.find(';', from) == std::string::npos ? std::string::npos
                                                                                : report.find(';', from) - from);
      }
      out += "The settings file " + f["file"].get<std::string>() + " was damaged and is mended from its last good copy";
      out += lost == "nothing" ? std::string(".") : "; lost: " + lost + ".";
      // An empty "kept" is accepted for a mended file and merely drops this sentence.
      if (!f["kept"].get<std::string>().empty()) out += " The damaged file is kept as " + f["kept"].get<std::string>() + ".";
      continue;
    }
    out += "The settings file " + f["file"].get<std::string>() +
           " could not be read, so the default settings are in use. The file is kept as " +
           f["kept"].get<std::string>() + ".";
  }
  return out;
}

namespace {

StatusLine statusLineOf(bool serviceStopped, SvcStatus status, NotReadyCause cause,
                        const std::string& rendezvousServer) {
  // A stopped service overrides whatever status was last read, and it is the one case that offers
  // the start link.
  if (serviceStopped) return {StatusDot::connecting, "Service is not running", "", true, {}};
  switch (status) {
    case SvcStatus::connecting: return {StatusDot::connecting, "connecting_status", "", false, {}};
    case SvcStatus::ready: return {StatusDot::online, "Ready", "", false, {}};
    case SvcStatus::notReady: break;
  }
  // "Please check your connection" does not say what to check: name what
  // fails where the core tells it.
  switch (cause) {
    case NotReadyCause::noHostServer: return {StatusDot::error, "The host server does not answer", "", false, {}};
    case NotReadyCause::rendezvous:
      // Trimmed so that an option holding just spaces shows no detail.
      return {StatusDot::error, "Failed to connect to rendezvous server", homeModelTrim(rendezvousServer), false, {}};
    case NotReadyCause::unknown: break;
  }
  return {StatusDot::error, "not_ready_status", "", false, {}};
}

}  // namespace

StatusLine statusLine(bool serviceStopped, SvcStatus status, NotReadyCause cause, const std::string& rendezvousServer,
                      const std::string& directServerError, const std::string& rendezvousUnreached) {
  StatusLine line = statusLineOf(serviceStopped, status, cause, rendezvousServer);
  // A stopped service listens on no port: the failure is old news then.
  if (!serviceStopped) line.note = directServerError;
  // "Connecting" that lasts says why: no rendezvous server could be reached.
  if (!serviceStopped && status == SvcStatus::connecting && !rendezvousUnreached.empty()) {
    // Short: the line shares the side pane with the announcements.
    const std::string why = "The rendezvous server cannot be reached (" + rendezvousUnreached + ").";
    // The direct-access failure keeps the first line and the rendezvous reason follows on its own,
    // so neither hides the other.
    line.note = line.note.empty() ? why : line.note + "\n" + why;
  }
  return line;
}

ConnectStatus parseConnectStatus(const std::string& text) {
  ConnectStatus out;
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return out;
  if (auto it = json.find("status_num"); it != json.end() && it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    // Any integer besides 0 and 1 means not ready, so -1 and 7 both do. Without an integer the
    // status stays unset, which updateStatus takes as a reason to publish nothing.
    out.status = n == 1 ? SvcStatus::ready : n == 0 ? SvcStatus::connecting : SvcStatus::notReady;
  }
  if (auto it = json.find("video_conn_count"); it != json.end() && it->is_number_integer())
    out.videoConnCount = it->get<std::int64_t>();
  // Depends on the status parsed above: for a ready, connecting or unset status the cause stays
  // unknown even if "host_linked" is there.
  if (auto it = json.find("host_linked"); out.status == SvcStatus::notReady && it != json.end() && it->is_boolean())
    out.cause = it->get<bool>() ? NotReadyCause::rendezvous : NotReadyCause::noHostServer;
  if (auto it = json.find("direct_server_error"); it != json.end() && it->is_string())
    out.directServerError = it->get<std::string>();
  if (auto it = json.find("rendezvous_unreached"); it != json.end() && it->is_string())
    out.rendezvousUnreached = it->get<std::string>();
  return out;
}

// The observables are taken by value so that the coroutine owns a share of them across the wait;
// `core` and `state` are plain references and must outlive it.
Task<void> updateStatus(CoreApi& core, StateGlobal& state, std::shared_ptr<Observable<NotReadyCause>> cause,
                        std::shared_ptr<Observable<std::string>> directError,
                        std::shared_ptr<Observable<std::string>> unreached) {
  const auto answer = co_await core.mainGetConnectStatus();
  if (!answer) {
    debugPrint("Failed to read the connection status: " + answer.error());
    co_return;
  }
  const ConnectStatus parsed = parseConnectStatus(*answer);
  if (!parsed.status) {
    // The previous status stays.
    debugPrint("connection status without a status number: " + *answer);
    co_return;
  }
  // The cause first: the status line is drawn again when the status changes.
  if (cause) cause->set(parsed.cause);
  // Both texts are set even when empty, which clears a failure reported by an earlier poll.
  if (directError) directError->set(parsed.directServerError);
  if (unreached) unreached->set(parsed.rendezvousUnreached);
  state.svcStatus().set(*parsed.status);
  // A missing count leaves the previous one in place.
  if (parsed.videoConnCount) state.videoConnCount().set(*parsed.videoConnCount);
}

void start_service(CoreApi& core, bool start) { mainSetBoolOption(core, "stop-service", !start).detachLogged(); }

// ---- page state ------------------------------------------------------------------------------

HomePageState::HomePageState(CoreApi& core, Scheduler& sched, HomeServerModel& server, std::function<void()> rebuild)
    : core_(core), server_(server), rebuild_(std::move(rebuild)) {
  // Started in the constructor's body, after all members are initialised, because the first round
  // may begin at once and uses alive_ and serviceStopped_.
  poll_ = periodic_immediate(sched, Millis(1000), [this] { return poll(); });
}

// Cancelling stops the timer; a round already waiting on the core is covered by the alive_ check
// in poll().
HomePageState::~HomePageState() { poll_.cancel(); }

Task<void> HomePageState::poll() {
  // Held weakly: alive_ has its one owner in this object, so the pointer expires when the page
  // state is destroyed. The local copy lives in the coroutine and can be tested without touching
  // `this`, which must be done after each co_await before any member is used.
  std::weak_ptr<bool> alive = alive_;
  (void)co_await server_.fetchID();
  if (alive.expired()) co_return;
  (void)co_await server_.updatePasswordModel();
  if (alive.expired()) co_return;
  bool changed = false;
  const auto error = co_await core_.mainGetError();
  if (alive.expired()) co_return;
  // A failed read keeps the old text, so a passing failure neither clears the error card nor
  // causes a rebuild.
  if (error && *error != errorText_) {
    errorText_ = *error;
    changed = true;
  }
  const auto stop = co_await core_.mainGetOption("stop-service");
  if (alive.expired()) co_return;
  // Goes through option2bool, so the option's own reading of its text decides, not a plain
  // comparison here.
  if (stop && serviceStopped_->set(option2bool("stop-service", *stop))) changed = true;
  // Left to the end so that an error text and a stop flag changing in the same round cause one
  // rebuild, not two.
  if (changed && rebuild_) rebuild_();
}

// ---- toasts ------------------------------------------------------------------------------------

ToastRequest toastFromEvent(const nlohmann::json& event) {
  ToastRequest t;
  if (!event.is_object()) return t;
  if (auto it = event.find("text"); it != event.end() && it->is_string()) t.text = it->get<std::string>();
  if (auto it = event.find("dur_msec"); it != event.end()) {
    if (it->is_number()) {
      // The fraction is cut off: 1500.9 becomes 1500.
      t.durationMs = static_cast<int>(it->get<double>());
    } else if (it->is_string()) {
      // Core events carry their values as texts.
      try {
        // std::stoi reads the leading number, so "1500ms" gives 1500. It throws for "soon" or a
        // number too large for int, and the swallowed exception leaves the default duration.
        t.durationMs = std::stoi(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  std::string type = "info";
  if (auto it = event.find("type"); it != event.end() && it->is_string()) type = it->get<std::string>();
  // A substring test, so a type such as "custom-error" is red as well.
  t.error = type.find("error") != std::string::npos;
  return t;
}

}  // namespace app::models
