// The kernel half of the Linux layer: the admin test, elevation through pkexec, and process
// handles as pidfds whose working-set trim is process_madvise(MADV_PAGEOUT).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/win32_backend.h"

extern char** environ;

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace qorva::win32 {

namespace {

constexpr uintptr_t SE_ERR_FNF = 2;
constexpr uintptr_t SE_ERR_ACCESSDENIED = 5;
constexpr uintptr_t SE_ERR_NOASSOC = 31;
constexpr uintptr_t SHELL_EXECUTE_OK = 42;  // anything above 32 means success
// process_madvise takes at most this many ranges per call, and quietly shortens a call whose
// total passes about 2 GiB, so ranges are cut into pieces well below that.
constexpr size_t IOV_BATCH = 1024;
constexpr size_t MAX_RANGE = size_t{1} << 30;

struct KernelHandle {
  int pidfd = -1;
  pid_t pid = 0;
};

std::mutex g_handles_mutex;
std::unordered_set<KernelHandle*> g_handles;

HINSTANCE shell_result(uintptr_t code) {
  return reinterpret_cast<HINSTANCE>(code);
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto stat = proc::parse_stat(text);
  if (!stat) return std::nullopt;
  return stat->ppid;
}

// QORVA_PROCESS_SCOPE limits every action to one subtree; a malformed value allows nothing.
// Read at every call, unlike the process list's, so a test may change it between calls.
bool in_scope(pid_t pid) {
  const auto root = proc::parse_scope(std::getenv("QORVA_PROCESS_SCOPE"));
  if (!root) return true;
  if (*root <= 0) return false;
  for (int depth = 0; pid > 0 && depth < 4096; ++depth) {
    if (pid == *root) return true;
    const auto parent = parent_of(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

std::vector<iovec> mapped_ranges(pid_t pid) {
  std::vector<iovec> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    // Kernel-provided pages cannot be paged out; leave them out rather than fail on them.
    if (line.find("[vsyscall]") != std::string::npos || line.find("[vvar") != std::string::npos ||
        line.find("[vdso]") != std::string::npos)
      continue;
    uintptr_t lo = 0, hi = 0;
    const char* b = line.data();
    const char* e = b + line.size();
    auto r1 = std::from_chars(b, e, lo, 16);
    if (r1.ec != std::errc() || r1.ptr == e || *r1.ptr != '-') continue;
    auto r2 = std::from_chars(r1.ptr + 1, e, hi, 16);
    if (r2.ec != std::errc() || hi <= lo) continue;
    for (uintptr_t at = lo; at < hi; at += MAX_RANGE) {
      const size_t len = std::min<uintptr_t>(MAX_RANGE, hi - at);
      out.push_back(iovec{reinterpret_cast<void*>(at), len});
    }
  }
  return out;
}

// Advises every range; a range the kernel refuses is skipped and the rest still advised.
void page_out(int pidfd, std::vector<iovec>& ranges) {
  size_t next = 0;
  while (next < ranges.size()) {
    size_t count = 0, total = 0;
    while (next + count < ranges.size() && count < IOV_BATCH &&
           total + ranges[next + count].iov_len <= 2 * MAX_RANGE) {
      total += ranges[next + count].iov_len;
      ++count;
    }
    const long done = ::syscall(SYS_process_madvise, pidfd, &ranges[next], count, MADV_PAGEOUT, 0);
    if (done < 0) {
      if (errno == ESRCH || errno == EBADF || errno == EPERM || errno == ENOSYS) return;
      ++next;  // the first range of the batch was refused
      continue;
    }
    size_t advised = static_cast<size_t>(done);
    size_t i = 0;
    while (i < count && advised >= ranges[next + i].iov_len) {
      advised -= ranges[next + i].iov_len;
      ++i;
    }
    // Stopped inside range i: that one failed; go on after it.
    next += (i < count) ? i + 1 : count;
  }
}

std::string utf8_of(LPCWSTR text) {
  return utf16_to_utf8(call_text(text)).value_or(std::string());
}

}  // namespace

BOOL LinuxBackend::is_user_an_admin() {
  return ::geteuid() == 0 ? TRUE : FALSE;
}

HINSTANCE LinuxBackend::shell_execute(HWND, LPCWSTR op, LPCWSTR file, LPCWSTR params, LPCWSTR dir,
                                      int) {
  try {
    if (utf8_of(op) != "runas") return shell_result(SE_ERR_NOASSOC);
    const std::string program = utf8_of(file);
    if (program.empty()) return shell_result(SE_ERR_FNF);

    // pkexec PROGRAM ARG...: each argument its own argv element, no shell in between.
    std::vector<std::string> args{"pkexec", program};
    const std::string parameters = utf8_of(params);  // the parts below point into it
    for (std::string_view a : split_on_spaces(parameters)) args.emplace_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string folder = utf8_of(dir);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "pkexec", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return shell_result(SE_ERR_FNF);

    // Waited for, as the shell waits for the consent: pkexec ends with 126 when the user
    // dismissed the request or may not have it, with 127 when it could not ask at all (no
    // authority, no agent); anything else is the elevated copy's own end.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return shell_result(SHELL_EXECUTE_OK);
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
      return shell_result(SE_ERR_ACCESSDENIED);
    }
    return shell_result(SHELL_EXECUTE_OK);
  } catch (...) {
    return shell_result(SE_ERR_FNF);
  }
}

HANDLE LinuxBackend::open_process(DWORD, BOOL, DWORD pid_value) {
  const pid_t pid = static_cast<pid_t>(pid_value);
  if (pid <= 0) return nullptr;
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) return nullptr;
  // The pidfd pins the process, so a scope test that still finds it alive afterwards was made
  // about this process and not about a later one that reused the id.
  if (!in_scope(pid) || !pidfd_alive(pidfd)) {
    ::close(pidfd);
    return nullptr;
  }
  try {
    auto* h = new KernelHandle{pidfd, pid};
    std::lock_guard lock(g_handles_mutex);
    g_handles.insert(h);
    return h;
  } catch (...) {
    ::close(pidfd);
    return nullptr;
  }
}

BOOL LinuxBackend::set_process_working_set_size(HANDLE process, SIZE_T min, SIZE_T max) {
  // Only "remove as many pages as possible" has a Linux meaning.
  if (min != static_cast<SIZE_T>(-1) || max != static_cast<SIZE_T>(-1)) return FALSE;
  try {
    pid_t pid = 0;
    int pidfd = -1;  // our own copy, so a CloseHandle meanwhile cannot pull it away
    if (process == INVALID_HANDLE_VALUE) {
      pid = ::getpid();
      pidfd = pidfd_open(pid);
    } else {
      std::lock_guard lock(g_handles_mutex);
      auto* h = static_cast<KernelHandle*>(process);
      if (!g_handles.count(h)) return FALSE;
      pid = h->pid;
      pidfd = ::fcntl(h->pidfd, F_DUPFD_CLOEXEC, 0);
    }
    if (pidfd < 0) return FALSE;
    std::vector<iovec> ranges = mapped_ranges(pid);
    const bool alive = pidfd_alive(pidfd);
    if (alive) page_out(pidfd, ranges);
    ::close(pidfd);
    return alive ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

HANDLE LinuxBackend::get_current_process() {
  return INVALID_HANDLE_VALUE;
}

BOOL LinuxBackend::close_handle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return TRUE;  // the pseudo-handle needs no closing
  auto* h = static_cast<KernelHandle*>(handle);
  {
    std::lock_guard lock(g_handles_mutex);
    if (!g_handles.erase(h)) return FALSE;
  }
  ::close(h->pidfd);
  delete h;
  return TRUE;
}

}  // namespace qorva::win32
