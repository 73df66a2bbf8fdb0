#include "host/page_server.h"

#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/log.h"
#include "host/guarded_server.h"
#include "platform/file_ops.h"
#include "platform/json_file.h"
#include "platform/random_bytes.h"
#include "platform/real_path.h"

namespace qorva {
namespace {

constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
constexpr size_t MAX_BODY_BYTES = 1 << 20;
constexpr auto EVENTS_KEEPALIVE = std::chrono::seconds(15);

const char* content_type_of(const std::string& path) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : TYPES) {
    size_t n = std::strlen(ext);
    if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
  }
  return "application/octet-stream";
}

void json_reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void refuse(httplib::Response& res, int status, const char* why) {
  json_reply(res, status, nlohmann::ordered_json{{"error", why}});
}

bool valid_command_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string make_page_token() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

std::string resolve_page_file(const std::string& root_real, const std::string& request_path) {
  if (root_real.empty() || request_path.empty() || request_path[0] != '/') return {};
  // Backslashes and colons would name other folders, drives or a file's streams on Windows.
  if (request_path.find_first_of(std::string_view("\0\\:", 3)) != std::string::npos) {
    return {};
  }
  // Dot segments are refused outright rather than normalised.
  size_t start = 1;
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string::npos) end = request_path.size();
    std::string_view seg(request_path.data() + start, end - start);
    if (seg == "." || seg == "..") return {};
    start = end + 1;
  }
  std::string candidate = root_real + request_path;
  if (candidate.back() == '/') candidate += "index.html";
  std::string resolved = real_path(candidate);
  // A link may point anywhere: what counts is where it lands.
  if (!is_below_folder(root_real, resolved)) return {};
  if (path_info(resolved).kind != PathKind::regular) return {};
  return resolved;
}

PageServer::PageServer(std::string page_folder, size_t queue_capacity, ConnectionLimits limits)
    : folder_(std::move(page_folder)),
      token_(make_page_token()),
      events_(queue_capacity),
      limits_(limits) {}

PageServer::~PageServer() {
  stop();
}

void PageServer::add_command(const std::string& name, BridgeCommand command) {
  std::lock_guard lock(commands_mutex_);
  commands_[name] = std::move(command);
}

std::string PageServer::page_address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/index.html#token=" + token_;
}

