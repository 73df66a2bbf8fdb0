/*
 * Wraps the POSIX socket calls for waiting, moving bytes, reading addresses and connecting over
 * loopback. Waits go through poll and report a signal as interrupted, while receive and send_bytes
 * retry after one. A waker is a UDP socket connected to itself: wake sends it a datagram, wait_any
 * then sees it as readable, and drain_waker must empty it before the next wait. Sockets created
 * here belong to the caller, who ends them with close_socket.
 */
#include "platform/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qorva::sockets {
namespace {

int fd_of(Socket s) {
  return static_cast<int>(s);
}

// A negative timeout waits without limit and 0 only looks. After interrupted, the caller has to
// work out the remaining time itself, as poll does not report it.
Wait wait_for(Socket s, short events, int timeout_ms) {
  pollfd p{fd_of(s), events, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? Wait::interrupted : Wait::failed;
  if (r == 0) return Wait::timed_out;
  // A reading end learns of errors and hang-ups from recv itself.
  if (events == POLLIN || ((p.revents & POLLOUT) && !(p.revents & POLLERR))) return Wait::ready;
  // Only a wait for writing gets here. A refused non-blocking connect, for instance, reports
  // POLLOUT together with POLLERR and so counts as failed.
  return Wait::failed;
}

// For a family other than IPv4 or IPv6, ip and port keep their old values. Ports arrive in network
// order: the bytes 1F 90 become 8080.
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

}  // namespace

Wait wait_readable(Socket s, int timeout_ms) {
  return wait_for(s, POLLIN, timeout_ms);
}
Wait wait_writable(Socket s, int timeout_ms) {
  return wait_for(s, POLLOUT, timeout_ms);
}

Wait wait_any(std::vector<PollEntry>& entries, int timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i] = {fd_of(entries[i].socket), static_cast<short>(entries[i].write ? POLLOUT : POLLIN), 0};
  }
  const int r = ::poll(fds.data(), fds.size(), timeout_ms);
  // Set for each entry even on a timeout or failure, so no flag survives from an earlier call.
  // Errors and hang-ups, which poll reports unasked, also count as ready; the caller meets them at
  // its next read or write.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].ready = r > 0 && fds[i].revents != 0;
  if (r < 0) return errno == EINTR ? Wait::interrupted : Wait::failed;
  return r == 0 ? Wait::timed_out : Wait::ready;
}

Socket make_waker() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NO_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: bind with port 0 lets the kernel choose a port, getsockname reads it back
  // into addr, and connect makes that address the peer. Afterwards send needs no address, and
  // datagrams from other senders are not delivered.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  return static_cast<Socket>(fd);
}

// A byte lost to a full buffer does no harm, because the datagrams already waiting keep the socket
// readable.
void wake(Socket waker) {
  const char byte = 1;
  ::send(fd_of(waker), &byte, 1, MSG_DONTWAIT);
}

// Several wakes before a drain merge into one. MSG_DONTWAIT ends the loop once the queue is empty.
void drain_waker(Socket waker) {
  char buffer[64];
  while (::recv(fd_of(waker), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// On a stream, 0 means the peer has finished sending. A negative result leaves the reason in
// errno.
long long receive(Socket s, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd_of(s), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that could end
// the process. Fewer bytes than size may be taken, and the caller must send the rest.
long long send_bytes(Socket s, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(fd_of(s), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void shutdown_both(Socket s) {
  ::shutdown(fd_of(s), SHUT_RDWR);
}
void shutdown_sending(Socket s) {
  ::shutdown(fd_of(s), SHUT_WR);
}
void close_socket(Socket s) {
  ::close(fd_of(s));
}
void listen_fully(Socket s) {
  ::listen(fd_of(s), SOMAXCONN);
}

bool peer_address(Socket s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         address_of(addr, ip, port);
}

bool local_address(Socket s, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         address_of(addr, ip, port);
}

// The port must fit in 16 bits, as the cast drops anything above. The connect blocks until it
// succeeds or fails.
Socket connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NO_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  return static_cast<Socket>(fd);
}

}  // namespace qorva::sockets
