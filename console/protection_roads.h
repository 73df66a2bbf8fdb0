#pragma once
// The roads file and download protection take on this machine: which watch each opens, over
// which folders, and what is QORVA's own and never checked.
#include <string>

#include "console/file_protection.h"

namespace qorva {

// `settings_folder` is the user's settings store's, never checked like the quarantine and the
// install.
ProtectionRoads protection_roads(const std::string& settings_folder);

}  // namespace qorva
