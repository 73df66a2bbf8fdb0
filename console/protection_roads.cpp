#include "console/protection_roads.h"

#include "platform/install_paths.h"

namespace qorva {

ProtectionRoads protection_roads(const std::string& settings_folder) {
  ProtectionRoads roads;
  roads.own_folders = {quarantine_path(), settings_folder, install_root()};
  return roads;
}

}  // namespace qorva
