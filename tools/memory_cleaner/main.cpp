// QORVA-内存清理: windowless, raises itself to administrator, trims, reports by balloon.
#include "tools/common/tool_frame.h"
#include "tools/memory_cleaner/memory_cleaner.h"

int main(int argc, char** argv) {
  qorva::tools::ToolEntry entry;
  entry.run_cleanup = [](qorva::Language language) {
    qorva::tools::MemoryCleaner cleaner;
    cleaner.language = language;
    cleaner.run_cleanup();
  };
  entry.final_wait_seconds = 3.0;
  entry.print_error_when_balloon_fails = true;
  return qorva::tools::tool_main(argc, argv, entry);
}
