// The install page's folder check on screen: the line under the path that
// says a chosen folder is not empty (or why it could not be looked at), and
// the "Warning" / "Error" dialog before installing into such a folder.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "widgets/vq/vq_components.h"

namespace app::desktop {

using InstallText = std::function<std::string(const std::string&)>;

// Nothing for an empty or absent folder; the tip in the palette's warning
// colour for one holding anything; "Error: ..." in its danger colour when it
// cannot be listed.
class InstallDirectoryWarning : public VqTintedLabel {
 public:
  InstallDirectoryWarning(const std::string& path, bool isInstalled, const std::string& installPath,
                          const InstallText& translate);
};

// Answers whether installing into `path` may go on: at once when the folder
// needs no warning, else the user's choice in the "Warning" dialog (Cancel,
// a click outside: no; Continue: yes). A folder that cannot be looked at
// shows the "Error" dialog and answers no.
void confirmInstallDirectory(Gtk::Overlay& over, const std::string& path, bool isInstalled,
                             const std::string& installPath, const InstallText& translate,
                             std::function<void(bool)> done);

}  // namespace app::desktop
