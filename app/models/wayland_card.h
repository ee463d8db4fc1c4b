// The Wayland card of the General settings: under Wayland the service keeps
// the screen chosen for its screen cast as a restore token; the card lets the
// user forget that choice, and on installed builds whose core can do it,
// switch capture to DRM scanout. It is hidden when it has nothing to show.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/task.h"

namespace app::models {

class WaylandCardModel {
 public:
  static constexpr const char* kRestoreTokenKey = "wayland-restore-token";
  static constexpr const char* kDrmCaptureOption = "allow-drm-capture";

  enum class Row { drmCapture, clearScreenSelection };

  // The core must outlive the model. It answers the restore token for the
  // value "get" and, for "clear", an error text to show (empty when the
  // token is gone); a build flag that cannot be read counts as off.
  explicit WaylandCardModel(CoreApi& core) : core_(core) {}

  // Asks for the token and collects the rows; until the answer (and when
  // the request fails) there are none. Listeners hear of the new rows.
  void load();
  // Forgets the token. The answer is the core's error text, or empty when
  // it is cleared, in which case the card loads again.
  Task<std::string> clear();

  const std::vector<Row>& rows() const { return rows_; }
  bool visible() const { return !rows_.empty(); }
  bool has(Row row) const;

  // Called after each change of the rows.
  std::function<void()> onChanged;

 private:
  void collect(bool tokenSaved);

  CoreApi& core_;
  std::vector<Row> rows_;
  unsigned generation_ = 0;  // a late answer of an older request is dropped
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
