// The Linux side of the file event roads beside the watches themselves: the Downloads folder,
// the local mounts, and opening a file that is still being written (nothing to wait for here).
#include "platform/file_events.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/install_paths.h"
#include "platform/system_info.h"

namespace qorva {

std::string downloads_folder() {
  const char* home = std::getenv("HOME");
  const std::string home_text = home ? home : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string config_folder;
  if (config && *config == '/') {
    config_folder = config;
  } else if (!home_text.empty()) {
    config_folder = join_path(home_text, ".config");
  }
  if (!config_folder.empty()) {
    if (auto text = read_system_text(join_path(config_folder, "user-dirs.dirs"))) {
      if (auto folder = parse_user_dirs_download(*text, home_text)) return *folder;
    }
  }
  if (home_text.empty()) return {};
  return join_path(home_text, "Downloads");
}

Result<RegularFile> open_when_written(const std::string& path, std::chrono::milliseconds) {
  return RegularFile::open(path);
}

std::vector<std::string> local_mounts() {
  std::vector<std::string> out;
  try {
    for (const Partition& p : disk_partitions()) {
      if (left_out_file_system(p.fstype)) continue;
      out.push_back(p.mount_point);
    }
  } catch (const std::exception&) {
    return {};
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qorva
