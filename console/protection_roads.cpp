/*
 * Settles which folders are never checked and returns functions that open the watches later. The
 * admin check is made once and kept by value, while the mounts are listed each time a function
 * that needs them runs. The downloads and exec functions stay unset where they do not apply.
 */
#include "console/protection_roads.h"

#include <utility>
#include <vector>

#include "platform/file_events.h"
#include "platform/install_paths.h"
#include "platform/win32.h"

namespace qorva {
namespace {

Result<OpenedWatch> opened(Result<std::unique_ptr<FileWatch>> watch, const char* road) {
  if (!watch.ok()) return std::move(watch).error();
  return OpenedWatch{std::move(watch).value(), road};
}

}  // namespace

ProtectionRoads protection_roads(const std::string& settings_folder) {
  ProtectionRoads roads;
  roads.own_folders = {quarantine_path(), settings_folder, install_root()};
  roads.downloads_folder = downloads_folder();
  const bool admin = IsUserAnAdmin() != 0;
  std::vector<std::string> folders = {profile_folder()};
  // A downloads folder inside the profile, such as /home/u/Downloads under /home/u, is already
  // covered and would be watched twice.
  if (!roads.downloads_folder.empty() && !path_within(roads.downloads_folder, folders[0])) {
    folders.push_back(roads.downloads_folder);
  }
  roads.files = [folders, admin]() -> Result<OpenedWatch> {
    if (admin) {
      // With the rights for it, the local mounts the full scan covers, whole (Linux); each
      // fixed drive's root besides the profile (Windows).
      if (KERNEL_HOLDS_EXECS) {
        Result<OpenedWatch> mounts = opened(watch_mounts(local_mounts()), "fanotify");
        // A failed mount watch is not returned as an error: control drops to the plain folder
        // watch at the end.
        if (mounts.ok()) return mounts;
      } else {
        std::vector<std::string> all = folders;
        for (const std::string& drive : local_mounts()) all.push_back(drive);
        return opened(watch_folders(all), FOLDER_WATCH_ROAD);
      }
    }
    return opened(watch_folders(folders), FOLDER_WATCH_ROAD);
  };
  if (!roads.downloads_folder.empty()) {
    roads.downloads = [folder = roads.downloads_folder] {
      return opened(watch_folders({folder}), FOLDER_WATCH_ROAD);
    };
  }
  if (KERNEL_HOLDS_EXECS && admin) {
    roads.execs = [] { return opened(watch_execs(local_mounts()), "fanotify"); };
  }
  return roads;
}

}  // namespace qorva
