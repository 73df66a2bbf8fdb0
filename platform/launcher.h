#pragma once
// Starting another program: by its full path, with no arguments, never through a shell, and
// without waiting for it.
#include <string>

namespace qorva {

// Starts the executable at `path`. True once the new process runs the program; false with the
// reason in *error when it could not be started. The child is reaped when it ends.
bool launch_program(const std::string& path, std::string* error = nullptr);

}  // namespace qorva
