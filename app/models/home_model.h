// The main window's home page without its widgets: what it asks the core,
// the one-second poll that keeps its view of the local service current, this
// machine's ID and one-time password as the page shows them, the rules that
// pick its notices and help cards, the service status line, and the toast
// rule of core events. The gtkmm page (pages/desktop_home_page) only
// draws what these answer, so the rules are tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common.h"
#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/server_model.h"
#include "models/state_model.h"

namespace app::models {

// The build flags that shape the page, asked once when it is made.
struct HomeBuild {
  bool incomingOnly = false;
  bool outgoingOnly = false;
  bool disableSettings = false;
  bool customClient = false;
  static HomeBuild read(CoreApi& core);
};

// ---- this machine's ID and one-time password -------------------------------------------

// The home page's view of the local service: this machine's ID, the
// password text, the approval mode and the stored verification method, read
// as the connection manager reads them (LocalServiceModel).
class HomeServerModel : public LocalServiceModel {
 public:
  explicit HomeServerModel(CoreApi& core);
};

// What the password board shows for the server model's state.
struct PasswordBoard {
  std::string value;
  bool oneTime = false;  // the one-time password applies: masking, copying, reveal, refresh
  bool masked = false;
  bool offerChange = false;  // "Change Password" (unless settings are disabled)
};
PasswordBoard passwordBoard(const std::string& password, const std::string& approveMode,
                            const std::string& storedMethod, bool revealed, bool settingsDisabled);

// The bullets a masked value shows: its length (in characters) clamped to
// 6..10, or 8 for an empty value.
std::string maskedText(const std::string& value);

// ---- notices and help cards ----------------------------------------------------------------

struct HelpCard {
  std::string title;   // translation key; empty for none
  std::string text;    // translation key (or the core's error text)
  std::string button;  // "Enable" or empty
  std::string help;    // "Help" or empty
  friend bool operator==(const HelpCard&, const HelpCard&) = default;
};

// What decides the help cards.
struct HelpCardInputs {
  std::string errorText;
  bool outgoingOnly = false;
  bool incomingOnly = false;
  bool disableSettings = false;
  bool installed = false;
  bool wayland = false;
  bool loginWayland = false;
  std::string drmCaptureSupported;  // the common value "is-drm-capture-supported"
  bool allowDrmCapture = false;
  bool allowDrmCaptureFixed = false;
  std::string hideHelpCards;   // built-in option
  std::string quitButtonText;  // built-in option
  static HelpCardInputs read(CoreApi& core, const HomeBuild& build, const std::string& errorText);
};

struct HelpCards {
  std::vector<HelpCard> cards;
  // The Quit button of an incoming-only build without cards; its label is
  // already final when `quitLabelKey` is empty, else translate the key.
  bool quit = false;
  std::string quitLabel;
  std::string quitLabelKey;
};
HelpCards helpCards(const HelpCardInputs& in);

// Whether the preset-password warning shows: the permanent password is still
// the built-in one, unless the build removes the warning with the built-in
// option "remove-preset-password-warning" set to "Y".
bool showPresetPasswordWarning(bool isPresetPassword, const std::string& removeWarningOption);

// What the main window says of the settings files the core set aside (its
// "settings-set-aside" answer, [{"file", "kept", "report"?}, ...]): which
// file could not be read and where it is kept, or what mending it gave, one
// sentence a file; empty when none (or the answer is unreadable).
std::string setAsideMessage(const std::string& answer);

// The product's addresses of the help link and the powered-by note.
inline constexpr const char* kHelpLink = "https://norvalis.example/faq";
inline constexpr const char* kHomeLink = "https://norvalis.example";

// ---- the service status line ---------------------------------------------------------------

// The status dot's colours (the design system's VqStatus of the same name).
enum class StatusDot { online, connecting, error };

// Why this machine cannot be reached, as far as the core tells: no host
// server answers the UI, or the host server reaches no rendezvous server.
enum class NotReadyCause { unknown, noHostServer, rendezvous };

struct StatusLine {
  StatusDot dot = StatusDot::error;
  std::string text;  // translation key
  // Shown after the translated text: the rendezvous server that does not
  // answer, when the user named one.
  std::string detail;
  bool startLink = false;  // "Start service"
  // A sentence of the core shown after the rest, as it stands: why direct
  // IP access cannot listen.
  std::string note;
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};
// `rendezvousServer` is the option "custom-rendezvous-server" (empty: the
// built-in one); `directServerError` the core's words for a direct-access
// port that cannot be opened (empty: none); `rendezvousUnreached` why the
// host server reaches no rendezvous server ("HOST: error", empty: none),
// said while it is connecting.
StatusLine statusLine(bool serviceStopped, SvcStatus status, NotReadyCause cause = NotReadyCause::unknown,
                      const std::string& rendezvousServer = {}, const std::string& directServerError = {},
                      const std::string& rendezvousUnreached = {});

// The answer of main_get_connect_status: "status_num" 1 ready, 0 connecting,
// any other integer not ready; none when it is missing or not an integer.
// "video_conn_count" only when it is an integer. "host_linked" (a boolean)
// tells a not-ready host server apart from none.
struct ConnectStatus {
  std::optional<SvcStatus> status;
  std::optional<std::int64_t> videoConnCount;
  NotReadyCause cause = NotReadyCause::unknown;  // only when not ready
  // "direct_server_error" when it is a text (empty: none).
  std::string directServerError;
  // "rendezvous_unreached" when it is a text (empty: none).
  std::string rendezvousUnreached;
};
ConnectStatus parseConnectStatus(const std::string& json);

// One poll of the core for the service status, written into `state`, the
// cause of a not-ready status into `cause` and the direct-access failure
// into `directError` and why no rendezvous server is reached into
// `unreached`, when given. The poll holds them until the core answers: the
// page that shows them may be built again meanwhile (a change of language).
Task<void> updateStatus(CoreApi& core, StateGlobal& state, std::shared_ptr<Observable<NotReadyCause>> cause = {},
                        std::shared_ptr<Observable<std::string>> directError = {},
                        std::shared_ptr<Observable<std::string>> unreached = {});

// Starts (true) or stops the service: "stop-service" set to the opposite,
// not waited for.
void start_service(CoreApi& core, bool start);

// ---- the page's state ----------------------------------------------------------------------

// The state the home page keeps while it lives: the error text of the core,
// the service-stopped flag, the input-block flag and the password-revealed
// flag, and its one-second poll (this machine's ID, the password model, the
// error text and "stop-service"). `rebuild` runs when the error text or the
// service-stopped flag changes.
class HomePageState {
 public:
  HomePageState(CoreApi& core, Scheduler& sched, HomeServerModel& server, std::function<void()> rebuild);
  ~HomePageState();
  HomePageState(const HomePageState&) = delete;
  HomePageState& operator=(const HomePageState&) = delete;

