// A later start of the console asks this one to bring its window forward: its own top-level
// windows are restored and raised, main windows first and the dialogs they own over them. The
// later start allowed this process to take the foreground before it asked.
#include "host/window_present.h"

#include <windows.h>

#include <vector>

namespace qorva {

void present_own_windows(const std::string&) {
  struct Found {
    std::vector<HWND> main, owned;
  } found;
  ::EnumWindows(
      [](HWND hwnd, LPARAM arg) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        // Hidden ones (the choosers' owner, helper windows) stay hidden.
        if (pid != ::GetCurrentProcessId() || (!::IsWindowVisible(hwnd) && !::IsIconic(hwnd))) {
          return TRUE;
        }
        auto* f = reinterpret_cast<Found*>(arg);
        (::GetWindow(hwnd, GW_OWNER) ? f->owned : f->main).push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  for (const auto* list : {&found.main, &found.owned}) {
    for (HWND hwnd : *list) {
      if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
      ::SetForegroundWindow(hwnd);
    }
  }
}

}  // namespace qorva
