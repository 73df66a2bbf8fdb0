#pragma once
// A fixed pool of workers for a list of counting tasks: each worker takes the next task in list
// order, and the results come back in that order, absent for a task that failed.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qorva::tools {

// Throws std::system_error when no worker could be started; every started one is joined.
std::vector<std::optional<uint64_t>> run_on_pool(
    const std::vector<std::function<uint64_t()>>& tasks, size_t workers);

}  // namespace qorva::tools
