// An incoming print job's choices: the local printers (this application's
// own virtual printer left out), the stored preferences (default printer,
// a chosen printer, or refusing jobs) and what the dialog's OK and Cancel
// store and answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "models/core_api.h"

namespace app::models {

// The core's JSON list of printer names without "<appName> Printer"; an
// empty or unreadable text gives none (logged).
std::vector<std::string> getPrinterNames(const std::string& namesJson, const std::string& appName);

struct PrinterOptions {
  static constexpr const char* kAction = "printer-incomming-job-action";
  static constexpr const char* kSelectedName = "printer-selected-name";
  static constexpr const char* kDialogSave = "allow-printer-dialog-save";
  static constexpr const char* kAutoPrint = "allow-printer-auto-print";

  std::string action;  // "", "selected" or "dismiss"
  std::vector<std::string> printerNames;
  std::string printerName;

  // Reads the preferences from the local options of `core`; a chosen printer
  // that is gone while the action is "selected" is replaced by the first
  // printer and the action by the default printer, both stored there.
  static PrinterOptions load(CoreApi& core, std::vector<std::string> names);
};

// The list's height: 30 per printer, counted as at least 3 and at most 8.
int printerListHeight(std::size_t printers);

// What a closed dialog does: the answer to the core (none on Cancel) and the
// options to store, in order.
struct PrinterDialogResult {
  bool respond = false;
  std::string printerName;  // empty: the default printer
  std::vector<std::pair<std::string, std::string>> stores;
};
PrinterDialogResult printerDialogOk(const std::string& mode, const std::string& chosen, bool saveSettings,
                                    bool dontShowAgain);
PrinterDialogResult printerDialogCancel(bool dontShowAgain);
// A printer preference as stored in the local options of `core` (empty
// when it cannot be read, logged).
std::string printerOption(CoreApi& core, const std::string& key);
// Stores a printer preference in the local options of `core`; a failure is
// logged.
void storePrinterOption(CoreApi& core, const std::string& key, const std::string& value);

}  // namespace app::models
