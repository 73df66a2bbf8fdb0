/*
 * Wraps Winsock calls behind the portable Socket and Wait types: waiting for one or many sockets,
 * moving bytes, reading addresses and connecting to the local machine. A waker is a socket that
 * sends to itself, so wake can end a wait_any that watches it, and drain_waker then empties it for
 * the next round. make_waker and connect_loopback start Winsock themselves; the other functions
 * take a socket that already exists.
 */
#include "platform/socket_io.h"

// Before windows.h, which would bring the old winsock.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace qorva::sockets {
namespace {

SOCKET sock_of(Socket s) {
  return static_cast<SOCKET>(s);
}

// Winsock takes lengths as int, and a larger size would turn negative. A capped call moves fewer
// bytes than asked, which the caller learns from the returned count.
int clamp_int(size_t n) {
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// For reading, any event counts as ready, errors included. For writing, the socket must be
// writable with no error flagged, so a hang-up alone is a failure.
Wait wait_for(Socket s, short events, int timeout_ms) {
  WSAPOLLFD p{sock_of(s), events, 0};
  const int r = ::WSAPoll(&p, 1, timeout_ms);
  if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? Wait::interrupted : Wait::failed;
  if (r == 0) return Wait::timed_out;
  // A reading end learns of errors and hang-ups from recv itself.
  if (events == POLLRDNORM || ((p.revents & POLLWRNORM) && !(p.revents & POLLERR))) {
    return Wait::ready;
  }
  return Wait::failed;
}

// Ports arrive in network byte order and are turned into host order. For a family other than IPv4
// or IPv6, ip and port stay untouched.
bool address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

// Winsock counts its users: a peer made before any server exists starts it itself.
bool winsock_started() {
  // A static local is initialised once even when threads race to it, so startup runs a single time
  // and its result, success or failure, is kept for later callers.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Wait wait_readable(Socket s, int timeout_ms) {
  return wait_for(s, POLLRDNORM, timeout_ms);
}
Wait wait_writable(Socket s, int timeout_ms) {
  return wait_for(s, POLLWRNORM, timeout_ms);
}

// Marks an entry ready on any event, errors and hang-ups included, so its owner meets the failure
// in the next call on that socket. On a timeout or a failed poll, no entry is left marked from an
// earlier round.
Wait wait_any(std::vector<PollEntry>& entries, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i] = {sock_of(entries[i].socket),
              static_cast<short>(entries[i].write ? POLLWRNORM : POLLRDNORM), 0};
  }
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = r != SOCKET_ERROR && r > 0 && fds[i].revents != 0;
  }
  if (r == SOCKET_ERROR) {
    return ::WSAGetLastError() == WSAEINTR ? Wait::interrupted : Wait::failed;
  }
  return r == 0 ? Wait::timed_out : Wait::ready;
}

// Binding to port 0 lets the system choose a free port, getsockname reads that port back into
// addr, and connect then aims the socket at its own address. The steps depend on this order.
Socket make_waker() {
  if (!winsock_started()) return NO_SOCKET;
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  u_long nonblocking = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return NO_SOCKET;
  }
  return static_cast<Socket>(s);
}

// The byte's value carries no meaning; its arrival makes the socket readable.
void wake(Socket waker) {
  const char byte = 1;
  ::send(sock_of(waker), &byte, 1, 0);
}

// Reads until nothing is left, so several wakes end as one. The loop relies on the non-blocking
// mode set by make_waker; a blocking socket would hang here once empty.
void drain_waker(Socket waker) {
  char buffer[64];
  while (::recv(sock_of(waker), buffer, sizeof buffer, 0) > 0) {
  }
}

// Returns the bytes read, 0 once the peer has closed its side, or -1 on an error. Interrupted
// calls are repeated.
long long receive(Socket s, char* buffer, size_t size) {
  int n;
  do {
    n = ::recv(sock_of(s), buffer, clamp_int(size), 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  return n;
}

long long send_bytes(Socket s, const char* data, size_t size) {
  // Windows raises no signal for a peer that has gone.
  int n;
  do {
    n = ::send(sock_of(s), data, clamp_int(size), 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  return n;
}

void shutdown_both(Socket s) {
  ::shutdown(sock_of(s), SD_BOTH);
}
void shutdown_sending(Socket s) {
  ::shutdown(sock_of(s), SD_SEND);
}
void close_socket(Socket s) {
  ::closesocket(sock_of(s));
}
void listen_fully(Socket s) {
  ::listen(sock_of(s), SOMAXCONN);
}

// addr is decoded only after getpeername has filled it; an unconnected socket gives false.
bool peer_address(Socket s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  return ::getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         address_of(addr, ip, port);
}

bool local_address(Socket s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  return ::getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         address_of(addr, ip, port);
}

// The port is in host order and must fit 16 bits, since the cast would turn 65616 into 80. The
// socket stays in blocking mode, so connect waits for its outcome.
Socket connect_loopback(int port) {
  if (!winsock_started()) return NO_SOCKET;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return NO_SOCKET;
  }
  return static_cast<Socket>(s);
}

}  // namespace qorva::sockets
