// The process facility over /proc: the folder read each time, the details of one process from
// its stat file and exe link, ending through a pidfd so that a reused id is never hit.
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/fd.h"
#include "platform/linux/proc_parse.h"
#include "platform/process.h"

namespace qorva {

namespace {

using linux_files::Fd;

ProcessError vanished(int pid) {
  return ProcessError(ProcessErrorKind::vanished,
                      "process no longer exists (pid=" + std::to_string(pid) + ")");
}

// Errors other than EPERM and ESRCH get the kind vanished too, but keep the system's text in the
// message.
ProcessError signal_error(int pid, int err) {
  if (err == EPERM) {
    return ProcessError(ProcessErrorKind::access_denied,
                        "access denied (pid=" + std::to_string(pid) + ")");
  }
  if (err == ESRCH) return vanished(pid);
  return ProcessError(ProcessErrorKind::vanished,
                      std::string(strerror(err)) + " (pid=" + std::to_string(pid) + ")");
}

// A whole small file in one read; absent when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  // Files in /proc report a size of 0, so the text is read until read returns 0 instead of being
  // sized beforehand.
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The layout of the records getdents64 writes into the buffer: order and types must match the
// kernel's. d_reclen is the distance to the next record, as names differ in length.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// This and pidfd_send_signal go through syscall, which returns -1 and sets errno on failure; the
// callers hand that errno to signal_error.
int pidfd_open(int pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Signals go to the process the descriptor refers to, not to whatever has the id now. Once that
// process is gone, terminate and kill throw vanished even if the number is in use again; pid_
// serves for messages and pid() alone.
class ProcHandle : public ProcessHandle {
 public:
  ProcHandle(int pid, int fd) : pid_(pid), fd_(fd) {}
  int pid() const override { return pid_; }
  void terminate() override { _signal(SIGTERM); }
  void kill() override { _signal(SIGKILL); }
  bool is_running() override {
    // A pidfd turns readable once its process has ended (zombie or reaped).
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout of 0 makes this a look, not a wait; 0 as the result means nothing is readable, so
    // the process has not ended.
    int rc = poll(&p, 1, 0);
    return rc == 0;
  }

 private:
  void _signal(int sig) {
    if (pidfd_send_signal(fd_.get(), sig) != 0) throw signal_error(pid_, errno);
  }
  int pid_;
  Fd fd_;
};

// The kernel's process connector: needs CAP_NET_ADMIN.
class ConnectorEvents : public ProcessEvents {
 public:
  // Subscribes to the kernel's process events and waits for its acknowledgement. A failure at any
  // step gives nullptr, on which watch_events turns to LastPidEvents.
  static std::unique_ptr<ConnectorEvents> open() {
    int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd < 0) return nullptr;
    // From here on events owns fd, so the early returns below close it.
    auto events = std::unique_ptr<ConnectorEvents>(new ConnectorEvents(fd));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    // 0 lets the kernel choose this socket's port id, so several sockets in one process do not
    // collide.
    address.nl_pid = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;

    // Three layers in one buffer: the netlink header, the connector message and the operation, 16
    // + 20 + 4 = 40 bytes. NLMSG_SPACE includes the padding and sizes the buffer; NLMSG_LENGTH
    // leaves it out and goes into the header.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    memcpy(message->data, &op, sizeof op);
    if (send(fd, request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
      return nullptr;
    }
    // The kernel answers the request with an acknowledgement carrying its error; without the
    // rights the watch would stay silent, and silence must not pass for a quiet machine.
    pollfd p{fd, POLLIN, 0};
    // The socket does not block, so poll does the waiting, for a second at most; no reply in that
    // time counts as a refusal.
    if (poll(&p, 1, 1000) <= 0) return nullptr;
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return nullptr;
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(reply, static_cast<size_t>(n))) return nullptr;
    auto* answer = static_cast<cn_msg*>(NLMSG_DATA(reply));
    auto* event = reinterpret_cast<proc_event*>(answer->data);
    if (event->what == proc_event::PROC_EVENT_NONE && event->event_data.ack.err != 0) {
      return nullptr;
    }
    // Throws away what has queued up since the subscription, so the caller's first changes()
    // starts from here.
    events->changes();
    return events;
  }

  // Drains the socket without waiting and gathers the ids concerned. An id can appear more than
  // once: a fork followed by an exec lists it twice.
  ProcessChanges changes() override {
    ProcessChanges result;
    result.exact = true;
    result.images = true;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The loop goes on to empty the queue, and nothing later sets exact or images back to
        // true, so one loss marks the whole result.
        if (errno == ENOBUFS) {  // events were lost: only the whole list can tell
          result.any = true;
          result.exact = false;
          result.images = false;
          continue;
        }
        break;  // EAGAIN: drained
      }
      // One datagram may hold several messages. NLMSG_NEXT lowers n as it moves on, which is how
      // NLMSG_OK comes to end the walk.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<size_t>(n));
           h = NLMSG_NEXT(h, n)) {
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(h));
        if (message->len < sizeof(proc_event)) continue;
        auto* event = reinterpret_cast<proc_event*>(message->data);
        switch (event->what) {
          case proc_event::PROC_EVENT_FORK:
            // A new thread forks too; only a new process (its own tgid) is of interest.
            if (event->event_data.fork.child_pid == event->event_data.fork.child_tgid) {
              result.pids.push_back(event->event_data.fork.child_tgid);
              result.any = true;
            }
            break;
          case proc_event::PROC_EVENT_EXEC:
            result.pids.push_back(event->event_data.exec.process_tgid);
            result.any = true;
            break;
          case proc_event::PROC_EVENT_COMM:
            result.pids.push_back(event->event_data.comm.process_tgid);
            result.any = true;
            break;
          // Exits land here and are not reported, so an ended process has to be noticed from a new
          // list.
          default:
            break;
        }
      }
    }
    return result;
  }

 private:
  explicit ConnectorEvents(int fd) : fd_(fd) {}
  Fd fd_;
};

