/*
 * Shows a balloon with the memory in use, empties working sets in three steps with a pause after
 * each, then shows a closing balloon with the amount freed. run_cleanup drives it: one reading for
 * the first balloon, two inside clear_memory around the trims, and one more for the closing text.
 * clear_memory also sets freed_known, so run_cleanup looks at that flag only after the call.
 */
#include "tools/memory_cleaner/memory_cleaner.h"

#include "platform/install_paths.h"
#include "platform/process.h"
#include "platform/win32.h"
#include "tools/common/notifier.h"
#include "tools/common/size_text.h"
#include "tools/common/tool_time.h"

namespace qorva::tools {

namespace {

constexpr double TRIM_PAUSE_SECONDS = 0.5;
// With both limits at the largest SIZE_T, SetProcessWorkingSetSize removes as many pages as it can
// instead of setting limits.
constexpr SIZE_T ALL_PAGES = static_cast<SIZE_T>(-1);
// All access as Windows XP counted it; today's headers give PROCESS_ALL_ACCESS a wider mask.
constexpr DWORD OPEN_ACCESS = 0x1F0FFF;

std::string usage_text(Language language, const MemoryFigures& m) {
  return user_text(language, UserText::memory_usage,
                   {MemoryCleaner::format_size(m.used), MemoryCleaner::format_size(m.total),
                    fixed_decimal(m.percent, 0)});
}

}  // namespace

MemoryCleaner::MemoryCleaner()
    : icon_path(qorva::icon_path()), list_pids([] { return system_processes().list_pids(); }) {}

// An empty read_memory, an absent reading and a thrown exception all come out as nullopt.
std::optional<MemoryFigures> MemoryCleaner::get_memory_info() const {
  try {
    return read_memory ? read_memory() : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::string MemoryCleaner::format_size(uint64_t bytes_size) {
  return format_binary_size(bytes_size, 2);
}

// INVALID_HANDLE_VALUE has the same value as the current process's pseudo-handle, so this call
// trims the tool itself.
bool MemoryCleaner::clear_system_cache() {
  SetProcessWorkingSetSize(INVALID_HANDLE_VALUE, ALL_PAGES, ALL_PAGES);
  return true;
}

bool MemoryCleaner::empty_working_set() {
  std::vector<int> pids;
  try {
    pids = list_pids();
  } catch (...) {
    return false;
  }
  for (const int pid : pids) {
    try {
      HANDLE h = OpenProcess(OPEN_ACCESS, FALSE, static_cast<DWORD>(pid));
      if (!h) continue;  // denied, protected, or gone
      SetProcessWorkingSetSize(h, ALL_PAGES, ALL_PAGES);
      CloseHandle(h);
    } catch (...) {
    }
  }
  return true;
}

bool MemoryCleaner::clear_standby_list() {
  SetProcessWorkingSetSize(GetCurrentProcess(), ALL_PAGES, ALL_PAGES);
  return true;
}

uint64_t MemoryCleaner::clear_memory() {
  const auto before = get_memory_info();
  if (before) original_memory = before->used;
  clear_system_cache();
  tool_sleep(TRIM_PAUSE_SECONDS);
  empty_working_set();
  tool_sleep(TRIM_PAUSE_SECONDS);
  clear_standby_list();
  tool_sleep(TRIM_PAUSE_SECONDS);
  const auto after = get_memory_info();
  // A difference needs both readings; without one, final_memory keeps its earlier value.
  freed_known = before && after;
  if (!freed_known) return 0;
  final_memory = after->used;
  // The figures are unsigned: growth from 4 to 5 GiB would wrap around, so it counts as 0.
  return before->used > after->used ? before->used - after->used : 0;
}

void MemoryCleaner::run_cleanup() {
  if (const auto m = get_memory_info()) {
    show_windows_notification(
        BALLOON_TITLE,
        user_text(language, UserText::memory_started) + "\n" + usage_text(language, *m), icon_path);
  } else {
    show_windows_notification(BALLOON_TITLE, user_text(language, UserText::memory_started_plain),
                              icon_path);
  }
  tool_sleep(2.0);

  const uint64_t freed = clear_memory();
  total_freed = freed;

  const auto m = get_memory_info();
  std::string text = user_text(language, UserText::memory_done);
  text += freed_known ? user_text(language, UserText::memory_freed, {format_size(freed)})
                      : user_text(language, UserText::memory_freed_unknown);
  if (m) text += "\n" + usage_text(language, *m);
  show_windows_notification(BALLOON_TITLE, text, icon_path);
}

}  // namespace qorva::tools
