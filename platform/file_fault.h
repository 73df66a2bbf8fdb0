#pragma once
// What file operations report beside the system's own codes. Each fault also compares equal to
// the generic condition it stands for (a folder to errc::is_a_directory, ...), so a caller that
// asks only that need not know it.
#include <system_error>
#include <type_traits>

#include "platform/result.h"

namespace qorva {

enum class FileFault {
  // The file at a name is not the one that was held or checked (swapped, or changed since).
  changed = 1,
  // Something other than a regular file stands where one was to be read: a folder
  // (errc::is_a_directory), a link that was not to be followed
  // (errc::too_many_symbolic_link_levels), or anything else: a FIFO, a device
  // (errc::invalid_argument).
  folder,
  link,
  special,
};

}  // namespace qorva

namespace std {
template <>
struct is_error_code_enum<qorva::FileFault> : true_type {};
}  // namespace std

namespace qorva {

const std::error_category& file_fault_category();
inline std::error_code make_error_code(FileFault fault) {
  return {static_cast<int>(fault), file_fault_category()};
}

// The failure was the kind of what stands at the path, not the way to it.
inline bool is_not_regular(const Error& error) {
  return error.code() == FileFault::folder || error.code() == FileFault::link ||
         error.code() == FileFault::special;
}

}  // namespace qorva
