#pragma once
// Runs a program as a child of the test and tells how its exec went (Linux).
#include <string>

namespace qorva::defense_testing {

// The exec's error (EPERM when the kernel was told to refuse it), or 0 when the program ran;
// then its exit code in `status` (-1 when a signal ended it). Windows has no such call here: it
// returns -1.
int spawn_child(const std::string& program, int* status);

}  // namespace qorva::defense_testing
