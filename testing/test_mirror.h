#pragma once
// A content mirror for tests: a web server on 127.0.0.1 at a port the system picks, serving
// what the test puts at each path, and answering the ways a bad mirror does (an error status, a
// redirect, a slow or endless body, a lying length). HTTPS with a certificate authority made
// for the one mirror, whose certificate a test hands the client as its CA file.
//
//   TestMirror mirror;                            // HTTP
//   mirror.serve("/latest", bytes, "\"v7\"");      // 200 with an ETag; 304 when it is sent back
//   fetch(mirror.url("/latest"));
//   TestMirror tls(TestMirror::Https{folder});     // HTTPS; tls.ca_file() to trust it
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qorva::testing {

class TestMirror {
 public:
  // HTTPS: a CA and a server certificate for `names` (IP addresses and host names) made into
  // `folder`, where ca_file() then stands.
  struct Https {
    std::string folder;
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
  };
  // Whether this build can serve HTTPS (the Windows build's server has no TLS).
  static bool can_serve_https();

  // Listens on 127.0.0.1; throws std::runtime_error when it cannot.
  TestMirror();
  explicit TestMirror(const Https& https);
  // Stops serving, a slow or endless answer in flight included, and joins its threads.
  ~TestMirror();
  TestMirror(const TestMirror&) = delete;
  TestMirror& operator=(const TestMirror&) = delete;

  int port() const;
  // The address of a path here, by default through 127.0.0.1; "localhost" names the same
  // server by another host name.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // The PEM file of the CA that signed the HTTPS certificate; empty for HTTP.
  const std::string& ca_file() const;

  // What a path answers; each call replaces what the path had, and an unknown path is a 404.
  // The bytes with 200, the ETag and Last-Modified given (empty: none); 304 when the request
  // sends that ETag in If-None-Match or that date in If-Modified-Since.
  void serve(const std::string& path, const std::string& bytes, const std::string& etag = "",
             const std::string& last_modified = "");
  // The status with a short text body.
  void answer(const std::string& path, int status);
  // A redirect (301, 302, 303, 307 or 308) to `location`, as given.
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // `total` bytes announced and sent `piece` bytes at a time with `pause` between pieces.
  void trickle(const std::string& path, std::uint64_t total, std::size_t piece,
               std::chrono::milliseconds pause);
  // Content-Length `length` announced, a few bytes sent, then nothing more until the client
  // goes (or the mirror stops).
  void announce(const std::string& path, std::uint64_t length);
  // A chunked body that never ends.
  void endless(const std::string& path);

  // What was asked, in order.
  struct Request {
    std::string path;
    std::string host;  // the Host header
    std::string if_none_match;
    std::string if_modified_since;
  };
  std::vector<Request> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  void _start(const Https* https);
};

}  // namespace qorva::testing
