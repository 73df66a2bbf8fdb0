#include "platform/system_info.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qorva {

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

std::optional<MemoryFigures> memory_figures() {
  const auto text = read_system_text("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

}  // namespace qorva