// Without the rights for the connector: the last pid the kernel handed out moves with every
// new process or thread. Ids are handed out in order, so the few between the last look and now
// are the only candidates; a thread's id is told apart by its thread group.
class LastPidEvents : public ProcessEvents {
 public:
  // A candidate costs a read of its status file; beyond this many the result just says that
  // something changed.
  static constexpr int MAX_PROBES = 64;

  explicit LastPidEvents(std::string root)
      : root_(std::move(root)),
        loadavg_(::open((root_ + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC)) {}
  static std::unique_ptr<LastPidEvents> open(const std::string& root) {
    auto events = std::make_unique<LastPidEvents>(root);
    // A trial read whose value is not kept: last_ stays empty, so the first changes() reports a
    // change without ids.
    if (!events->_read()) return nullptr;
    return events;
  }

  ProcessChanges changes() override {
    ProcessChanges result;
    auto now = _read();
    if (!now) {
      // exact is not set and last_ keeps its value, so the next readable look compares with the
      // last known id.
      result.any = true;
      return result;
    }
    if (last_ && *now == *last_) {
      result.exact = true;
    } else if (last_ && *now > *last_ && *now - *last_ <= MAX_PROBES) {
      // With 4567 from the last look and 4570 now, the ids 4568, 4569 and 4570 are probed, and
      // those that are processes are listed.
      result.any = true;
      result.exact = true;
      for (int pid = *last_ + 1; pid <= *now; ++pid) {
        if (_is_process(pid)) result.pids.push_back(pid);
      }
    } else {
      result.any = true;  // the first look, many new ids, or ids that wrapped around
    }
    last_ = now;
    return result;
  }

 private:
  std::optional<int> _read() {
    // Kept open and read from its start each time: the kernel writes it anew for every read.
    char buffer[128];
    // Reading at offset 0 leaves the descriptor's position alone, so no seek is needed between
    // looks.
    ssize_t n = loadavg_.get() < 0 ? -1 : pread(loadavg_.get(), buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    auto text = std::optional<std::string>(std::string(buffer, static_cast<size_t>(n)));
    // "0.00 0.01 0.05 1/123 4567"
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto space = text->rfind(' ');
    if (space == std::string::npos) return std::nullopt;
    return proc::parse_pid(std::string_view(*text).substr(space + 1));
  }

  bool _is_process(int pid) {
    auto status = read_small_file(root_ + "/" + std::to_string(pid) + "/status");
    if (!status) return false;  // ended already
    // The line break in the pattern ties the match to the start of a line; the 6 added below skips
    // it and the five characters of "Tgid:".
    auto at = status->find("\nTgid:");
    if (at == std::string::npos) return false;
    at += 6;
    while (at < status->size() && ((*status)[at] == ' ' || (*status)[at] == '\t')) ++at;
    auto end = status->find('\n', at);
    // A thread 4569 of process 4500 has the Tgid 4500 and is left out. If no line break follows,
    // end is npos and substr stops at the end of the text.
    auto tgid = proc::parse_pid(std::string_view(*status).substr(at, end - at));
    return tgid && *tgid == pid;
  }

  std::string root_;
  Fd loadavg_;
  std::optional<int> last_;
};

class ProcFacility : public ProcessFacility {
 public:
  ProcFacility(std::string root, std::optional<int> scope)
      : root_(std::move(root)), scope_(scope) {}

  std::vector<int> list_pids() override {
    std::vector<int> pids;
    for (const auto& e : list_entries()) pids.push_back(e.pid);
    return pids;
  }

  std::vector<ProcessEntry> list_entries() override {
    auto entries = _read_folder();
    if (scope_) entries = _in_scope(entries);
    return entries;
  }

  std::vector<ProcessInfo> list_processes() override {
    std::vector<ProcessInfo> list;
    for (const auto& e : list_entries()) {
      try {
        list.push_back(_describe(e.pid, true));
      } catch (const ProcessError&) {
        // gone or unreadable meanwhile: left out
      }
    }
    return list;
  }

  ProcessInfo describe(int pid, bool with_exe_path) override {
    _require_in_scope(pid);
    return _describe(pid, with_exe_path);
  }

  std::string exe_path(int pid) override {
    _require_in_scope(pid);
    return _read_exe(pid);
  }

  ProcessImage open_image(int pid) override {
    _require_in_scope(pid);
    const std::string link = root_ + "/" + std::to_string(pid) + "/exe";
    const auto before = _read_stat(pid);
    // The link opens the very file the process runs, however long its path; its text would be
    // looked up again, and past 4095 bytes the kernel gives none.
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EACCES || err == EPERM) {
        throw ProcessError(ProcessErrorKind::access_denied,
                           "access denied (pid=" + std::to_string(pid) + ")");
      }
      throw vanished(pid);  // gone, a zombie, or a thread of the kernel: no image to read
    }
    Result<RegularFile> file = RegularFile::adopt(fd, link);
    if (!file.ok()) throw std::system_error(file.error().code(), "cannot read " + link);
    std::string path = _read_exe(pid);
    // The id might have been taken by another process meanwhile.
    if (_read_stat(pid).start_time != before.start_time) throw vanished(pid);
    return {std::move(path), std::move(*file)};
  }

