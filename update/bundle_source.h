#pragma once
// Content from a signed bundle file: verified against the install's trusted keys, then unpacked
// (a full bundle) or applied over the content in use (a delta made against exactly its
// version) into the update's staging folder.
#include <string>

#include "update/updater.h"

namespace qorva {

// The install's trusted keys: Engine/keys of the install folder.
std::string trusted_keys_folder();

// The bundle at `path` as an update's source.
ContentSource bundle_file_source(std::string path, std::string keys_folder = trusted_keys_folder());

}  // namespace qorva
