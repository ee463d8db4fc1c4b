#include "models/printer_model.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"

namespace app::models {

std::vector<std::string> getPrinterNames(const std::string& namesJson, const std::string& appName) {
  if (namesJson.empty()) return {};
  try {
    const auto j = nlohmann::json::parse(namesJson);
    if (!j.is_array()) throw std::runtime_error("not a list");
    const std::string own = appName + " Printer";
    std::vector<std::string> out;
    for (const auto& e : j) {
      std::string name = e.is_string() ? e.get<std::string>() : e.dump();
      if (name != own) out.push_back(std::move(name));
    }
    return out;
  } catch (const std::exception& e) {
    debugPrint(std::string("failed to parse printer names, err: ") + e.what());
    return {};
  }
}

std::string printerOption(CoreApi& core, const std::string& key) {
  return coreAnswer({"printer", "mainGetLocalOption"}, core.mainGetLocalOption(key));
}

void storePrinterOption(CoreApi& core, const std::string& key, const std::string& value) {
  core.mainSetLocalOption(key, value).then(
      [](const Result<void>& stored) { coreAnswer({"printer", "mainSetLocalOption"}, stored); });
}

PrinterOptions PrinterOptions::load(CoreApi& core, std::vector<std::string> names) {
  PrinterOptions o;
  o.action = printerOption(core, kAction);
  if (o.action != "dismiss" && o.action != "selected") o.action.clear();
  o.printerNames = std::move(names);
  o.printerName = printerOption(core, kSelectedName);
  const bool known = std::find(o.printerNames.begin(), o.printerNames.end(), o.printerName) != o.printerNames.end();
  if (!known && o.action == "selected") {
    o.action.clear();
    storePrinterOption(core, kAction, "");
    o.printerName = o.printerNames.empty() ? "" : o.printerNames.front();
    storePrinterOption(core, kSelectedName, o.printerName);
  }
  return o;
}

int printerListHeight(std::size_t printers) { return 30 * static_cast<int>(std::clamp<std::size_t>(printers, 3, 8)); }

PrinterDialogResult printerDialogOk(const std::string& mode, const std::string& chosen, bool saveSettings,
                                    bool dontShowAgain) {
  PrinterDialogResult r;
  r.respond = true;
  r.printerName = mode.empty() ? "" : chosen;
  if (saveSettings || dontShowAgain) {
    r.stores.emplace_back(PrinterOptions::kSelectedName, r.printerName);
    r.stores.emplace_back(PrinterOptions::kAction, mode);
  }
  if (dontShowAgain) r.stores.emplace_back(PrinterOptions::kAutoPrint, "Y");
  return r;
}

PrinterDialogResult printerDialogCancel(bool dontShowAgain) {
  PrinterDialogResult r;
  if (dontShowAgain) r.stores.emplace_back(PrinterOptions::kAction, "dismiss");
  return r;
}

}  // namespace app::models