  std::unique_ptr<ProcessHandle> open(int pid) override {
    _require_in_scope(pid);
    // The start time is read on both sides of pidfd_open. If id 500 began at tick 1000 and a new
    // 500 at tick 9000, the values differ, the handle is dropped and the caller gets vanished.
    auto before = _read_stat(pid);
    int fd = pidfd_open(pid);
    if (fd < 0) throw signal_error(pid, errno);
    auto handle = std::make_unique<ProcHandle>(pid, fd);
    // The id might have been taken by another process between the two reads.
    auto after = _read_stat(pid);
    if (after.start_time != before.start_time) throw vanished(pid);
    return handle;
  }

  std::unique_ptr<ProcessEvents> watch_events() override {
    // The connector reports the running system's processes, which match the list only when root_
    // is /proc itself. The fallback can be null as well, when loadavg cannot be read.
    if (root_ == "/proc") {
      if (auto connector = ConnectorEvents::open()) return connector;
    }
    return LastPidEvents::open(root_);
  }

 private:
  std::vector<ProcessEntry> _read_folder() {
    Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      throw std::runtime_error("cannot list " + root_ + ": " + strerror(errno));
    }
    std::vector<ProcessEntry> entries;
    alignas(Dirent64) char buffer[32768];
    for (;;) {
      long n = syscall(SYS_getdents64, fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot list " + root_ + ": " + strerror(errno));
      if (n == 0) break;
      for (long at = 0; at < n;) {
        auto* d = reinterpret_cast<Dirent64*>(buffer + at);
        // Moved on before the checks, so a skipped record cannot be met again.
        at += d->d_reclen;
        // Some file systems do not give a type; such entries are kept, and parse_pid then decides
        // by the name.
        if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
        // The inode number becomes the entry's stamp, by which _in_scope decides whether a
        // remembered parent still applies.
        if (auto pid = proc::parse_pid(d->d_name)) entries.push_back({*pid, d->d_ino});
      }
    }
    return entries;
  }

  // Text that cannot be read or parsed is reported as vanished, so callers have one kind of error
  // to handle.
  proc::Stat _read_stat(int pid) {
    auto text = read_small_file(root_ + "/" + std::to_string(pid) + "/stat");
    if (!text) throw vanished(pid);
    auto stat = proc::parse_stat(*text);
    if (!stat) throw vanished(pid);
    return *stat;
  }

