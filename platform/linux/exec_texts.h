#pragma once
// What a program started with execve needs, made before the fork (after it only exec-safe calls
// may run): its environment and arguments as texts that live as long as the caller keeps them,
// and the null-ended pointer arrays into them.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorva {

// This process's environment with the changes made: a value sets its variable, no value unsets
// it. "NAME=VALUE" entries, sorted by name.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// Pointers to each text and a null after them, as execve takes them; valid while texts lives
// unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

}  // namespace qorva
