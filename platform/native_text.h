#pragma once
// What a program hands the libraries it loads in the system's own terms: a path in the form the
// system's calls take (UTF-8 on Linux, UTF-16 on Windows), and a variable of its environment.
#include <string>

namespace qorva {

#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// Throws std::system_error (invalid_argument) for a path the system's form cannot carry.
NativePath native_path(const std::string& path);
// Sets a variable of this process's environment (on Windows the C runtime's copy and the
// system's); false when it cannot.
bool set_environment_variable(const std::string& name, const std::string& value);

}  // namespace qorva
