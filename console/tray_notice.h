#pragma once
// The console's tray notice: one icon with a balloon in the notification area per call. Keeps no
// state between calls, so threads may call it at the same time.
#include <optional>
#include <string>

#include "common/user_texts.h"

namespace qorva {

// True when the shell accepted the icon. Logs "[通知] 已发送: {title}" or the failure line.
bool show_windows_notification(const std::string& title, const std::string& message,
                               const std::optional<std::string>& icon_path = std::nullopt);

// When the page could be opened by no road (no web view, no Edge, no default browser): a
// balloon in the page's language says so and where the address file is, so the console never
// runs with no way in. True when the shell took it.
bool show_no_way_in_notice(Language language, const std::string& address_file,
                           const std::optional<std::string>& icon_path = std::nullopt);

}  // namespace qorva
