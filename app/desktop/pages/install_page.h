// The install window's page ("--install"): the installation folder with its
// check, the install options, the agreement note, and Cancel, "Accept and
// Install" and "Run without install". The page installs nothing itself; the
// core's installation is asked with the path and options.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "common/core_api.h"
#include "models/install_page.h"

namespace host {
class Engine;
}
namespace app::models {
class PlatformFFI;
}

namespace app::desktop {

using InstallPageText = std::function<std::string(const std::string&)>;

class InstallPage : public Gtk::Overlay {
 public:
  // `core` outlives the page; `closeWindow` ends the install window.
  InstallPage(CoreApi& core, InstallPageText translate, std::function<void()> closeWindow);
  ~InstallPage() override { *alive_ = false; }

  void setPath(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  Gtk::Widget* buildForm();
  Gtk::Widget* optionRow(const std::string& label, bool& flag);
  void changePath();
  void acceptAndInstall();
  void refreshLocks();
  void showWarningFor();

  CoreApi& core_;
  InstallPageText tr_;
  std::function<void()> closeWindow_;
  std::string path_;
  std::string installPath_;
  bool installed_ = false;
  models::InstallChoices choices_;
  bool buttonsEnabled_ = true, cancelEnabled_ = true, showProgress_ = false;

  Gtk::Entry* field_ = nullptr;
  Gtk::Box* warningSlot_ = nullptr;
  Gtk::ProgressBar* progress_ = nullptr;
  Gtk::Label* note_ = nullptr;
  std::vector<Gtk::Widget*> lockedByButtons_;
  Gtk::Widget* cancel_ = nullptr;
  sigc::connection pulse_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The install window's content over its core binding, and the window made
// 800 x 600 without a system title bar, centred.
std::function<Gtk::Widget*()> installPageHome(host::Engine& engine, models::PlatformFFI& ffi);

}  // namespace app::desktop
