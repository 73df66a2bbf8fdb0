#include "platform/window/headless_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/log.h"

namespace qorva {
namespace {

class HeadlessWindow : public ServedWindow {
 public:
  HeadlessWindow(EventHub& events, std::function<void(const Window*)> on_destroy)
      : ServedWindow(events), on_destroy_(std::move(on_destroy)) {}
  void minimize() override {}
  void destroy() override { on_destroy_(this); }

 private:
  std::function<void(const Window*)> on_destroy_;
};

bool is_private_dir(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The address file holds the run's token: an interrupted console (Ctrl-C, a kill) removes it
// too. Only async-signal-safe calls run in the handler.
char g_address_file[4096];
char g_private_dir[4096];

void remove_on_signal(int sig) {
  if (g_address_file[0]) ::unlink(g_address_file);
  if (g_private_dir[0]) ::rmdir(g_private_dir);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remove_address_file_on_signals(const std::string& file, const std::string& dir) {
  if (file.size() >= sizeof g_address_file || dir.size() >= sizeof g_private_dir) return;
  std::memcpy(g_address_file, file.c_str(), file.size() + 1);
  std::memcpy(g_private_dir, dir.c_str(), dir.size() + 1);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A file left by an earlier process of the same id.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error(path + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

HeadlessHost::~HeadlessHost() {
  _remove_address_file();
}

std::shared_ptr<Window> HeadlessHost::create_window(const WindowSettings& settings) {
  PageServer& server = _start_server(settings);
  // The callback holds a bare pointer to the host, so the host must outlive any call to destroy().
  auto window = std::make_shared<HeadlessWindow>(server.events(),
                                                 [this](const Window* w) { _remove_window(w); });
  _add_window(window);
  return window;
}

void HeadlessHost::_write_address_file() {
  const std::string name = "qorva-page-" + std::to_string(::getpid()) + ".url";
  std::string path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); is_private_dir(runtime)) {
    path = std::string(runtime) + "/" + name;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorva-XXXXXX";
    if (!::mkdtemp(templ.data())) {
      throw std::runtime_error(templ + ": " + std::strerror(errno));
    }
    private_dir_ = templ;
    path = templ + "/" + name;
  }
  write_private_file(path, page_address() + "\n");
  address_file_ = path;
  remove_address_file_on_signals(address_file_, private_dir_);
}

void HeadlessHost::_remove_address_file() {
  g_address_file[0] = 0;
  g_private_dir[0] = 0;
  if (!address_file_.empty()) ::unlink(address_file_.c_str());
  if (!private_dir_.empty()) ::rmdir(private_dir_.c_str());
  address_file_.clear();
  private_dir_.clear();
}

void HeadlessHost::run() {
  if (!_has_windows()) return;
  try {
    _write_address_file();
    log_line("系统", "页面地址文件: " + address_file_);
  } catch (const std::exception& e) {
    log_line("系统", std::string("页面地址文件写入失败: ") + e.what());
  }
  _wait_until_closed();
  _remove_address_file();
  _stop_server();
}

void HeadlessHost::dispatch(std::function<void()> fn) {
  if (fn) fn();
}

std::string HeadlessHost::choose_folder(const std::string& title) {
  return _ask_page_for_path("folder", title);
}

std::string HeadlessHost::choose_file(const std::string& title) {
  return _ask_page_for_path("file", title);
}

}  // namespace qorva
