#pragma once
// The tools' transient tray balloon: one hidden window and one icon for the length of a balloon.
#include <optional>
#include <string>

namespace qorva::tools {

inline constexpr const char* BALLOON_TITLE = "QORVA Security";

// Shows one balloon and returns about 4 seconds later. True when the whole sequence ran; false
// when a text could not be put into the record (the window and icon then stay for the next
// call). Never throws. icon_path absent, missing or unloadable: the stock application icon.
bool show_windows_notification(const std::string& title, const std::string& message,
                               const std::optional<std::string>& icon_path = std::nullopt);

}  // namespace qorva::tools
