#pragma once
// The HTTP server under the page server. One reader thread waits on every connection that owes
// a request and reads what comes at once; a request whose head has come whole gets a thread of
// its own, so a long command or an events stream never holds up another request. Peers without
// the token hold no thread while they dawdle: a deadline and a byte budget bound each request,
// and the connections waiting for one are capped, a new one pushing out the oldest. One that
// showed the token is pushed out only by another that did, so a flood of connections without it
// cannot crowd out the page's requests.
#include <httplib.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_io.h"
#include "host/connection_limits.h"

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
  // The request showed the token: from now on only connections that did may push this one out.
  static void trust_connection();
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
  using Held = std::shared_ptr<Connection>;
  class Stream;
  class Doorway;
  class Workers;

  bool process_and_close_socket(socket_t sock) override;
  // The reader: waits on every connection that owes a request, reads what comes and hands a
  // request whose head is whole to a thread.
  void _read_loop();
  // Back to the reader: a connection waiting for its next request, or lingering after a
  // refusal.
  void _to_reader(Held c);
  // On a worker thread: the requests of one connection while they come whole.
  void _serve(Held c);
  void _enter(Connection& c, Phase phase);
  // Pushes out the oldest event streams beyond their cap, never `keep`.
  void _trim_streams_locked(const Connection* keep);
  void _drop_locked(Connection& c);

  // The connection a handler runs for.
  static thread_local Connection* current_;

  const ConnectionLimits limits_;
  std::atomic<bool> dropping_{false};
  sockets::Socket waker_ = sockets::NO_SOCKET;

  // Connections on their way to the reader.
  std::mutex inbox_mutex_;
  std::vector<Held> inbox_;
  std::atomic<bool> wake_pending_{false};
  std::thread reader_;

  // Connections a worker serves; under mutex_.
  mutable std::mutex mutex_;
  std::list<Connection*> served_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace qorva
