#pragma once
// Peers that misbehave on purpose, for the page server's tests and its load benchmark: raw
// connections, peers that trickle a request forever, compressed bodies, and memory figures.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorva::testing {

// One raw connection to 127.0.0.1, for requests no well-behaved client sends.
class Peer {
 public:
  explicit Peer(int port);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed or reset the connection.
  bool send(const std::string& bytes);
  // The status of an answer whose head arrives within the limit; 0 when the connection ended
  // without one, -1 when nothing came in time.
  int status(std::chrono::milliseconds limit);
  // True when the server ends the connection within the limit (whatever it sends first). A
  // zero limit looks once without waiting.
  bool ends_within(std::chrono::milliseconds limit);
  // True when the text arrives within the limit.
  bool receives(const std::string& text, std::chrono::milliseconds limit);

 private:
  // 1: bytes came; 0: the connection ended; -1: the time passed.
  int _read_until(std::chrono::steady_clock::time_point end);

  int fd_;
  bool connected_ = false;
  std::string in_;
};

// Peers that each began a request and add one byte to it every `step`, never finishing it,
// until the object goes (or a minute passed).
class Tricklers {
 public:
  Tricklers(int port, size_t count, const std::string& start,
            std::chrono::milliseconds step = std::chrono::milliseconds(1000));
  ~Tricklers();
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;
  Peer& operator[](size_t i) { return *peers_[i]; }

 private:
  std::vector<std::unique_ptr<Peer>> peers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

// `text` followed by that many zero bytes, gzip-compressed.
std::string gzip(const std::string& text, size_t zeros_after = 0);

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or a count (Threads); -1 when absent.
long proc_status(pid_t pid, const std::string& field);

}  // namespace qorva::testing
