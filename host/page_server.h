#pragma once
// The loopback HTTP server of the window host: the page's folder, the bridge commands and the
// events channel, answering only its own page (per-run token, Host and Origin checks).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/connection_limits.h"
#include "host/event_hub.h"
#include "host/window_host.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qorva {

class GuardedServer;

// 32 bytes from the system's random source, as 64 lower-case hex digits.
std::string make_page_token();

// The file under `root_real` (an already resolved folder) that a request path names, or empty
// when the path leaves the folder (dot segments, symbolic links out of it) or names no file.
// The path is the decoded request path; "/" and folder paths mean their index.html.
std::string resolve_page_file(const std::string& root_real, const std::string& request_path);

// A command's body as the server takes it: a JSON array, nested at most 64 levels deep.
// Absent for anything else (the page gets 400).
std::optional<nlohmann::json> parse_command_body(const std::string& body);

class PageServer {
 public:
  explicit PageServer(std::string page_folder, size_t queue_capacity = 1024,
                      ConnectionLimits limits = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void add_command(const std::string& name, BridgeCommand command);

  // Binds a random port on 127.0.0.1 and serves on a thread of its own. Throws on failure.
  void start();
  // Ends the events channel and the server; waits for its threads.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:<port>/index.html#token=<token>
  std::string page_address() const;
  EventHub& events() { return events_; }

 private:
  bool _allowed_host(const httplib::Request& req) const;
  bool _allowed_origin(const httplib::Request& req) const;
  bool _token_matches(const std::string& given) const;
  // Decides from the head of a request, before any of its body is read; true when refused.
  bool _refused(const httplib::Request& req, httplib::Response& res) const;
  void _serve_file(const httplib::Request& req, httplib::Response& res);
  void _serve_command(const httplib::Request& req, httplib::Response& res);
  void _serve_events(const httplib::Request& req, httplib::Response& res);
  void _set_common_headers(httplib::Response& res) const;

  std::string folder_;
  std::string folder_real_;
  std::string token_;
  EventHub events_;
  const ConnectionLimits limits_;
  std::unique_ptr<GuardedServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex commands_mutex_;
  std::map<std::string, BridgeCommand> commands_;
};

}  // namespace qorva
