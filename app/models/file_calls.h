// The file-transfer session the file manager's models call the core for,
// and the questions the file manager asks its user. The file manager's page
// implements the dialogs; headless tests give recording stand-ins for the
// core and the dialogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/common/task.h"

namespace app::models {

// The core and the one session the file manager works on: each session
// operation names it. The core must outlive whoever holds this.
struct FileSession {
  CoreApi& core;
  std::string id;
};

// An answer of a question with a "Do this for all conflicts" box: `answer`
// is true for OK, false for Cancel and none for Skip (or a dialog closed
// without a button).
struct BoxedAnswer {
  std::optional<bool> answer;
  bool applyToAll = false;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // "Overwrite": this file exists at the destination.
  virtual Task<BoxedAnswer> confirmOverwrite(const std::string& title, const std::string& content, bool showCheckbox,
                                             bool isIdentical) = 0;
  // A deletion question; OK is answer true, anything else counts as not OK.
  virtual Task<BoxedAnswer> confirmRemove(const std::string& title, const std::string& content, bool withBox) = 0;
  virtual void msgBox(const std::string& type, const std::string& title, const std::string& text) = 0;
  virtual void showLoading(const std::string& text) = 0;
  virtual void dismissAll() = 0;
};

}  // namespace app::models
