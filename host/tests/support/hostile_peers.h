#pragma once
// Peers that misbehave on purpose, for the page server's tests and its load benchmark: raw
// connections, peers that trickle a request forever, compressed bodies, and memory figures.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_io.h"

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

  sockets::Socket socket_;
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

// A flood from a thread of its own: `count` peers open at once, each having sent `start` (the
// first part of a request) and never the rest; the oldest closed and the next opened, round
// and round, as fast as the thread can, until stop() or the object goes.
class Flood {
 public:
  Flood(int port, size_t count, std::string start);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // Ends the flood and closes its peers; the connections it opened in all, and in how long.
  void stop();
  // While held the flood opens no connection (hold() returns once the one being opened is
  // done), so that nothing newer comes between a test's own connection and its request.
  void hold();
  void go_on();
  long opened() const { return opened_.load(); }
  double seconds() const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool held_ = false;     // asked to hold
  bool holding_ = false;  // the thread waits between two connections
  std::chrono::steady_clock::time_point start_, end_;
  std::thread thread_;
};

// `text` followed by that many zero bytes, gzip-compressed.
std::string gzip(const std::string& text, size_t zeros_after = 0);

// The most memory this process has held at once, in KiB (VmHWM on Linux, the peak working set
// on Windows); -1 when it cannot be read.
long own_peak_memory_kb();

// Why the file is not one that only this user may open; empty when it is (Linux: a regular file
// of this user with mode 0600; Windows: a protected DACL with one entry, for this user).
std::string why_not_owner_only(const std::string& path);

#ifndef _WIN32
// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or a count (Threads); -1 when absent.
long proc_status(int pid, const std::string& field);
#endif

}  // namespace qorva::testing