  const std::string& errorText() const { return errorText_; }
  const std::shared_ptr<Observable<bool>>& serviceStopped() const { return serviceStopped_; }
  const std::shared_ptr<Observable<bool>>& inputBlock() const { return inputBlock_; }
  Observable<bool>& passwordRevealed() { return passwordRevealed_; }

  // One round of the poll (the timer runs it at once and every second).
  Task<void> poll();

 private:
  CoreApi& core_;
  HomeServerModel& server_;
  std::function<void()> rebuild_;
  std::string errorText_;
  std::shared_ptr<Observable<bool>> serviceStopped_ = std::make_shared<Observable<bool>>(false);
  std::shared_ptr<Observable<bool>> inputBlock_ = std::make_shared<Observable<bool>>(false);
  Observable<bool> passwordRevealed_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Timer poll_;
};

// ---- toasts --------------------------------------------------------------------------------

// A toast to show: the text (empty: a loading indicator), how long, and red
// for an error type.
struct ToastRequest {
  std::string text;
  int durationMs = 2000;
  bool error = false;
  friend bool operator==(const ToastRequest&, const ToastRequest&) = default;
};
// The "toast" event of the core: "text" (empty when missing), "dur_msec"
// (2000 when missing or not a number), "type" ("info" when missing; red
// when it contains "error"). The text is still a translation key.
ToastRequest toastFromEvent(const nlohmann::json& event);

}  // namespace app::models
