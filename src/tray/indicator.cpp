#include "tray/indicator.h"

#include <dlfcn.h>

namespace tray {

namespace {
// The library's enumerations: the icon's category and its shown state.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
}  // namespace

vexo_common::Result<Indicator> Indicator::load() {
  // Versioned names first: the unversioned ones come only with the
  // development packages.
  static void* lib = [] {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                             "libappindicator3.so"}) {
      if (void* h = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return h;
    }
    return static_cast<void*>(nullptr);
  }();
  const char* kMissing = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library";
  if (!lib) return vexo_common::Err(kMissing);
  Indicator ind;
  ind.new_ = reinterpret_cast<New>(::dlsym(lib, "app_indicator_new"));
  ind.set_status_ = reinterpret_cast<SetStatus>(::dlsym(lib, "app_indicator_set_status"));
  ind.set_menu_ = reinterpret_cast<SetMenu>(::dlsym(lib, "app_indicator_set_menu"));
  ind.set_title_ = reinterpret_cast<SetTitle>(::dlsym(lib, "app_indicator_set_title"));
  ind.set_theme_path_ = reinterpret_cast<SetThemePath>(::dlsym(lib, "app_indicator_set_icon_theme_path"));
  if (!ind.new_ || !ind.set_status_ || !ind.set_menu_ || !ind.set_title_) return vexo_common::Err(kMissing);
  return ind;
}

vexo_common::Result<void*> Indicator::show(const std::string& id, const std::string& icon, const std::string& title,
                                           GtkWidget* menu, const std::string& theme_path) const {
  // An absolute file name is taken as the icon itself, not a theme name.
  void* indicator = new_(id.c_str(), icon.c_str(), kCategoryApplicationStatus);
  if (!indicator) return vexo_common::Err("the application indicator could not be created");
  if (!theme_path.empty()) set_theme_path_(indicator, theme_path.c_str());
  set_title_(indicator, title.c_str());
  set_menu_(indicator, menu);
  set_status_(indicator, kStatusActive);
  return indicator;
}

}  // namespace tray
