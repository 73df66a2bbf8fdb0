#include "host/guarded_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace qorva {
namespace {

using Clock = std::chrono::steady_clock;

// What the peer still sends after a refusal is read and dropped for a moment, so that it sees
// the answer rather than a reset.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr size_t LINGER_BYTES = 4 << 20;
// How long a thread that served a request waits for the next one.
constexpr auto IDLE_THREAD_TIME = std::chrono::seconds(10);
// What one read takes from a socket.
constexpr size_t READ_PIECE = 16384;
// The reader looks at its deadlines at least this often.
constexpr auto READER_TICK = std::chrono::seconds(1);

std::chrono::microseconds micros(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

sockets::Socket handle(socket_t s) {
  return static_cast<sockets::Socket>(s);
}

// The bytes hold a whole request head (its blank line): parsing it needs none that are still
// to come, so it never waits for the peer.
bool holds_head(std::string_view bytes) {
  return bytes.find("\n\r\n") != std::string_view::npos;
}

}  // namespace

thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;

struct GuardedServer::Connection {
  Connection(GuardedServer& s, socket_t socket) : server(s), fd(socket) {}
  ~Connection() {
    sockets::shutdown_both(handle(fd));
    sockets::close_socket(handle(fd));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  size_t unread() const { return in.size() - taken; }
  std::string_view pending() const { return std::string_view(in).substr(taken); }

  GuardedServer& server;
  const socket_t fd;
  // What the peer sent that no request has taken yet: in[taken..].
  std::string in;
  size_t taken = 0;
  // A request on it showed the token.
  bool trusted = false;
  size_t requests = 0;  // begun on it
  // Whoever holds the connection: when the reader gives up on it; none while a command runs.
  std::optional<Clock::time_point> deadline;

  // The reader's.
  Clock::time_point since;  // when it last came to the reader
  bool lingering = false;   // after a refusal: what comes is read and dropped
  size_t linger_left = 0;

  // A worker's, under the server's mutex.
  std::list<Connection*>::iterator entry;
  Phase phase = Phase::open;
  Clock::time_point phase_since;
  bool dropped = false;
  std::shared_ptr<std::atomic<bool>> pushed_out;

  // The serving thread's.
  size_t budget = 0;  // bytes the parser may still take
  bool over_budget = false;
  bool close_after = false;
};

// A socket stream like the library's own over the bytes the reader took and then the socket,
// bounded by the connection's deadline and budget.
class GuardedServer::Stream final : public httplib::Stream {
 public:
  Stream(Connection& c, std::chrono::microseconds read_timeout,
         std::chrono::microseconds write_timeout)
      : c_(c), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return c_.unread() > 0 || wait(false, read_timeout_); }
  bool is_writable() const override { return wait(true, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.budget == 0) {
      c_.over_budget = true;
      return -1;
    }
    if (c_.unread() == 0) {
      c_.in.clear();
      c_.taken = 0;
      if (!wait(false, read_timeout_)) return -1;
      c_.in.resize(READ_PIECE);
      const long long n = sockets::receive(handle(c_.fd), c_.in.data(), c_.in.size());
      c_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return static_cast<ssize_t>(n);
    }
    const size_t n = std::min({size, c_.unread(), c_.budget});
    std::memcpy(ptr, c_.in.data() + c_.taken, n);
    c_.taken += n;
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

 private:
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

  Connection& c_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
};

// The library's listening loop hands each accepted socket over here, and it goes straight on
// to the reader, on the listening thread: no connection waits for a thread to be read.
class GuardedServer::Doorway final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Threads for requests whose head has come whole: a thread at once while there are fewer than
// the cap, else the next one that is free. A thread that served one waits a while for the next,
// so that a quiet page's requests do not each start a thread.
class GuardedServer::Workers {
 public:
  Workers(GuardedServer& server, size_t max_threads)
      : server_(server), max_threads_(std::max<size_t>(1, max_threads)) {}
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : threads_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void add(Held c) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    _join_finished_locked();
    jobs_.push_back(std::move(c));
    if (idle_ >= jobs_.size()) {
      changed_.notify_one();
      return;
    }
    if (threads_.size() >= max_threads_) return;  // the next free thread takes it
    auto it = threads_.emplace(threads_.end());
    try {
      it->thread = std::thread([this, it] { _work(*it); });
    } catch (const std::system_error&) {
      threads_.erase(it);
      // Without any thread nobody would take it: it is closed unanswered.
      if (threads_.empty()) jobs_.pop_back();
    }
  }

