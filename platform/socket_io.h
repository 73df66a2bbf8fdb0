#pragma once
// The socket calls of the page server and of the peers its tests play, in one form for both
// systems (POSIX sockets on Linux, Winsock on Windows). A socket is the system's own handle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qorva::sockets {

// An int on Linux, a SOCKET on Windows; both fit.
using Socket = std::uintptr_t;
inline constexpr Socket NO_SOCKET = ~Socket{0};

enum class Wait { ready, timed_out, interrupted, failed };
// Waits until the socket has bytes (or its end, or an error: recv tells which), or until it can
// take bytes without an error pending.
Wait wait_readable(Socket s, int timeout_ms);
Wait wait_writable(Socket s, int timeout_ms);

// One socket of a poll over many: `ready` tells, after it, whether the socket has bytes (or its
// end, or an error) to read, or room to write without an error pending.
struct PollEntry {
  Socket socket = NO_SOCKET;
  bool write = false;
  bool ready = false;
};
Wait wait_any(std::vector<PollEntry>& entries, int timeout_ms);

// A datagram socket on 127.0.0.1 connected to itself: another thread wakes a poll on it with
// wake(), and nobody else can reach it. NO_SOCKET when it cannot be made.
Socket make_waker();
void wake(Socket waker);
// Takes every wake waiting on it.
void drain_waker(Socket waker);

// recv and send with interruptions retried: the count, 0 at the end, negative on an error.
// Sending to a peer that has gone never raises a signal.
long long receive(Socket s, char* buffer, size_t size);
long long send_bytes(Socket s, const char* data, size_t size);

void shutdown_both(Socket s);
void shutdown_sending(Socket s);
void close_socket(Socket s);
// Listens again with the system's largest backlog.
void listen_fully(Socket s);

// The numeric address and port of either end; false when the system cannot say.
bool peer_address(Socket s, std::string& ip, int& port);
bool local_address(Socket s, std::string& ip, int& port);

// A new connection to 127.0.0.1:port; NO_SOCKET when it cannot be made.
Socket connect_loopback(int port);

}  // namespace qorva::sockets
