#pragma once
// One GET of one URL over HTTP or HTTPS, for content fetched from a mirror: libcurl on Linux,
// WinHTTP on Windows. Bounded in time and size, conditional on what the caller fetched before,
// redirected only within the host it was asked, and never trusting a server it cannot verify.
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/result.h"

namespace qorva::http {

struct FetchRequest {
  std::string url;  // http:// or https://
  // What an earlier answer gave, sent back as If-None-Match and If-Modified-Since; empty sends
  // nothing. A server that finds them current answers 304, which costs one small request.
  std::string etag;
  std::string last_modified;
  // The whole fetch, redirects and body included, and the connection alone.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The largest body taken: a larger Content-Length is refused before any of it is read, and a
  // body that grows past it is cut and refused.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  // A PEM file of certificates trusted besides the system's store (a private mirror, tests).
  // Verification of the server's chain and name is never switched off.
  std::string ca_file;
  // Redirects followed, each only to the host first asked (any port) and never from https to
  // http.
  int max_redirects = 5;
};

struct FetchReply {
  // 304: the copy the caller holds is current; nothing was written.
  bool unchanged = false;
  // The validators to send next time (the server's; on a 304 those it repeated, else the
  // request's own).
  std::string etag;
  std::string last_modified;
  std::string final_url;   // after the redirects followed
  std::uint64_t size = 0;  // bytes of the body taken
  std::string body;        // fetch_to_memory's body
};

// What went wrong, beside the system's own codes (a file that could not be written).
enum class FetchFault {
  bad_url = 1,         // not http(s)://host[:port][/path], or a host we cannot speak to
  cannot_connect,      // no connection (refused, unreachable, name unknown)
  timed_out,           // the connection or the whole fetch took longer than allowed
  too_large,           // the body is larger than max_bytes
  redirect_refused,    // a redirect to another host, or from https to http, or without a target
  too_many_redirects,  //
  tls_refused,         // the server's certificate or its name could not be verified
  ca_file_unusable,    // the CA file could not be read or holds no certificate
  bad_response,        // the answer broke off or could not be read as HTTP
};
const std::error_category& fetch_category();
std::error_code make_error_code(FetchFault fault);

// An answer other than 200 and 304 is an Error whose code is the status in this category.
const std::error_category& http_status_category();
// The status a failed fetch was answered with; 0 when it failed otherwise.
int http_status_of(const Error& error);
bool is_fault(const Error& error, FetchFault fault);

// The body into memory.
Result<FetchReply> fetch_to_memory(const FetchRequest& request);
// The body into the file at `path`: written under a temporary name beside it and renamed over
// it once whole (a file already there is replaced then). Any failure, or a 304, leaves `path`
// as it was and no temporary behind.
Result<FetchReply> fetch_to_file(const FetchRequest& request, const std::string& path);

}  // namespace qorva::http

template <>
struct std::is_error_code_enum<qorva::http::FetchFault> : std::true_type {};