  std::string _read_exe(int pid) {
    std::string link = root_ + "/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    // A path the kernel cannot name (past 4095 bytes), or one cut to the buffer: no path text;
    // the image still opens through the link.
    if ((n < 0 && errno == ENAMETOOLONG) || n == static_cast<ssize_t>(sizeof buffer)) return {};
    if (n < 0) {
      // ENOENT for threads of the kernel and zombies, EACCES for others' processes: no path.
      if (errno == ENOENT || errno == EACCES || errno == EPERM) {
        if (errno == ENOENT && access((root_ + "/" + std::to_string(pid)).c_str(), F_OK) != 0) {
          throw vanished(pid);
        }
        return {};
      }
      throw vanished(pid);
    }
    return std::string(buffer, static_cast<size_t>(n));
  }

  ProcessInfo _describe(int pid, bool with_exe_path) {
    auto stat = _read_stat(pid);
    ProcessInfo info;
    info.pid = pid;
    info.create_time = stat.start_time;
    info.kernel_thread = (stat.flags & proc::PF_KTHREAD_FLAG) != 0;
    info.zombie = stat.state == 'Z' || stat.state == 'X';
    // A comm of 15 bytes may have been cut, so the link is read even if the caller did not ask for
    // it, to let image_name complete the name. The path is then cleared again before the return.
    bool cut = stat.comm.size() >= proc::COMM_MAX;
    if ((with_exe_path || cut) && !info.kernel_thread && !info.zombie)
      info.exe_path = _read_exe(pid);
    info.name = proc::image_name(stat.comm, info.exe_path);
    if (!with_exe_path) info.exe_path.clear();
    return info;
  }

  // Lists the folder anew on each call with a scope set, so a process started since the last list
  // is found.
  void _require_in_scope(int pid) {
    if (!scope_) return;
    for (const auto& e : list_entries()) {
      if (e.pid == pid) return;
    }
    throw vanished(pid);
  }

  // The root and its descendants. Parents are remembered per entry stamp, so only entries not
  // seen before cost a read.
  std::vector<ProcessEntry> _in_scope(const std::vector<ProcessEntry>& entries) {
    // Guards parents_ against callers on other threads; it stays held during the stat reads below.
    std::lock_guard lock(parents_mutex_);
    std::unordered_map<int, int> parent_of;
    // Filled from the current entries alone and then swapped in, so ended processes drop out of
    // the memory.
    std::unordered_map<int, std::pair<uint64_t, int>> kept;
    for (const auto& e : entries) {
      auto known = parents_.find(e.pid);
      // A stamp of 0 identifies nothing, so such an entry has its parent read each time.
      if (e.stamp != 0 && known != parents_.end() && known->second.first == e.stamp) {
        parent_of[e.pid] = known->second.second;
      } else {
        try {
          parent_of[e.pid] = _read_stat(e.pid).ppid;
        } catch (const ProcessError&) {
          // Without a parent recorded, a climb that reaches this id stops there.
          continue;
        }
      }
      kept[e.pid] = {e.stamp, parent_of[e.pid]};
    }
    parents_ = std::move(kept);
    std::vector<ProcessEntry> result;
    for (const auto& e : entries) {
      int at = e.pid;
      // With scope 100 and parents 300 to 200 to 100, the climb from 300 reaches 100 and keeps it;
      // 400 to 1 to 0 ends at 0 and is left out. The hop limit ends a climb through parents that
      // form a ring, possible as they are read at different moments.
      for (size_t hops = 0; at > 0 && hops < 4096; ++hops) {
        if (at == *scope_) {
          result.push_back(e);
          break;
        }
        auto up = parent_of.find(at);
        if (up == parent_of.end()) break;
        at = up->second;
      }
    }
    return result;
  }

  std::string root_;
  std::optional<int> scope_;
  std::mutex parents_mutex_;
  std::unordered_map<int, std::pair<uint64_t, int>> parents_;
};

}  // namespace

std::unique_ptr<ProcessFacility> make_proc_facility(std::string proc_root,
                                                    std::optional<int> scope_root) {
  return std::make_unique<ProcFacility>(std::move(proc_root), scope_root);
}

std::unique_ptr<ProcessFacility> make_system_facility(std::optional<int> scope_root) {
  return make_proc_facility("/proc", scope_root);
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::optional<int> parent_process_id(int pid) {
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto stat = proc::parse_stat(*text);
  if (!stat) return std::nullopt;
  return stat->ppid;
}

ProcessFacility& system_processes() {
  // Made on the first call, once even with several threads calling. The scope is read from the
  // environment at that moment, so changing it later has no effect.
  static auto facility = make_system_facility(process_scope_from_env());
  return *facility;
}

}  // namespace qorva
