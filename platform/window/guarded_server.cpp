#include "platform/window/guarded_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/socket_io.h"

namespace qorva {
namespace {

using Clock = std::chrono::steady_clock;

// What the peer still sends after a refusal is read and dropped for a moment, so that it sees
// the answer rather than a reset.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr size_t LINGER_BYTES = 4 << 20;
// Threads beyond the connection cap: connections that were pushed out and are still ending.
constexpr size_t SPARE_THREADS = 16;
// How long a thread that served a connection waits for the next one.
constexpr auto IDLE_THREAD_TIME = std::chrono::seconds(10);

std::chrono::microseconds micros(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

sockets::Socket handle(socket_t s) {
  return static_cast<sockets::Socket>(s);
}

}  // namespace

thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;
thread_local bool GuardedServer::no_thread_ = false;

struct GuardedServer::Connection {
  Connection(GuardedServer& s, socket_t socket) : server(s), fd(socket) {}

  GuardedServer& server;
  const socket_t fd;
  // Under the server's mutex.
  std::list<Connection*>::iterator entry;
  Phase phase = Phase::open;
  Clock::time_point since = Clock::now();
  bool dropped = false;
  std::shared_ptr<std::atomic<bool>> pushed_out;
  // The connection's own thread only.
  std::optional<Clock::time_point> deadline;
  size_t budget = 0;  // bytes the parser may still take
  bool over_budget = false;
  bool close_after = false;
};

// A socket stream like the library's own, bounded by the connection's deadline and budget.
class GuardedServer::Stream final : public httplib::Stream {
 public:
  Stream(Connection& c, std::chrono::microseconds read_timeout,
         std::chrono::microseconds write_timeout)
      : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return pos_ < end_ || wait(false, read_timeout_); }
  bool is_writable() const override { return wait(true, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.budget == 0) {
      c_.over_budget = true;
      return -1;
    }
    if (pos_ == end_) {
      if (!wait(false, read_timeout_)) return -1;
      const long long n = sockets::receive(handle(c_.fd), buf_, sizeof buf_);
      if (n <= 0) return static_cast<ssize_t>(n);
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, end_ - pos_, c_.budget});
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    c_.budget -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(sockets::send_bytes(handle(c_.fd), ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockets::peer_address(handle(c_.fd), ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockets::local_address(handle(c_.fd), ip, port);
  }

  socket_t socket() const override { return c_.fd; }

  bool buffered() const { return pos_ < end_; }

  // Waits to read or to write, or for the limit, whichever is first; the deadline cuts either
  // short.
  bool wait(bool to_write, std::chrono::microseconds limit) const {
    const auto end = Clock::now() + limit;
    for (;;) {
      auto until = end;
      if (c_.deadline) until = std::min(until, *c_.deadline);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      const int ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
      const sockets::Wait r = to_write ? sockets::wait_writable(handle(c_.fd), ms)
                                       : sockets::wait_readable(handle(c_.fd), ms);
      if (r == sockets::Wait::interrupted) continue;
      return r == sockets::Wait::ready;
    }
  }

 private:
  Connection& c_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  char buf_[16384];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Every connection gets a thread at once, never a place in a queue. A thread that served one
// waits a while for the next, so that a quiet page's requests do not each start a thread.
class GuardedServer::ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max_threads) : max_threads_(max_threads) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      _join_finished_locked();
      // Handed over only when a waiting thread is there for every job handed over so far.
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(fn));
        changed_.notify_one();
        return;
      }
      if (workers_.size() < max_threads_) {
        auto it = workers_.emplace(workers_.end());
        it->first = std::move(fn);
        try {
          it->thread = std::thread([this, it] { _work(*it); });
          return;
        } catch (const std::system_error&) {
          fn = std::move(it->first);
          workers_.erase(it);
        }
      }
    }
    // No thread for it: the connection is closed unanswered, here and now.
    no_thread_ = true;
    fn();
    no_thread_ = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // The listening loop has ended: nothing enqueues any more.
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
    std::lock_guard lock(mutex_);
    workers_.clear();
  }

 private:
  struct Worker {
    std::function<void()> first;
    std::thread thread;
    bool done = false;
  };

  void _work(Worker& self) {
    std::function<void()> fn = std::move(self.first);
    std::unique_lock lock(mutex_);
    while (fn) {
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      if (jobs_.empty()) {
        ++idle_;
        changed_.wait_for(lock, IDLE_THREAD_TIME, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
      }
      if (!jobs_.empty()) {
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    self.done = true;
  }

  void _join_finished_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it is past its last use of the lock
      it = workers_.erase(it);
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [this] { return new ConnectionThreads(limits_.connections + SPARE_THREADS); };
}

GuardedServer::~GuardedServer() = default;

int GuardedServer::bind_any_port(const std::string& host) {
  const int port = bind_to_any_port(host);
  // The library listens with a backlog of a few; a burst of peers must not overflow it.
  if (port > 0) sockets::listen_fully(handle(svr_sock_));
  return port;
}

void GuardedServer::allow_body(size_t bytes) {
  if (current_) current_->budget = bytes;
}

void GuardedServer::close_after_answer() {
  if (current_) current_->close_after = true;
}

GuardedServer::CommandScope::CommandScope() {
  if (Connection* c = current_) {
    c->server._enter(*c, Phase::command);
    c->deadline.reset();
  }
}

GuardedServer::CommandScope::~CommandScope() {
  // The connection stays a command's until its answer is out, so that a server stopping
  // meanwhile (the page's "close") still lets the answer go; the next request makes it open.
  if (Connection* c = current_) c->deadline = Clock::now() + c->server.limits_.request_time;
}

std::shared_ptr<const std::atomic<bool>> GuardedServer::open_event_stream() {
  Connection* c = current_;
  if (!c) return std::make_shared<std::atomic<bool>>(false);
  c->server._enter(*c, Phase::events);
  c->deadline.reset();  // each write has the write timeout
  std::lock_guard lock(c->server.mutex_);
  return c->pushed_out;
}

void GuardedServer::drop_connections() {
  std::lock_guard lock(mutex_);
  dropping_ = true;
  // A running command still answers (the page's "close" does); its connection ends after.
  for (Connection* c : connections_) {
    if (c->phase != Phase::command) _drop_locked(*c);
  }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  Connection c(*this, sock);
  bool ret = false;
  if (!no_thread_ && _admit(c)) {
    current_ = &c;
    Stream strm(c, micros(read_timeout_sec_, read_timeout_usec_),
                micros(write_timeout_sec_, write_timeout_usec_));
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      _enter(c, Phase::open);
      c.deadline = Clock::now() + limits_.request_time;
      c.budget = limits_.head_bytes;
      if (!strm.buffered() && !strm.wait(false, std::chrono::seconds(keep_alive_timeout_sec_))) {
        break;
      }
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      // Past a refusal or an oversized head the rest of the bytes are no request.
      if (!ret || closed || c.close_after || c.over_budget) break;
    }
    if (ret && (c.close_after || c.over_budget)) _linger(c, strm);
    current_ = nullptr;
    _leave(c);
  }
  sockets::shutdown_both(handle(sock));
  sockets::close_socket(handle(sock));
  return ret;
}

bool GuardedServer::_admit(Connection& c) {
  std::lock_guard lock(mutex_);
  if (dropping_) return false;
  c.entry = connections_.insert(connections_.end(), &c);
  _trim_locked(Phase::open, limits_.open_requests, &c);
  const size_t live = static_cast<size_t>(std::count_if(
      connections_.begin(), connections_.end(), [](const Connection* x) { return !x->dropped; }));
  if (live > limits_.connections) {
    connections_.erase(c.entry);
    return false;
  }
  return true;
}

void GuardedServer::_leave(Connection& c) {
  // Before the socket closes, so that nobody shuts down a number already reused.
  std::lock_guard lock(mutex_);
  connections_.erase(c.entry);
}

void GuardedServer::_enter(Connection& c, Phase phase) {
  std::lock_guard lock(mutex_);
  c.phase = phase;
  c.since = Clock::now();
  c.pushed_out = phase == Phase::events ? std::make_shared<std::atomic<bool>>(c.dropped) : nullptr;
  if (phase == Phase::open) _trim_locked(phase, limits_.open_requests, &c);
  if (phase == Phase::events) _trim_locked(phase, limits_.event_streams, &c);
}

void GuardedServer::_trim_locked(Phase phase, size_t cap, const Connection* keep) {
  for (;;) {
    size_t count = 0;
    Connection* oldest = nullptr;
    for (Connection* x : connections_) {
      if (x->phase != phase || x->dropped) continue;
      ++count;
      if (x != keep && (!oldest || x->since < oldest->since)) oldest = x;
    }
    if (count <= cap || !oldest) return;
    _drop_locked(*oldest);
  }
}

void GuardedServer::_drop_locked(Connection& c) {
  c.dropped = true;
  if (c.pushed_out) c.pushed_out->store(true);
  sockets::shutdown_both(handle(c.fd));
}

void GuardedServer::_linger(Connection& c, Stream& strm) {
  sockets::shutdown_sending(handle(c.fd));
  c.deadline = Clock::now() + LINGER_TIME;
  size_t left = LINGER_BYTES;
  char scratch[16384];
  while (left > 0 && strm.wait(false, LINGER_TIME)) {
    const long long n = sockets::receive(handle(c.fd), scratch, sizeof scratch);
    if (n <= 0) return;
    left -= std::min(left, static_cast<size_t>(n));
  }
}

}  // namespace qorva
