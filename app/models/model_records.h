// The records of a connected peer as a session view knows it (who it is,
// its displays, resolutions and features), the state a session tab carries to
// another window (CachedPeerData), and the change-notifier base of the
// session models. No widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/observable.h"

namespace app::models {

using Json = nlohmann::json;

using app::ChangeNotifier;

// An axis-aligned rectangle from (left, top) to (right, bottom).
struct Rect {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
  // The smallest rectangle holding both.
  Rect expandToInclude(const Rect& o) const;
};

// One remote display.
struct Display {
  double x = 0.0;
  double y = 0.0;
  std::int64_t width = 1080;
  std::int64_t height = 720;
  bool cursorEmbedded = false;
  std::int64_t originalWidth = -1;  // -1: not reported
  std::int64_t originalHeight = -1;
  double scale = 1.0;

  // The original size and the scale are not compared.
  bool operator==(const Display& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height && cursorEmbedded == o.cursorEmbedded;
  }
  // The size is the original size times the display's scale (when above 1).
  bool isOriginalResolution() const;
  // The size divided by the scale when above 1, toward zero: the logical
  // size of a HiDPI display, as the peer lays its displays out.
  std::pair<double, double> scaledSize() const;
};

// The rectangle bounding `displays` (none for none), each taken at its
// scaled size when `useDisplayScale` is set and at its pixel size otherwise.
std::optional<Rect> displaysBoundingRect(const std::vector<Display>& displays, bool useDisplayScale);

struct Resolution {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Resolution&) const = default;
  // "Resolution(1920,1080)"
  std::string toString() const;
};

struct Features {
  bool privacyMode = false;
};

// The connected peer. One per event dispatcher; replaced by a new empty one
// when the dispatcher is cleared.
class PeerInfo : public ChangeNotifier {
 public:
  std::string version;
  std::string username;
  std::string hostname;
  std::string platform;
  bool sasEnabled = false;
  bool isSupportMultiUiSession = false;
  std::int64_t currentDisplay = 0;  // -1: all displays
  std::int64_t primaryDisplay = -1;
  Observable<std::vector<Display>> displays;
  Features features;
  std::vector<Resolution> resolutions;
  Json platformAdditions = Json::object();
  Observable<std::int64_t> displaysCount{0};
  // The peer's displays and the one to show are known: the view asks the
  // peer for its picture from here, before the rest of the peer's
  // information (options read from the core) is in and isSet follows.
  Observable<bool> displaysKnown{false};
  Observable<bool> isSet{false};

  bool isWayland() const;
  std::int64_t amyuniVirtualDisplayCount() const;
  bool isAmyuniIdd() const;
  std::vector<std::int64_t> NorValisVirtualDisplays() const;
  bool isBrindlexIdd() const;

  // The display's scale when the index is in range and the scale above 1.
  double scaleOfDisplay(std::int64_t display) const;
  // The display at `display` (or currentDisplay); none for -1 or out of range.
  std::optional<Display> tryGetDisplayIfNotAllDisplay(std::optional<std::int64_t> display = std::nullopt) const;
  // The current display when it is one of the list, else the first (also
  // while all are shown together); none without displays.
  std::optional<Display> tryGetDisplay() const;
  // Whether that display's video already shows the cursor.
  bool cursorEmbedded() const;
  std::optional<Rect> getDisplayRect(std::int64_t display) const;
  // All displays for -1, the current one when valid, else none.
  std::vector<Display> getCurDisplays() const;
  // Replaces the display list and its count.
  void setDisplays(std::vector<Display> ds);
};

// The state a session tab carries to another window, as a JSON text.
struct CachedPeerData {
  Json updatePrivacyMode = Json::object();
  Json peerInfo = Json::object();
  Json lastCursorId = Json::object();
  // The dispatcher's own permission map is this one (shared).
  std::shared_ptr<std::map<std::string, bool>> permissions = std::make_shared<std::map<std::string, bool>>();
  std::optional<bool> secure = false;
  std::optional<bool> direct = false;
  std::string streamType;

  std::string toString() const;
  // None (with a log line) for a text that is not such a record.
  static std::optional<CachedPeerData> fromString(const std::string& text);
};

// The state of the on-screen virtual mouse (kept, not shown on the desktop).
struct VirtualMouseMode {
  bool showVirtualMouse = false;
  double virtualMouseScale = 1.0;
  bool showVirtualJoystick = false;
};

// Negative, zero or positive as `a` is lower, equal or higher than `b`
// (dot-separated numbers; a missing part counts as 0).
int versionCmp(const std::string& a, const std::string& b);

// A JSON value read as a text: a string as is, a number or boolean in its
// JSON form, none for null or a missing key.
std::optional<std::string> jsonText(const Json& map, const char* key);
// A field equal to the text "true" (missing counts as false).
bool jsonIsTrue(const Json& map, const char* key);

}  // namespace app::models
