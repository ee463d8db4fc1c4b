// The page of one remote-desktop session: the peer's screen painted from the
// displays' pixel-buffer textures, the peer's cursor, and the local pointer
// and keys sent to the peer while the pointer is over the screen.
//
// The page owns the session's container (`FFI`) and input model. It starts
// the session when built and closes it when destroyed (unless the session
// was handed to another window).
#pragma once

#include <gtkmm/overlay.h>
#include <gtkmm/scrollbar.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/shared_state.h"
#include "models/session_calls_bridge.h"
#include "pages/remote_input_controllers.h"
#include "pages/touch_events.h"
#include "widgets/blockable_overlay.h"
#include "widgets/keep_awake.h"
#include "widgets/remote_paint.h"
#include "widgets/toolbar_page.h"
#include "models/input_model.h"
#include "models/model.h"
#include "models/state_model.h"
#include "models/touch_input.h"

namespace host {
class PixelTexture;
}

namespace app::desktop {

struct RemotePageArgs {
  std::string id;
  std::optional<std::string> sessionId;
  std::optional<std::string> password;
  std::optional<std::string> loginMethod;
  std::optional<bool> forceRelay;
  std::optional<bool> isSharedPassword;
  std::optional<std::string> switchUuid;
  std::optional<std::int64_t> tabWindowId;
  std::optional<std::int64_t> display;
  std::optional<std::vector<std::int32_t>> displays;
  // A camera view: the peer's camera picture, watched only (no keys, no
  // presses, no cursor layer).
  bool camera = false;
  std::optional<std::string> connToken;
};

// The camera pages' marks, by peer ID, of sessions that a camera page being
// disposed must not close (false: the session moved to another window).
std::map<std::string, bool>& cameraCloseSessionOnDispose();

class RemotePage : public Gtk::Overlay, public ToolbarPage {
 public:
  RemotePage(RemotePageArgs args, RemotePageEnv env);
  ~RemotePage() override;

  const std::string& peerId() const override { return args_.id; }
  const std::string& sessionId() const override;
  std::shared_ptr<models::FFI> ffi() const override { return ffi_; }
  models::InputModel& input() override { return *inputShared_; }
  ImagePaint& image() { return image_; }
  // The session's toolbar sits over the page and follows its view.
  Gtk::Overlay& overlay() override { return *this; }
  Gtk::Widget& remoteView() override { return image_; }
  models::ShortcutModel* shortcuts() override;
  // The scale (at least 1) of the Linux peer's display under the pointer
  // while all its displays are shown together; 1 otherwise.
  double pointerDisplayScale() const { return pointerDisplayScale_; }
  // The layer that blocks presses while a floating view has the focus.
  BlockableOverlay& blocker() { return blocker_; }
  // Whether closing the page also ends the session (false once the session
  // was handed to another window).
  void setCloseSessionOnDispose(bool v) { closeSessionOnDispose_ = v; }

 private:
  class Session;
  class Hooks;
  class Textures;

  // The steps of building the page, in their order.
  void paintBackground();
  void createSession();  // the session's container, shared states and input model
  void createTouchRegion();
  void createTextures();
  void connectViewEvents();
  void stackLayers();  // the frame with the cursor, quality, scroll-bar and blocking layers over it
  void followTheSession();
  // Asks the host for the displays this page shows, when they are known and
  // again when a reconnected session waits for its first picture.
  void askForDisplaysOnceKnown();
  void askForDisplays();
  void startSession();

  void relayout();
  void updateScrollbars();
  void onScrollbar();
  void onPhase();
  void updateCursor();
  bool onMotion(GdkEventMotion* e);
  bool onButton(GdkEventButton* e);
  bool onCrossing(GdkEventCrossing* e);
  bool onKey(GdkEventKey* e);
  // Whether the desktop's system keys stop at this window (true) or reach the
  // peer while the pointer is over its screen (false).
  void stopSystemKeyPropagate(bool stopped);
  // Touches and pens go to the touch region (true: the event was one).
  bool onTouchPointer(GdkEvent* e);
  models::PointerEvent pointerAt(double x, double y, int buttons) const;

  RemotePageArgs args_;
  RemotePageEnv env_;
  std::shared_ptr<models::FFI> ffi_;
  std::shared_ptr<Textures> textures_;
  std::shared_ptr<models::InputModel> inputShared_;
  std::shared_ptr<models::InputSession> inputSession_;
  std::unique_ptr<models::touch::InputTouchSession> touchSession_;
  std::unique_ptr<models::touch::TouchRegion> touch_;
  TouchSequences touchSequences_;
  ImagePaint image_;
  CursorPaint cursor_;
  Cairo::RefPtr<Cairo::ImageSurface> defaultCursor_;  // made when first drawn
  QualityMonitor quality_;
  // Over the bottom and right edges while the picture overflows the view in
  // the scroll-bar and edge-scroll styles.
  Gtk::Scrollbar hbar_{Gtk::Adjustment::create(0, 0, 1), Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Scrollbar vbar_{Gtk::Adjustment::create(0, 0, 1), Gtk::ORIENTATION_VERTICAL};
  bool movingBars_ = false;  // the bars follow the canvas: no echo back to it
  // Where each display of a Linux peer lies in the view, with its scale,
  // while all are shown together (the pointer's cursor follows its scale).
  std::vector<std::pair<DisplayPlacement, double>> trackedDisplays_;
  double pointerDisplayScale_ = 1.0;
  BlockableOverlay blocker_;
  std::shared_ptr<models::BlockableOverlayState> overlayState_;
  bool firstFrameShown_ = false;
  bool closeSessionOnDispose_ = true;
  bool pointerInside_ = false;
  std::set<std::uint32_t> heldKeys_;  // hardware codes down, to tell repeats
  std::vector<Subscription> subs_;
  Timer firstFocus_;  // the keyboard to the view once the first picture shows
  Timer connecting_;  // shows "Connecting..." once the window's view is up
  // The display stays awake while this page's window is on the screen.
  std::unique_ptr<KeepAwakeKey> keepAwake_;
};

}  // namespace app::desktop
