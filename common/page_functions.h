#pragma once
// The functions under window.QORVA that the console calls, listed once; the page lists the same
// names in ui/js/protocol.js. Arguments are given beside each one: the first ones are the
// page's contract, a last record (where there is one) carries what the console adds.
#include <array>
#include <string_view>

namespace qorva {

enum class PageFunction {
  clear_scan,         // clearScan({scan_id, results_total, results_version})
  set_scan_progress,  // setScanProgress(percent, {scan_id, scanned, total})
  scan_done,          // scanDone(riskCount, {scan_id, time, mode, scanned, risks, ...})
  add_scan_row,       // addScanRow(fileName, filePath, 'risk', id, {scan_id, engine, ...})
  add_quarantine,     // addQuarantine(item)
  remove_quarantine,  // removeQuarantine(id), after a restore with {restored_to}
  clear_quarantine,   // clearQuarantine()
  add_interception,   // addInterception(record)
  ask_path,           // askPath(requestId, "folder" | "file", title): a chooser the page shows
  show_file_check,    // showFileCheck(result): a check a later start handed over (QORVA --scan)
  show_content,       // showContent(content): the content in use and the last update check
};

inline constexpr std::array<std::string_view, 11> PAGE_FUNCTION_NAMES = {
    "clearScan",     "setScanProgress",  "scanDone",        "addScanRow",
    "addQuarantine", "removeQuarantine", "clearQuarantine", "addInterception",
    "askPath",       "showFileCheck",    "showContent"};

static_assert(PAGE_FUNCTION_NAMES.size() == static_cast<size_t>(PageFunction::show_content) + 1);

constexpr std::string_view page_function_name(PageFunction function) {
  return PAGE_FUNCTION_NAMES[static_cast<size_t>(function)];
}

}  // namespace qorva
