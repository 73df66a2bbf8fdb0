#pragma once
// The HTTP server under the page server. Every connection gets a thread of its own at once, so a
// long command or an events stream never holds up another request; limits keep peers without
// the token from holding those threads: a deadline and a byte budget for each request, and a
// cap per kind of connection under which a new connection pushes out the oldest of its kind.
#include <httplib.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/window/connection_limits.h"

namespace qorva {

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Binds a random port on the address with a backlog that takes a burst of connections.
  // Returns the port, or -1.
  int bind_any_port(const std::string& host);

  // For handlers, on the thread of the connection they answer:
  // The body of the request may be read, `bytes` of it.
  static void allow_body(size_t bytes);
  // The connection ends after this answer; what the peer still sends is never parsed.
  static void close_after_answer();
  // While it lives, the connection runs a command and has no deadline (a chooser waits for the
  // user). Its answer gets a deadline of its own, and counts as the command's until it is out.
  class CommandScope {
   public:
    CommandScope();
    ~CommandScope();
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;
  };
  // The connection carries an events stream until its answer ends. The flag turns true when a
  // newer stream pushes this one out (its socket is shut down then, too).
  static std::shared_ptr<const std::atomic<bool>> open_event_stream();

  // Shuts every connection down but those running a command, and admits no more (the server
  // is stopping).
  void drop_connections();

 private:
  enum class Phase { open, command, events };
  struct Connection;
  class Stream;
  class ConnectionThreads;

  bool process_and_close_socket(socket_t sock) override;
  bool _admit(Connection& c);
  void _leave(Connection& c);
  void _enter(Connection& c, Phase phase);
  // Pushes out the oldest connections of the phase beyond `cap`, never `keep`.
  void _trim_locked(Phase phase, size_t cap, const Connection* keep);
  void _drop_locked(Connection& c);
  void _linger(Connection& c, Stream& strm);

  // The connection a handler runs for, and a connection the task queue found no thread for.
  static thread_local Connection* current_;
  static thread_local bool no_thread_;

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::list<Connection*> connections_;
  bool dropping_ = false;
};

}  // namespace qorva
