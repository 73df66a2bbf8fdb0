#include "hostile_peers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/socket_io.h"

namespace qorva::testing {

using Clock = std::chrono::steady_clock;

Peer::Peer(int port) : socket_(sockets::connect_loopback(port)) {
  connected_ = socket_ != sockets::NO_SOCKET;
}

Peer::~Peer() {
  if (socket_ != sockets::NO_SOCKET) sockets::close_socket(socket_);
}

bool Peer::send(const std::string& bytes) {
  size_t done = 0;
  while (connected_ && done < bytes.size()) {
    sockets::Wait w;
    while ((w = sockets::wait_writable(socket_, 2000)) == sockets::Wait::interrupted) {
    }
    if (w != sockets::Wait::ready) return false;
    const long long n = sockets::send_bytes(socket_, bytes.data() + done, bytes.size() - done);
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
  while (in_.find(text) == std::string::npos) {
    if (_read_until(end) <= 0) return false;
  }
  return true;
}

int Peer::_read_until(Clock::time_point end) {
  if (!connected_) return 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const sockets::Wait w = sockets::wait_readable(
        socket_, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (w == sockets::Wait::interrupted) continue;
    if (w != sockets::Wait::ready) return -1;
    char buf[16384];
    const long long n = sockets::receive(socket_, buf, sizeof buf);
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
  thread_.join();
}

Flood::Flood(int port, size_t count, std::string start) : start_(Clock::now()) {
  thread_ = std::thread([this, port, count, start = std::move(start)] {
    std::vector<std::unique_ptr<Peer>> peers(std::max<size_t>(1, count));
    while (!stop_.load()) {
      for (auto& p : peers) {
        {
          std::unique_lock lock(hold_mutex_);
          holding_ = true;
          hold_changed_.notify_all();
          hold_changed_.wait(lock, [&] { return !held_ || stop_.load(); });
          holding_ = false;
        }
        if (stop_.load()) break;
        p.reset();
        p = std::make_unique<Peer>(port);
        if (p->send(start)) opened_.fetch_add(1);
      }
    }
    end_ = Clock::now();
  });
}

Flood::~Flood() {
  stop();
}

void Flood::stop() {
  {
    std::lock_guard lock(hold_mutex_);
    stop_ = true;
  }
  hold_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Flood::hold() {
  std::unique_lock lock(hold_mutex_);
  held_ = true;
  hold_changed_.wait(lock, [&] { return holding_ || stop_.load() || !thread_.joinable(); });
}

void Flood::go_on() {
  {
    std::lock_guard lock(hold_mutex_);
    held_ = false;
  }
  hold_changed_.notify_all();
}

double Flood::seconds() const {
  return std::chrono::duration<double>((thread_.joinable() ? Clock::now() : end_) - start_).count();
}

namespace {

// Bits into a deflate stream: fields from their lowest bit up, Huffman codes from their
// highest.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) _bit((value >> i) & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) _bit((code >> i) & 1);
  }
  void align() {
    while (used_ != 0) _bit(0);
  }
  void byte(unsigned char b) { out_.push_back(static_cast<char>(b)); }
  std::string take() { return std::move(out_); }

 private:
  void _bit(uint32_t b) {
    if (used_ == 0) out_.push_back(0);
    out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  int used_ = 0;
};

uint32_t crc32_update(uint32_t crc, const char* data, size_t size) {
  static const auto TABLE = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc = TABLE[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

}  // namespace

// No compression library on every system: the text goes in stored blocks, the zeros in one
// block of our own Huffman codes, where a match of 258 bytes at distance 1 costs two bits (what
// a real compressor reaches on zeros).
std::string gzip(const std::string& text, size_t zeros_after) {
  BitWriter w;
  for (unsigned char b : {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}) w.byte(b);
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(text.size() - at, 65535);
    const bool last = zeros_after == 0 && at + n == text.size();
    w.bits(last ? 1 : 0, 1);
    w.bits(0, 2);  // stored
    w.align();
    w.bits(static_cast<uint32_t>(n), 16);
    w.bits(static_cast<uint32_t>(~n & 0xFFFF), 16);
    for (size_t i = 0; i < n; ++i) w.byte(static_cast<unsigned char>(text[at + i]));
    at += n;
  } while (at < text.size());
  if (zeros_after > 0) {
    // Literal/length codes: 285 (length 258) "0", literal 0 "10", end of block "11"; the one
    // distance code (distance 1) "0". Their lengths go out in the code-length code: 18 (a run
    // of 11 to 138 zero lengths) "0", length 1 "10", length 2 "11".
    w.bits(1, 1);
    w.bits(2, 2);  // dynamic Huffman codes
    w.bits(286 - 257, 5);
    w.bits(1 - 1, 5);
    w.bits(18 - 4, 4);
    // Code-length code lengths in their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
    for (int len : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) w.bits(len, 3);
    const auto zero_run = [&](uint32_t n) {
      w.code(0, 1);
      w.bits(n - 11, 7);
    };
    w.code(3, 2);  // literal 0: length 2
    zero_run(138);
    zero_run(117);  // literals 1..255
    w.code(3, 2);   // end of block: length 2
    zero_run(28);   // lengths 257..284
    w.code(2, 2);   // length 258: length 1
    w.code(2, 2);   // distance 1: length 1
    w.code(2, 2);   // the first zero as a literal, then copies of it
    const size_t copies = (zeros_after - 1) / 258;
    for (size_t i = 0; i < copies; ++i) {
      w.code(0, 1);
      w.code(0, 1);
    }
    for (size_t i = 0; i < (zeros_after - 1) % 258; ++i) w.code(2, 2);
    w.code(3, 2);
    w.align();
  }
  uint32_t crc = crc32_update(0, text.data(), text.size());
  const std::string block(1 << 20, '\0');
  for (size_t left = zeros_after; left > 0;) {
    const size_t n = std::min(left, block.size());
    crc = crc32_update(crc, block.data(), n);
    left -= n;
  }
  const uint64_t total = text.size() + zeros_after;
  for (int i = 0; i < 4; ++i) w.byte(static_cast<unsigned char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) w.byte(static_cast<unsigned char>(total >> (8 * i)));
  return w.take();
}

}  // namespace qorva::testing
