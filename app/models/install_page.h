// The install page's rules without widgets: the options the core suggests,
// the options text handed to the installation, the folder the path change
// makes, and whether the chosen folder needs the not-empty warning.
#pragma once

#include <filesystem>
#include <string>

#include "models/common/task.h"

namespace app::models {

struct InstallChoices {
  bool startMenuShortcuts = true;
  bool desktopIcon = true;
  bool installPrinter = false;
};

// From the core's options object: "STARTMENUSHORTCUTS" and
// "DESKTOPSHORTCUTS" are on unless "0", "PRINTER" only when "1"; a text that
// is no object suggests the same as "{}".
InstallChoices installChoicesFrom(const std::string& optionsJson);
// " startmenu", " desktopicon", " printer" for the options that are on, in
// that order.
std::string installOptionsText(const InstallChoices& c);
// The chosen folder with the application's name below it.
std::string installPathBelow(const std::string& folder, const std::string& appName);

// Whether `path` is an existing folder holding anything (a symbolic link
// counts, and is not followed). Reinstalling into the installed folder (the
// texts compared after normalisation) needs none. A folder that cannot be
// listed is an error.
Result<bool> needsInstallDirectoryWarning(const std::string& path, bool isInstalled, const std::string& installPath);

}  // namespace app::models
