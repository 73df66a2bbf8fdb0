#pragma once
// Inside the fetch: the URL as we read it, the body's bound, and the one request each system
// makes (linux/ and windows/). The redirects, the statuses and the file are the neutral part's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_fetch.h"
#include "platform/result.h"

namespace qorva::http::detail {

using Clock = std::chrono::steady_clock;

struct Url {
  bool secure = false;  // https
  std::string host;     // lower case; an IPv6 address with its brackets
  int port = 0;
  std::string target = "/";  // path and query, without the fragment
  // scheme://host[:port]target, as we send it.
  std::string text() const;
};

// Only http:// and https:// with a host of letters, digits, '-', '.' (or a bracketed IPv6
// address), an optional port and no user part; FetchFault::bad_url otherwise.
Result<Url> parse_url(std::string_view text);
// Where a Location header points, read against the URL that answered it.
Result<Url> resolve_location(const Url& base, std::string_view location);
// A redirect stays on the host first asked (any port) and never leaves https for http.
bool redirect_allowed(const Url& first, const Url& from, const Url& to);

// The body of a 200 answer: counted against the cap and handed on.
class Body {
 public:
  Body(std::uint64_t max_bytes, std::function<Result<>(std::string_view)> out)
      : max_bytes_(max_bytes), out_(std::move(out)) {}
  // The Content-Length the server announced; too_large when it is over the cap.
  Result<> declared(std::uint64_t length, const std::string& url) const;
  // A piece of it; too_large once the body has grown over the cap.
  Result<> take(std::string_view bytes, const std::string& url);
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t max_bytes_;
  std::function<Result<>(std::string_view)> out_;
  std::uint64_t size_ = 0;
};

// What one answer said (beside the body).
struct Answer {
  int status = 0;
  std::string etag;
  std::string last_modified;
  std::string location;
};

// An Error of the fetch's own kind.
Error fault(FetchFault kind, const std::string& text);
// The time left before `deadline`, or timed_out when none is.
Result<std::chrono::milliseconds> time_left(Clock::time_point deadline, const std::string& url);

// One GET of `url`, redirects not followed, sending the request's validators, within the
// request's connect timeout and `deadline`, trusting the system's store and the request's CA
// file. The body of a 200 answer goes to `body`; any other answer's body is dropped.
Result<Answer> exchange(const Url& url, const FetchRequest& request, Clock::time_point deadline,
                        Body& body);

}  // namespace qorva::http::detail
