#pragma once
// The console's window constants; the installed paths are in platform/install_paths.h.
namespace qorva {

inline constexpr const char* WINDOW_TITLE = "QORVA Security";
inline constexpr int WINDOW_WIDTH = 1000;
inline constexpr int WINDOW_HEIGHT = 648;
inline constexpr const char* WINDOW_BACKGROUND = "#F6F7F9";

}  // namespace qorva
