#pragma once
// The console's tray notice: one icon with a balloon in the notification area per call. Keeps no
// state between calls, so threads may call it at the same time.
#include <optional>
#include <string>

namespace qorva {

// True when the shell accepted the icon. Logs "[通知] 已发送: {title}" or the failure line.
bool show_windows_notification(const std::string& title, const std::string& message,
                               const std::optional<std::string>& icon_path = std::nullopt);

}  // namespace qorva
