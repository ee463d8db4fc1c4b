// Geometry that the session window's input shares: the canvas inside the
// window (borders, resize padding, tab strip), local positions mapped to the
// peer's display, the filter that decides whether a remote point may be sent,
// and the coordinate records session windows exchange to carry a drag from
// one window into another (their JSON forms are read by other windows).
// Pure functions and records; no widgets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/model.h"
#include "models/model_records.h"
#include "vexo_common/result.h"

namespace app::models {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle from its left, top, width and height.
inline Rect rectLTWH(double l, double t, double w, double h) { return {l, t, l + w, t + h}; }

// Edges included; NaN is outside.
bool isPointInRect(Point p, const Rect& r);

// The scroll style another window wrote; unknown texts read as scrollauto.
ScrollStyle scrollStyleFromName(const std::string& name);

// A snapshot of a canvas: the image's offset in the view, its scale, the
// scroll fractions and the view's size.
struct CanvasCoords {
  double x = 0, y = 0, scale = 1, scrollX = 0, scrollY = 0;
  ScrollStyle scrollStyle = ScrollStyle::scrollauto;
  Size size;
  nlohmann::ordered_json toJson() const;
  static vexo_common::Result<CanvasCoords> fromJson(const nlohmann::json& j);
};

struct CursorCoords {
  Point offset;
  nlohmann::ordered_json toJson() const;
  static vexo_common::Result<CursorCoords> fromJson(const nlohmann::json& j);
};

// One session window's coordinates as another window reads them.
struct RemoteWindowCoords {
  Rect windowRect;
  CanvasCoords canvas;
  CursorCoords cursor;
  Rect remoteRect;
  Point relativeOffset;  // filled by the asking window; not written

  nlohmann::ordered_json toJson() const;
  static vexo_common::Result<RemoteWindowCoords> fromJson(const nlohmann::json& j);
  static nlohmann::ordered_json rectToJson(const Rect& r);
  static vexo_common::Result<Rect> rectFromJson(const nlohmann::json& j);
};

// This session window's frame and the peer's other session windows as they
// were when asked, each with its frame's offset from this one.
struct OtherWindowCoords {
  Rect frame;
  std::vector<RemoteWindowCoords> others;
};

// The first window whose frame, placed at its offset, holds `p` (edges
// included, no scaling); none when no window does.
const RemoteWindowCoords* findRemoteCoords(Point p, const std::vector<RemoteWindowCoords>& list);

// Decodes the main window's answer to "remote_window_coords": a JSON list of
// texts, each a window's coordinates in JSON.
vexo_common::Result<std::vector<RemoteWindowCoords>> remoteWindowCoordsList(const std::string& answer);

// The window's state that decides how far the canvas sits from its edges.
struct WindowFrameState {
  bool fullscreen = false;
  bool maximized = false;
};
// 0 in full screen, otherwise 28.
double tabBarHeight(const WindowFrameState& w);
// 0 in full screen or maximized, 1 otherwise.
double windowBorderWidth(const WindowFrameState& w);
// The resize padding: 5 on every side, 0 in full screen or maximized.
double dragToResizePadding(const WindowFrameState& w);
double leftToEdge(const WindowFrameState& w);
double rightToEdge(const WindowFrameState& w);
double topToEdge(const WindowFrameState& w);
double bottomToEdge(const WindowFrameState& w);
// The canvas inside a window of the given logical size.
Size canvasSize(Size window, const WindowFrameState& w);

// Local position (in the view) to remote coordinates.
Point localToRemote(Point local, const CanvasCoords& c, Point displayOrigin);
// The part of the remote screen the view shows.
Rect visibleRemoteRect(const CanvasCoords& c, Point displayOrigin);
// The remote point under a local one when it lies on the shown screen (and
// inside the displays rectangle when one is known).
std::optional<Point> remotePosInRect(Point local, const CanvasCoords& c, Point displayOrigin,
                                     const std::optional<Rect>& displaysRect);

// Whether a remote point may be sent, pulled onto the display's edge when it
// lies within 5 pixels outside. `type` is "down", "up" or "" (a move).
// A mouse point still outside is refused, except a release: the peer saw
// the press, so the release is sent (a left release where it is, any other
// button's release pulled onto the display).
std::optional<Point> getPointInRemoteRect(const std::string& peerPlatform, const std::string& kind,
                                          const std::string& type, const Rect& r, int buttons, double x, double y);

// Moves a point onto the display edge it is strictly nearest to.
Point setNearestEdge(const Rect& r, double x, double y);

}  // namespace app::models
