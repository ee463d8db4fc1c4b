#include "models/install_page.h"

#include <system_error>

#include <nlohmann/json.hpp>

namespace app::models {

namespace fs = std::filesystem;

InstallChoices installChoicesFrom(const std::string& optionsJson) {
  InstallChoices c;
  const auto j = nlohmann::json::parse(optionsJson, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return c;
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.startMenuShortcuts = text("STARTMENUSHORTCUTS") != "0";
  c.desktopIcon = text("DESKTOPSHORTCUTS") != "0";
  c.installPrinter = text("PRINTER") == "1";
  return c;
}

std::string installOptionsText(const InstallChoices& c) {
  std::string out;
  if (c.startMenuShortcuts) out += " startmenu";
  if (c.desktopIcon) out += " desktopicon";
  if (c.installPrinter) out += " printer";
  return out;
}

std::string installPathBelow(const std::string& folder, const std::string& appName) {
  return (fs::path(folder) / appName).string();
}

namespace {

// "a/./b/../c/" and "a/c" name the same place.
fs::path normalised(const std::string& text) {
  fs::path p = fs::path(text).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

Result<bool> needsInstallDirectoryWarning(const std::string& path, bool isInstalled, const std::string& installPath) {
  if (path.empty()) return false;
  if (isInstalled && normalised(path) == normalised(installPath)) return false;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::directory) return false;
  fs::directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return Err(ec.message() + ": " + path);
  return it != fs::directory_iterator();
}

}  // namespace app::models
