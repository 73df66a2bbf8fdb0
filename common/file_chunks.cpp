#include "common/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qorva {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool read_file_chunks(const std::string& path, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume) {
  // O_NONBLOCK: a FIFO put in a file's place must not hang the open; only a regular file is read.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : 0;
    return false;
  }
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunk_bytes);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), chunk_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    consume(buffer.get(), static_cast<size_t>(n));
  }
}

}  // namespace qorva
