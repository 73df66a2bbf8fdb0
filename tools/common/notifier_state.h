#pragma once
// Inside the tools' notifier (and its tests): the window and icon that one balloon keeps up.
#include <optional>

#include "platform/win32.h"

namespace qorva::tools {

inline constexpr UINT TOAST_ICON_ID = 1001;
inline constexpr double BALLOON_SECONDS = 4.0;

// Process-wide notifier state; both are absent while no icon is up.
struct ToastState {
  std::optional<HWND> toast_hwnd;
  std::optional<UINT> toast_nid;
};
ToastState& toast_state();

}  // namespace qorva::tools
