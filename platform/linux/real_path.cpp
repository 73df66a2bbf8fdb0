/*
 * real_path asks the file system, while is_below_folder compares bytes alone, so links and ".."
 * count only once resolved.
 */
#include "platform/real_path.h"

#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace qorva {

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  // Empty means failure, such as a path that does not exist.
  return resolved ? std::string(resolved.get()) : std::string();
}

bool is_below_folder(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.size() <= folder.size() ||
      path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  // The match must end at a slash: "/a/b" holds "/a/b/c" but not "/a/bc".
  return folder.back() == '/' || path[folder.size()] == '/';
}

std::vector<std::string_view> path_components(std::string_view path) {
  return path_parts(path, "/");
}

bool is_absolute_path(std::string_view path) {
  return path.starts_with('/');
}

bool same_name(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace qorva