 private:
  struct Thread {
    std::thread thread;
    bool done = false;
  };

  void _work(Thread& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && !stopping_) {
        ++idle_;
        changed_.wait_for(lock, IDLE_THREAD_TIME, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
      }
      if (jobs_.empty() || stopping_) break;
      Held c = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      server_._serve(std::move(c));
      lock.lock();
    }
    self.done = true;
  }

  void _join_finished_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it is past its last use of the lock
      it = threads_.erase(it);
    }
  }

  GuardedServer& server_;
  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Thread> threads_;
  std::deque<Held> jobs_;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(limits), workers_(std::make_unique<Workers>(*this, limits.connections)) {
  new_task_queue = [] { return new Doorway(); };
}

GuardedServer::~GuardedServer() {
  dropping_ = true;
  if (waker_ != sockets::NO_SOCKET) sockets::wake(waker_);
  if (reader_.joinable()) reader_.join();
  // A command still running answers first.
  workers_.reset();
  std::lock_guard lock(inbox_mutex_);
  inbox_.clear();
  if (waker_ != sockets::NO_SOCKET) sockets::close_socket(waker_);
}

int GuardedServer::bind_any_port(const std::string& host) {
  if (reader_.joinable()) return -1;
  waker_ = sockets::make_waker();
  if (waker_ == sockets::NO_SOCKET) return -1;
  const int port = bind_to_any_port(host);
  if (port <= 0) return port;
  // The library listens with a backlog of a few; a burst of peers must not overflow it.
  sockets::listen_fully(handle(svr_sock_));
  reader_ = std::thread([this] { _read_loop(); });
  return port;
}

void GuardedServer::allow_body(size_t bytes) {
  if (current_) current_->budget = bytes;
}

void GuardedServer::close_after_answer() {
  if (current_) current_->close_after = true;
}

void GuardedServer::trust_connection() {
  if (current_) current_->trusted = true;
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
  dropping_ = true;
  if (waker_ != sockets::NO_SOCKET) sockets::wake(waker_);
  std::lock_guard lock(mutex_);
  // A running command still answers (the page's "close" does); its connection ends after.
  for (Connection* c : served_) {
    if (c->phase != Phase::command) _drop_locked(*c);
  }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_shared<Connection>(*this, sock);
  if (dropping_) return false;
  _to_reader(std::move(c));
  return true;
}

void GuardedServer::_to_reader(Held c) {
  {
    std::lock_guard lock(inbox_mutex_);
    if (dropping_) return;
    inbox_.push_back(std::move(c));
  }
  if (!wake_pending_.exchange(true)) sockets::wake(waker_);
}

