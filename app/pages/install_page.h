// The install window's page ("--install"): the installation folder with its
// check, the install options, the agreement note, and Cancel, "Accept and
// Install" and "Run without install". The page installs nothing itself; the
// core's installation is asked with the path and options.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/core_api.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"
#include "models/install_page.h"

namespace host {
class Engine;
}
namespace app::models {
class PlatformFFI;
}

namespace app::desktop {

using InstallPageText = std::function<std::string(const std::string&)>;

class InstallPage : public Gtk::Overlay, public VqThemed {
 public:
  // How long the page waits for the core to say whether the printer is
  // installed before it leaves the option off and unlocks.
  static constexpr unsigned kPrinterCheckMs = 5000;

  // `core` outlives the page; `closeWindow` ends the install window.
  InstallPage(CoreApi& core, InstallPageText translate, std::function<void()> closeWindow);
  ~InstallPage() override {
    *alive_ = false;
    printerTimeout_.disconnect();
  }

  // The texts and the agreement box take the colours of the window's theme.
  void restyle() override;

  void setPath(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  Gtk::Widget* buildForm();
  // The form's parts, top to bottom, then the footer's.
  Gtk::Widget* buildHeader();
  Gtk::Widget* buildPathRow();
  Gtk::Widget* buildOptions();
  Gtk::Widget* buildAgreement();
  Gtk::Widget* buildFooterRule(Gtk::ScrolledWindow& scroll);
  Gtk::Widget* buildNote();
  Gtk::Widget* buildButtons();
  Gtk::CheckButton* optionRow(const std::string& label, bool& flag);
  void changePath();
  void acceptAndInstall();
  void refreshLocks();
  void showWarningFor();
  // The note over the buttons, shown with `text`.
  void showNote(const std::string& text);
  void checkPrinter();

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
  Gtk::ScrolledWindow* noteScroll_ = nullptr;
  Gtk::CheckButton* printerBox_ = nullptr;
  VqLabel* title_ = nullptr;
  VqLabel* product_ = nullptr;
  VqLabel* tip_ = nullptr;
  VqLabel* optionsNote_ = nullptr;
  VqIcon* agreementIcon_ = nullptr;
  VqSurface* agreement_ = nullptr;
  Gtk::DrawingArea* rule_ = nullptr;
  std::vector<std::pair<VqIcon*, bool>> buttonIcons_;  // with whether on the filled button
  std::vector<Gtk::Widget*> lockedByButtons_;
  Gtk::Widget* cancel_ = nullptr;
  sigc::connection pulse_;
  sigc::connection printerTimeout_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The install window's content over its core binding, and the window made
// 800 x 600 without a system title bar, centred.
std::function<Gtk::Widget*()> installPageHome(host::Engine& engine, models::PlatformFFI& ffi);

}  // namespace app::desktop
