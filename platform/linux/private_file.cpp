/*
 * Writes a text to a file with rights for the current user alone and removes it when the owning
 * object goes. PrivateRunFile picks the folder, has write_private_file create the file, then
 * registers both paths for a handler that removes them on SIGINT, SIGTERM or SIGHUP. The handler
 * reads two global buffers, which hold the paths registered last.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qorva {
namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

bool is_private_dir(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The file holds a secret: an interrupted run (Ctrl-C, a kill) removes it too. Only
// async-signal-safe calls run in the handler.
char g_file[4096];
char g_folder[4096];

// The file goes first because rmdir takes only an empty folder. The signal is then raised again
// with its default action, so the process still ends by it and its parent sees that.
void remove_on_signal(int sig) {
  if (g_file[0]) ::unlink(g_file);
  if (g_folder[0]) ::rmdir(g_folder);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remove_on_end_signals(const std::string& file, const std::string& folder) {
  // Paths that do not fit with their terminating zero are not registered; the destructor still
  // removes them.
  if (file.size() >= sizeof g_file || folder.size() >= sizeof g_folder) return;
  std::memcpy(g_file, file.c_str(), file.size() + 1);
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = remove_on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the parent chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

void write_private_file(const std::string& path, const std::string& text) {
  // O_EXCL refuses a name that already exists, even as a link, so the text goes into a file
  // created by this call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A file left by an earlier process of the same id.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) fail(errno, "create", path);
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may change errno.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      fail(err, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

PrivateRunFile::PrivateRunFile(const std::string& stem, const std::string& extension,
                               const std::string& text) {
  const std::string name = stem + "-" + std::to_string(::getpid()) + extension;
  std::string path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); is_private_dir(runtime)) {
    path = std::string(runtime) + "/" + name;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorva-XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder with mode 0700, so templ holds the
    // real name afterwards.
    if (!::mkdtemp(templ.data())) fail(errno, "mkdtemp", templ);
    made_folder_ = templ;
    path = templ + "/" + name;
  }
  try {
    write_private_file(path, text);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the folder made above has to
    // be removed here.
    if (!made_folder_.empty()) ::rmdir(made_folder_.c_str());
    throw;
  }
  path_ = path;
  remove_on_end_signals(path_, made_folder_);
}

PrivateRunFile::~PrivateRunFile() {
  // Emptied before the removal, so a signal arriving from here on finds no paths to remove.
  g_file[0] = 0;
  g_folder[0] = 0;
  ::unlink(path_.c_str());
  if (!made_folder_.empty()) ::rmdir(made_folder_.c_str());
}

}  // namespace qorva
