/*
 * Gathers facts about the machine and its user from system files, the password database and the
 * environment: mounted partitions, removable disks, folders to clean and memory figures. An
 * unreadable mount table is thrown as an exception, whereas the other queries answer with an empty
 * optional or false.
 */
#include "platform/system_info.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qorva {

// For "8:1" under "/sys" this looks at /sys/dev/block/8:1, a link into the disk's own folder. The
// kernel follows the link before applying "..", so the path reaches the disk and not
// /sys/dev/block. A missing or empty file means not removable.
bool block_device_removable(std::string_view dev_id, std::string_view sys_root) {
  const std::string dev = std::string(sys_root) + "/dev/block/" + std::string(dev_id);
  struct stat st {};
  // A partition's own folder has a "partition" file; its disk is the folder above it.
  const bool is_partition = ::stat((dev + "/partition").c_str(), &st) == 0;
  const auto text = read_system_text(is_partition ? dev + "/../removable" : dev + "/removable");
  return text && !text->empty() && (*text)[0] == '1';
}

std::vector<Partition> disk_partitions() {
  const char* table = std::getenv("QORVA_MOUNTINFO");
  const std::string path = (table && *table) ? table : "/proc/self/mountinfo";
  const auto text = read_system_text(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return parse_mountinfo(*text, block_device_removable, "/sys");
}

namespace {

// A relative value is treated as unset.
std::string absolute_variable(const char* name) {
  const char* v = std::getenv(name);
  return (v && v[0] == '/') ? std::string(v) : std::string();
}

std::string home_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user gives a return of 0 with found left null, so both are tested. The entry's
  // strings live in buffer, hence the copy on return.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

std::optional<CleaningUser> cleaning_user() {
  CleaningUser user;
  user.uid = ::geteuid();
  const char* asker = std::getenv("PKEXEC_UID");
  // Under pkexec the process is root, so HOME and the XDG variables would not describe the user
  // who asked. That user's folders come from the password database instead, and stay unset without
  // a usable home.
  if (user.uid == 0 && asker && *asker) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(asker, &end, 10);
    // "1000x" is refused because parsing stops at the x. 0xFFFFFFFF is refused as the "no user"
    // value, and so is an overflowing number, which strtoul turns into its maximum.
    if (*end != '\0' || uid > 0xFFFFFFFEul) return std::nullopt;  // no user to clean for
    user.uid = static_cast<uint32_t>(uid);
    const std::string home = home_of(static_cast<uid_t>(uid));
    if (!home.empty()) {
      user.cache_home = home + "/.cache";
      user.data_home = home + "/.local/share";
    }
    return user;
  }
  const std::string home = absolute_variable("HOME");
  user.cache_home = absolute_variable("XDG_CACHE_HOME");
  if (user.cache_home.empty() && !home.empty()) user.cache_home = home + "/.cache";
  user.data_home = absolute_variable("XDG_DATA_HOME");
  if (user.data_home.empty() && !home.empty()) user.data_home = home + "/.local/share";
  user.temp_dir = absolute_variable("TMPDIR");
  return user;
}

std::optional<MemoryFigures> memory_figures() {
  const auto text = read_system_text("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

}  // namespace qorva
