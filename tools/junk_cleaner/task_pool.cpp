/*
 * Worker threads draw task indices from a shared counter, while the caller collects results in
 * task order, whatever order they finish in.
 */
#include "tools/junk_cleaner/task_pool.h"

#include <atomic>
#include <exception>
#include <future>
#include <thread>

namespace qorva::tools {

std::vector<std::optional<uint64_t>> run_on_pool(
    const std::vector<std::function<uint64_t()>>& tasks, size_t workers) {
  std::vector<std::promise<uint64_t>> promises(tasks.size());
  std::vector<std::future<uint64_t>> futures;
  for (auto& p : promises) futures.push_back(p.get_future());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < tasks.size(); i = next++) {
      try {
        promises[i].set_value(tasks[i]());
      } catch (...) {
        promises[i].set_exception(std::current_exception());
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  } catch (...) {
    // One started thread is enough to drain the list.
    if (threads.empty()) throw;  // nobody to run the tasks
  }
  std::vector<std::optional<uint64_t>> results;
  for (auto& f : futures) {
    try {
      // Blocks until a worker fills this slot, so workers must be at least 1 when there are tasks.
      results.push_back(f.get());
    } catch (...) {
      results.push_back(std::nullopt);
    }
  }
  // Workers hold references to these locals and must end before they go.
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace qorva::tools
