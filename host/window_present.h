#pragma once
// Bringing this process's own native windows to the front, as a later start of the program asks.
#include <string>

namespace qorva {

// Shows, raises and focuses every window of this process, main windows first and their dialogs
// over them. On the window loop's thread only. The activation token of the start that asked
// (its DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN) lets the desktop hand over the focus and
// ends that start's busy cursor; empty when it had none.
void present_own_windows(const std::string& activation_token);

}  // namespace qorva