void GuardedServer::_read_loop() {
  std::vector<Held> waiting, arrived, kept;
  std::vector<sockets::PollEntry> entries;
  std::vector<char> scratch(READ_PIECE);
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  while (!dropping_) {
    // Those that came since the last look are polled now, before any of them can be pushed out.
    wake_pending_ = false;
    sockets::drain_waker(waker_);
    {
      std::lock_guard lock(inbox_mutex_);
      arrived.swap(inbox_);
    }
    auto now = Clock::now();
    for (Held& c : arrived) {
      c->since = now;
      // A kept-alive connection waits for its next request as long as the keep-alive allows;
      // a new one no longer than a request may take. Once bytes come, the whole request must
      // come within the request time.
      if (c->lingering) {
        c->deadline = now + LINGER_TIME;
      } else if (c->unread()) {
        c->deadline = now + limits_.request_time;
      } else if (c->requests > 0) {
        c->deadline = now + keep_alive;
      } else {
        c->deadline = now + std::min<Clock::duration>(keep_alive, limits_.request_time);
      }
      waiting.push_back(std::move(c));
    }
    arrived.clear();

    entries.assign(1, sockets::PollEntry{waker_});
    auto next = now + READER_TICK;
    for (const Held& c : waiting) {
      entries.push_back(sockets::PollEntry{handle(c->fd)});
      next = std::min(next, *c->deadline);
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const sockets::Wait r =
        sockets::wait_any(entries, static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 1000)));
    if (r == sockets::Wait::failed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }

    now = Clock::now();
    kept.clear();
    for (size_t i = 0; i < waiting.size(); ++i) {
      Held& c = waiting[i];
      if (entries[i + 1].ready) {
        const size_t want =
            c->lingering ? READ_PIECE : std::min(READ_PIECE, limits_.head_bytes - c->unread());
        const long long n = sockets::receive(handle(c->fd), scratch.data(), want);
        if (n <= 0) continue;  // the peer is gone: closed here
        if (c->lingering) {
          c->linger_left -= std::min(c->linger_left, static_cast<size_t>(n));
          if (c->linger_left == 0) continue;
        } else {
          if (c->unread() == 0) c->deadline = c->since + limits_.request_time;
          c->in.append(scratch.data(), static_cast<size_t>(n));
          // A whole head, or as much as a head may be (the parser refuses it then).
          if (holds_head(c->pending()) || c->unread() >= limits_.head_bytes) {
            workers_->add(std::move(c));
            continue;
          }
        }
      }
      if (now >= *c->deadline) continue;  // too slow: closed here
      kept.push_back(std::move(c));
    }
    waiting.swap(kept);
    kept.clear();  // those left behind close now

    // Beyond the caps the oldest go, those without the token and those with it each on their
    // own: every one left has been polled, so none whose request had come is among them.
    for (const bool trusted : {false, true}) {
      const size_t cap = trusted ? limits_.trusted_requests : limits_.open_requests;
      size_t count = static_cast<size_t>(std::count_if(
          waiting.begin(), waiting.end(), [&](const Held& c) { return c->trusted == trusted; }));
      while (count > cap) {
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
          if ((*it)->trusted == trusted &&
              (oldest == waiting.end() || (*it)->since < (*oldest)->since)) {
            oldest = it;
          }
        }
        waiting.erase(oldest);
        --count;
      }
    }
  }
}

void GuardedServer::_serve(Held c) {
  if (dropping_) return;
  {
    std::lock_guard lock(mutex_);
    c->entry = served_.insert(served_.end(), c.get());
  }
  current_ = c.get();
  Stream strm(*c, micros(read_timeout_sec_, read_timeout_usec_),
              micros(write_timeout_sec_, write_timeout_usec_));
  bool ret = false;
  bool again = false;
  for (;;) {
    _enter(*c, Phase::open);
    c->budget = limits_.head_bytes;
    const bool last = ++c->requests >= keep_alive_max_count_;
    bool closed = false;
    ret = process_request(strm, last, closed, nullptr);
    // Past a refusal or an oversized head the rest of the bytes are no request.
    if (!ret || closed || last || c->close_after || c->over_budget || dropping_ ||
        svr_sock_ == INVALID_SOCKET) {
      break;
    }
    // The next request, when it has come whole, is answered here; else the reader waits for it.
    if (!holds_head(c->pending())) {
      again = true;
      break;
    }
    c->deadline = Clock::now() + limits_.request_time;
  }
  current_ = nullptr;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    served_.erase(c->entry);
    dropped = c->dropped;
  }
  if (dropped) return;
  if (ret && (c->close_after || c->over_budget)) {
    sockets::shutdown_sending(handle(c->fd));
    c->lingering = true;
    c->linger_left = LINGER_BYTES;
    c->in.clear();
    c->taken = 0;
    _to_reader(std::move(c));
  } else if (again) {
    c->in.erase(0, c->taken);
    c->taken = 0;
    _to_reader(std::move(c));
  }
}

void GuardedServer::_enter(Connection& c, Phase phase) {
  std::lock_guard lock(mutex_);
  c.phase = phase;
  c.phase_since = Clock::now();
  c.pushed_out = phase == Phase::events ? std::make_shared<std::atomic<bool>>(c.dropped) : nullptr;
  if (phase == Phase::events) _trim_streams_locked(&c);
}

void GuardedServer::_trim_streams_locked(const Connection* keep) {
  for (;;) {
    size_t count = 0;
    Connection* oldest = nullptr;
    for (Connection* x : served_) {
      if (x->phase != Phase::events || x->dropped) continue;
      ++count;
      if (x != keep && (!oldest || x->phase_since < oldest->phase_since)) oldest = x;
    }
    if (count <= limits_.event_streams || !oldest) return;
    _drop_locked(*oldest);
  }
}

void GuardedServer::_drop_locked(Connection& c) {
  c.dropped = true;
  if (c.pushed_out) c.pushed_out->store(true);
  sockets::shutdown_both(handle(c.fd));
}

}  // namespace qorva
