/*
 * Resolves paths through realpath, giving an empty string on failure, and tests by text alone
 * whether one path lies below another.
 */
#include "platform/real_path.h"

#include <cstdlib>
#include <memory>

namespace qorva {

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool is_below_folder(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.size() <= folder.size() ||
      path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  // With folder /a, /a/b passes but /ab does not.
  return folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace qorva