void PageServer::start() {
  folder_real_ = real_path(folder_);
  if (folder_real_.empty()) throw std::runtime_error("page folder missing: " + folder_);
  server_ = std::make_unique<GuardedServer>(limits_);
  server_->set_payload_max_length(MAX_BODY_BYTES);
  // Small answers must not wait for the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // The page keeps its connections for many requests: a new one may wait behind a flood of
  // peers in the system's queue of connections (under Wine a second and more), a kept one
  // never does.
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(30);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    _set_common_headers(res);
    if (!_refused(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    // Whatever body it declared stays unread: it must not be taken for a next request.
    res.set_header("Connection", "close");
    GuardedServer::close_after_answer();
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/events") {
      _serve_events(req, res);
    } else if (req.path.rfind("/api/", 0) == 0) {
      if (!_token_matches(req.get_param_value("token"))) {
        refuse(res, 403, "token refused");
      } else {
        refuse(res, 404, "not found");
      }
    } else {
      _serve_file(req, res);
    }
  });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    _serve_command(req, res);
  });
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { refuse(res, 500, "internal error"); });
  port_ = server_->bind_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PageServer::stop() {
  events_.close();
  if (server_) {
    server_->stop();
    // Idle and half-sent requests would otherwise hold the shutdown up to their deadline.
    server_->drop_connections();
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void PageServer::_set_common_headers(httplib::Response& res) const {
  res.set_header("Content-Security-Policy", CONTENT_SECURITY_POLICY);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

bool PageServer::_allowed_host(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

bool PageServer::_allowed_origin(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  const std::string port = ":" + std::to_string(port_);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

bool PageServer::_refused(const httplib::Request& req, httplib::Response& res) const {
  // A page of another site, or a name rebound to this address, never gets an answer.
  if (!_allowed_host(req)) {
    refuse(res, 403, "host refused");
    return true;
  }
  if (!_allowed_origin(req)) {
    refuse(res, 403, "origin refused");
    return true;
  }
  const bool declares_body =
      req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  if (req.method == "GET" || req.method == "HEAD") {
    if (!declares_body) return false;
    refuse(res, 400, "a page request has no body");
    return true;
  }
  if (req.method != "POST") {
    refuse(res, 405, "method not allowed");
    return true;
  }
  // Without the token a body costs nothing: it is never read.
  if (!_token_matches(req.get_header_value("X-Qorva-Token"))) {
    refuse(res, 403, "token refused");
    return true;
  }
  // The page's own connection: a flood of peers without the token never pushes it out.
  GuardedServer::trust_connection();
  // Commands are small JSON texts sent whole: nothing to inflate, and the length up front.
  if (req.has_header("Transfer-Encoding") || req.get_header_value_count("Content-Length") != 1) {
    refuse(res, 411, "body needs one length");
    return true;
  }
  for (size_t i = 0; i < req.get_header_value_count("Content-Encoding"); ++i) {
    if (req.get_header_value("Content-Encoding", i) != "identity") {
      refuse(res, 415, "body must not be encoded");
      return true;
    }
  }
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    refuse(res, 400, "bad body length");
    return true;
  }
  const size_t length = std::stoull(text);
  if (length > MAX_BODY_BYTES) {
    refuse(res, 413, "body too large");
    return true;
  }
  GuardedServer::allow_body(length);
  return false;
}

bool PageServer::_token_matches(const std::string& given) const {
  if (given.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token_[i]);
  }
  return diff == 0;
}

void PageServer::_serve_file(const httplib::Request& req, httplib::Response& res) {
  std::string file = resolve_page_file(folder_real_, req.path);
  if (file.empty()) {
    refuse(res, 404, "not found");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  if (!in.good() && !in.eof()) {
    refuse(res, 404, "not found");
    return;
  }
  res.status = 200;
  res.set_content(body.str(), content_type_of(file));
}

void PageServer::_serve_command(const httplib::Request& req, httplib::Response& res) {
  // The token was checked before the body was read.
  std::string name;
  if (req.path.rfind("/api/", 0) == 0) name = req.path.substr(5);
  BridgeCommand command;
  if (valid_command_name(name)) {
    std::lock_guard lock(commands_mutex_);
    if (auto it = commands_.find(name); it != commands_.end()) command = it->second;
  }
  if (!command) {
    refuse(res, 404, "unknown command");
    return;
  }
  const std::optional<nlohmann::json> args = parse_command_body(req.body);
  if (!args) {
    refuse(res, 400, "body must be a JSON array");
    return;
  }
  GuardedServer::CommandScope running;
  try {
    json_reply(res, 200, command(*args));
  } catch (const BadArguments& e) {
    json_reply(res, 400, nlohmann::ordered_json{{"error", e.what()}});
  } catch (const std::exception& e) {
    json_reply(res, 500, nlohmann::ordered_json{{"error", e.what()}});
  } catch (...) {
    refuse(res, 500, "internal error");
  }
}

std::optional<nlohmann::json> parse_command_body(const std::string& body) {
  if (!refuse_deep_json(body).ok()) return std::nullopt;
  nlohmann::json args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_array()) return std::nullopt;
  return args;
}

void PageServer::_serve_events(const httplib::Request& req, httplib::Response& res) {
  if (!_token_matches(req.get_param_value("token"))) {
    refuse(res, 403, "token refused");
    return;
  }
  GuardedServer::trust_connection();
  std::optional<uint64_t> last_id;
  // A reconnect names the last event it saw; so does a page that loaded again (it keeps the
  // id), since the stream of the page it replaced may have taken events it never showed.
  std::string text = req.get_header_value("Last-Event-ID");
  if (text.empty()) text = req.get_param_value("last");
  {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0') last_id = v;
  }
  auto pushed_out = GuardedServer::open_event_stream();
  // A stream this one pushed out stops waiting for events.
  events_.wake();
  auto cursor = std::make_shared<uint64_t>(events_.subscribe(last_id));
  auto first = std::make_shared<bool>(true);
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor, first, pushed_out](size_t, httplib::DataSink& sink) {
        if (*first) {
          *first = false;
          static const std::string HELLO = "retry: 1000\n\n";
          return sink.write(HELLO.data(), HELLO.size());
        }
        bool closed = false;
        auto batch = events_.wait_from(*cursor, EVENTS_KEEPALIVE, &closed, pushed_out.get());
        if (closed) {
          sink.done();
          return true;
        }
        if (*pushed_out) return false;
        if (batch.empty()) {
          static const std::string KEEP_ALIVE = ": keep-alive\n\n";
          return sink.write(KEEP_ALIVE.data(), KEEP_ALIVE.size());
        }
        // The calls that came together go as one event, a data line each (the call's JSON),
        // numbered by the last of them: a browser parses and dispatches an event at a cost of
        // its own, and a scan makes thousands of calls a second.
        std::string out = "id: " + std::to_string(batch.back().id) + "\n";
        for (const auto& e : batch) {
          out += "data: ";
          out += e.call;
          out += "\n";
        }
        out += "\n";
        return sink.write(out.data(), out.size());
      },
      [this](bool) { events_.unsubscribe(); });
}

}  // namespace qorva
