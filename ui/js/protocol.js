// The console's wire protocol, listed once on the page's side: the functions under
// window.QORVA that the console calls (the console lists the same names in
// common/page_functions.h) and the commands the page sends (docs/page-protocol.md).

// Calls into the page, each {"fn": name, "args": [...]}.
export const PAGE_FUNCTIONS = Object.freeze([
  "clearScan",
  "setScanProgress",
  "scanDone",
  "addScanRow",
  "addQuarantine",
  "removeQuarantine",
  "clearQuarantine",
  "addInterception",
  "askPath",
  "showFileCheck",
  "showContent",
]);

// Commands, each POST /api/<name> with a JSON array of its arguments.
export const COMMANDS = Object.freeze([
  "minimize",
  "close",
  "close_to_background",
  "notify_close",
  "open_tool",
  "get_config",
  "set_theme",
  "set_accent",
  "set_language",
  "set_protection",
  "set_setting",
  "select_folder",
  "select_file",
  "quarantine_restore_all",
  "quarantine_clear",
  "quarantine_restore",
  "quarantine_delete",
  "quarantine_file",
  "detect_file",
  "start_scan",
  "pause_scan",
  "resume_scan",
  "cancel_scan",
  "handle_scan_item",
  "handle_scan_items",
  "get_scan_results",
  "get_state",
  "window_answer_path",
  "window_start_move",
  "update_now",
  "set_mirrors",
]);
