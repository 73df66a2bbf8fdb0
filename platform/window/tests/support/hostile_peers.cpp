/*
 * Gives tests raw loopback connections, a crowd of slow senders, gzip bodies and process figures.
 * A Peer appends what it receives to one buffer that is never trimmed, and its waiting methods
 * share a single read step and compute one deadline up front. Tricklers drives many Peers from one
 * background thread, which its destructor stops and joins.
 */
#include "hostile_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace qorva::testing {

using Clock = std::chrono::steady_clock;

Peer::Peer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

bool Peer::send(const std::string& bytes) {
  size_t done = 0;
  while (connected_ && done < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return connected_;
}

int Peer::status(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (in_.find("\r\n\r\n") == std::string::npos) {
    const int got = _read_until(end);
    if (got == 0) return 0;
    if (got < 0) return -1;
  }
  // The prefix is 9 characters, so the code sits at 9 to 11: "HTTP/1.1 404 Not Found" gives 404.
  // Another version or a shorter head counts as no answer.
  if (in_.rfind("HTTP/1.1 ", 0) != 0 || in_.size() < 12) return 0;
  return std::stoi(in_.substr(9, 3));
}

bool Peer::ends_within(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const int got = _read_until(end);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

bool Peer::receives(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // The whole buffer is searched, so text split across reads, or taken in by an earlier call, is
  // found.
  while (in_.find(text) == std::string::npos) {
    if (_read_until(end) <= 0) return false;
  }
  return true;
}

int Peer::_read_until(Clock::time_point end) {
  if (!connected_) return 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped because poll takes a negative timeout as no limit; zero still picks up bytes already
    // waiting.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // closed or reset
    in_.append(buf, static_cast<size_t>(n));
    return 1;
  }
}

Tricklers::Tricklers(int port, size_t count, const std::string& start,
                     std::chrono::milliseconds step) {
  for (size_t i = 0; i < count; ++i) {
    peers_.push_back(std::make_unique<Peer>(port));
    peers_.back()->send(start);
  }
  thread_ = std::thread([this, step] {
    const auto end = Clock::now() + std::chrono::minutes(1);
    std::unique_lock lock(mutex_);
    while (Clock::now() < end) {
      // The wait releases the mutex and returns true only once stop_ is set; a plain timeout sends
      // the next round.
      if (changed_.wait_for(lock, step, [&] { return stop_; })) break;
      for (auto& p : peers_) p->send("a");
    }
  });
}

Tricklers::~Tricklers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joined before the members are destroyed, since the thread still uses peers_.
  thread_.join();
}

std::string gzip(const std::string& text, size_t zeros_after) {
  // 31 is the largest window, 15 bits, plus 16 to ask zlib for a gzip wrapper.
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  char buf[65536];
  auto feed = [&](const char* data, size_t len, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(len);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(text.data(), text.size(), Z_NO_FLUSH);
  // One 1 MiB block is fed repeatedly: 2.5 MiB of zeros goes in as 1, 1 and 0.5.
  const std::string block(1 << 20, '\0');
  for (size_t left = zeros_after; left > 0;) {
    const size_t n = std::min(left, block.size());
    feed(block.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(in, line)) {
    // The colon in the prefix prevents matching a longer field name; stol skips the padding and
    // stops at the unit.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace qorva::testing
