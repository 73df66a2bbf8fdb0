// Drives the junk cleaner's tree work for bench/tools/run.sh:
//   qorva-bench-tools make-tree DIR FILES   a tree of FILES small files in folders of 1000
//   qorva-bench-tools remove DIR            recursive removal, as the cleaner removes a folder
//   qorva-bench-tools size DIR              get_size, printed in bytes
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/junk_cleaner/system_cleaner.h"
#include "platform/tree_ops.h"

namespace {

int make_tree(const std::string& dir, long files) {
  if (::mkdir(dir.c_str(), 0755) != 0) return 1;
  const char body[] = "junk junk junk\n";
  for (long i = 0; i < files; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0 && ::mkdir(sub.c_str(), 0755) != 0) return 1;
    const std::string path = sub + "/f" + std::to_string(i % 1000) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const ssize_t n = ::write(fd, body, sizeof body - 1 - (i % 7));
    ::close(fd);
    if (n < 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-tree" && argc == 4) return make_tree(argv[2], std::atol(argv[3]));
  if (mode == "remove" && argc == 3) {
    qorva::tools::remove_path(argv[2]);
    return 0;
  }
  if (mode == "size" && argc == 3) {
    std::printf("%llu\n",
                static_cast<unsigned long long>(qorva::tools::SystemCleaner::get_size(argv[2])));
    return 0;
  }
  std::fprintf(stderr, "usage: %s make-tree DIR FILES | remove DIR | size DIR\n", argv[0]);
  return 2;
}
