// Where the session toolbar lies: the window edge it is docked to, the
// fraction along that edge, the stored options that keep both per peer, and
// the drag of its handle that moves it along an edge or to another edge.
//
// A position is an edge plus a fraction: the toolbar lies flush against the
// edge and its leading corner is at fraction * (window extent - toolbar
// extent) along it. "remote-menubar-drag-left"/"-right" bound the fraction on
// the top and bottom edges only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/core_api.h"

namespace app::models {

enum class ToolbarEdge { top, right, bottom, left };

// "top", "right", "bottom", "left".
const char* edgeName(ToolbarEdge e);
// The four lower-case words; anything else (also "Left" or nothing) is top.
ToolbarEdge edgeFromText(std::string_view text);
inline bool isHorizontal(ToolbarEdge e) { return e == ToolbarEdge::top || e == ToolbarEdge::bottom; }

// A stored double: surrounding blanks allowed, the whole text a finite number
// ("nan" and "inf" do not count); none otherwise.
std::optional<double> parseStoredDouble(std::string_view text);
// The shortest text that reads back to the same value; whole numbers keep
// ".0" ("0.5", "1.0").
std::string formatStoredDouble(double v);

struct ToolbarSize {
  double width = 0, height = 0;
  bool operator==(const ToolbarSize&) const = default;
};
struct ToolbarPoint {
  double x = 0, y = 0;
  bool operator==(const ToolbarPoint&) const = default;
};

struct FractionBounds {
  double lo = 0.0, hi = 1.0;
  bool operator==(const FractionBounds&) const = default;
};
// The drag bounds as stored: a missing one is 0 (left) or 1 (right). A pair
// that is no range inside [0, 1] (left above right, or outside) means 0 and 1.
FractionBounds dragBounds(std::optional<double> left, std::optional<double> right);
// (left, right) on top and bottom, (0, 1) on the side edges.
FractionBounds fractionBoundsForEdge(ToolbarEdge e, FractionBounds drag);
// The stored fraction to use: "remote-menubar-frac" with multi-edge docking
// on (its default 0.5 for any edge but top), else "remote-menubar-drag-x".
std::string toolbarRawFraction(ToolbarEdge e, const std::string& dragX, bool multiEdge, const std::string& frac);
// The size the toolbar takes on an edge: the longer side along the edge; an
// unmeasured toolbar counts as 360 x 40.
ToolbarSize toolbarSizeForEdge(ToolbarEdge e, std::optional<ToolbarSize> measured);
// The top-left corner of a toolbar of `toolbar` size docked at (e, f).
ToolbarPoint toolbarOffsetForEdge(ToolbarEdge e, ToolbarSize window, ToolbarSize toolbar, double f);
// The fraction that puts the grabbed point under `pos`; 0.5 (within the
// bounds) when the toolbar does not fit.
double fractionForAlignedDrag(double pos, double grab, double minimum, double windowExtent, double maximum,
                              double toolbarExtent);
// The edge nearest to `p`; the preview edge is favoured by 50 pixels; ties go
// to the earlier of top, right, bottom, left. Without multi-edge docking the
// docked edge.
ToolbarEdge nearestToolbarEdge(ToolbarPoint p, ToolbarSize window, bool multiEdge, ToolbarEdge docked,
                               std::optional<ToolbarEdge> preview);

// The docking last applied for a session, kept while the program runs so a
// toolbar built again shows in place at once.
struct DockingOptions {
  ToolbarEdge edge = ToolbarEdge::top;
  double fraction = 0.5;
  bool multiEdge = false;
};
std::optional<DockingOptions> cachedDockingOptions(const std::string& sessionId);
void cacheDockingOptions(const std::string& sessionId, DockingOptions o);

// The docking state of one toolbar view: loaded from the stored options,
// kept consistent with drags that happen while a load is in flight, and moved
// by the handle's drag.
class ToolbarDocking : public std::enable_shared_from_this<ToolbarDocking> {
 public:
  // `peerInfoReady` tells whether the session's peer information arrived.
  static std::shared_ptr<ToolbarDocking> create(CoreApi& calls, Scheduler& sched, std::string sessionId,
                                                std::function<bool()> peerInfoReady);

  Observable<double> fraction{0.5};
  Observable<ToolbarEdge> edge{ToolbarEdge::top};
  Observable<bool> dragging{false};
  Observable<std::optional<ToolbarEdge>> previewEdge;
  Observable<std::optional<double>> previewFraction;
  Observable<std::optional<ToolbarSize>> measuredSize;
  Observable<bool> multiEdgeDocking{false};
  Observable<bool> dockingReady{false};

  bool multiEdgeSetting();
  // Applies the session's cached docking unless it was applied with
  // multi-edge docking on and the setting is now off. Answers whether the
  // first sync must be forced (no cache entry, or it was skipped).
  bool applyCacheAtStart();
  // Loads the stored docking (see the class comment); finishes without
  // change when a drag, a newer sync or disposal intervened.
  Task<void> sync(bool force);
  // Runs a deferred sync after the current event.
  void syncAfterDragIfNeeded();
  void markDragEpoch() { ++dragEpoch_; }
  // The view went: syncs in flight apply nothing.
  void dispose() {
    ++syncGeneration_;
    disposed_ = true;
  }
  bool syncPending() const { return syncPending_; }

  // The handle: its bounds ("remote-menubar-drag-left"/"-right", written back
  // as "0.0"/"1.0" when unset or unreadable).
  void loadDragBounds();
  FractionBounds drag() const { return dragBounds_; }
  // A press on the grip at a window position.
  void pointerDown(ToolbarPoint p) { pointerDown_ = p; }
  void dragStart(ToolbarSize window);
  void dragUpdate(ToolbarPoint p, ToolbarSize window);
  // Applies and stores the dropped position.
  void dragEnd();

 private:
  ToolbarDocking(CoreApi& calls, Scheduler& sched, std::string sessionId, std::function<bool()> ready)
      : calls_(calls), sched_(sched), sessionId_(std::move(sessionId)), peerInfoReady_(std::move(ready)) {}
  void defer();
  void ensureGrabOffset(ToolbarPoint p, ToolbarSize window);
  static Task<void> runSync(std::weak_ptr<ToolbarDocking> self, bool force);

  CoreApi& calls_;
  Scheduler& sched_;
  std::string sessionId_;
  std::function<bool()> peerInfoReady_;
  bool syncPending_ = false;
  bool disposed_ = false;
  std::int64_t syncGeneration_ = 0;
  std::int64_t dragEpoch_ = 0;
  Timer afterDrag_;
  FractionBounds dragBounds_;
  std::optional<ToolbarPoint> pointerDown_;
  std::optional<ToolbarPoint> grabOffset_;
  std::optional<double> grabAlongEdge_;
  std::optional<ToolbarSize> dragStartSize_;
};

}  // namespace app::models
