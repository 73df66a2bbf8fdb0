// QORVA-垃圾清理: windowless, raises itself to administrator, cleans, reports by balloon.
// With --preview it only prints what a clean would remove, as the user it runs as.
#include <cstdio>
#include <string_view>

#include "tools/common/tool_frame.h"
#include "tools/junk_cleaner/preview.h"
#include "tools/junk_cleaner/system_cleaner.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--preview") return qorva::tools::print_preview(stdout);
  }
  qorva::tools::ToolEntry entry;
  entry.run_cleanup = [](qorva::Language language) {
    qorva::tools::SystemCleaner cleaner;
    cleaner.language = language;
    cleaner.run_cleanup();
  };
  entry.final_wait_seconds = 1.0;
  entry.print_error_when_balloon_fails = false;
  return qorva::tools::tool_main(argc, argv, entry);
}
