/*
 * Performs an HTTP GET with a size cap, a deadline for the whole chain of redirects, and the body
 * going to memory or to a file. Both public fetches hand a sink to one loop, which parses the URL,
 * lets detail::exchange make a single request, and then returns a reply, reports an error or
 * follows the redirect. Body stands between exchange and the sink and counts the bytes. Faults and
 * HTTP statuses travel as std::error_code in two separate categories, so callers can tell them
 * apart.
 */
#include "platform/http_fetch.h"

#include <cctype>
#include <optional>
#include <utility>

#include "platform/file_ops.h"
#include "platform/http_exchange.h"

namespace qorva::http {
namespace {

class FetchCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "fetch"; }
  std::string message(int value) const override {
    // There is no default case, so a value outside the enum falls through to the general text
    // below.
    switch (static_cast<FetchFault>(value)) {
      case FetchFault::bad_url:
        return "not an http or https address we can fetch";
      case FetchFault::cannot_connect:
        return "cannot connect";
      case FetchFault::timed_out:
        return "timed out";
      case FetchFault::too_large:
        return "larger than allowed";
      case FetchFault::redirect_refused:
        return "redirect refused";
      case FetchFault::too_many_redirects:
        return "too many redirects";
      case FetchFault::tls_refused:
        return "the server's certificate could not be verified";
      case FetchFault::ca_file_unusable:
        return "the CA file cannot be used";
      case FetchFault::bad_response:
        return "bad answer";
    }
    return "fetch failed";
  }
};

// The code's value is the HTTP status itself, so a 404 is carried as 404 and needs no table.
class StatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http status"; }
  std::string message(int value) const override { return "HTTP status " + std::to_string(value); }
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// The fetch itself, the body going to `out`.
Result<FetchReply> fetch(const FetchRequest& request,
                         const std::function<Result<>(std::string_view)>& out) {
  // Fixed once before the loop, so redirects share the request's timeout instead of each starting
  // it anew.
  const auto deadline = detail::Clock::now() + request.timeout;
  Result<detail::Url> first = detail::parse_url(request.url);
  if (!first.ok()) return Error(first.error().code(), "GET " + first.error().message());
  // A copy, since `first` must stay as it was: every later redirect is judged against its host and
  // scheme.
  detail::Url url = *first;
  for (int redirects = 0;; ++redirects) {
    // A new Body for each request, so the count starts again at zero after a redirect.
    detail::Body body(request.max_bytes, out);
    Result<detail::Answer> answer = detail::exchange(url, request, deadline, body);
    if (!answer.ok()) return std::move(answer).error();
    const std::string where = url.text();
    if (answer->status == 200 || answer->status == 304) {
      FetchReply reply;
      reply.unchanged = answer->status == 304;
      // A 304 may carry no validators. The request's own are then returned, so the caller can
      // store the reply's values and send them next time.
      const bool repeated =
          reply.unchanged && answer->etag.empty() && answer->last_modified.empty();
      reply.etag = repeated ? request.etag : answer->etag;
      reply.last_modified = repeated ? request.last_modified : answer->last_modified;
      reply.final_url = where;
      reply.size = body.size();
      return reply;
    }
    // Anything but 200, 304 and the five redirect statuses ends here as an error, other 2xx
    // answers such as 204 included.
    if (!is_redirect(answer->status)) {
      return Error(std::error_code(answer->status, http_status_category()),
                   "GET " + where + ": the server answered " + std::to_string(answer->status));
    }
    // Checked before following: with max_redirects 3, the loop makes up to four requests and
    // refuses the fourth redirect. With 0 the first is refused.
    if (redirects >= request.max_redirects) {
      return detail::fault(FetchFault::too_many_redirects,
                           "GET " + request.url + ": more than " +
                               std::to_string(request.max_redirects) + " redirects");
    }
    Result<detail::Url> next = detail::resolve_location(url, answer->location);
    // A Location that cannot be parsed is reported as a refused redirect too, not as bad_url,
    // because the caller's own URL was fine.
    if (!next.ok() || !detail::redirect_allowed(*first, url, *next)) {
      return detail::fault(FetchFault::redirect_refused,
                           "GET " + where + ": redirect to '" + answer->location + "' refused");
    }
    url = std::move(*next);
  }
}

}  // namespace

const std::error_category& fetch_category() {
  // Error categories compare by address, so there must be one instance; http_status_of and
  // is_fault rely on that.
  static const FetchCategory category;
  return category;
}

std::error_code make_error_code(FetchFault fault) {
  return std::error_code(static_cast<int>(fault), fetch_category());
}

const std::error_category& http_status_category() {
  static const StatusCategory category;
  return category;
}

// Gives 0 for an error that is no HTTP status, such as a timeout, so a fault's number is never
// taken for a status.
int http_status_of(const Error& error) {
  return error.code().category() == http_status_category() ? error.code().value() : 0;
}

bool is_fault(const Error& error, FetchFault fault) {
  return error.code() == make_error_code(fault);
}

Result<FetchReply> fetch_to_memory(const FetchRequest& request) {
  std::string body;
  Result<FetchReply> reply = fetch(request, [&](std::string_view bytes) -> Result<> {
    body.append(bytes);
    return {};
  });
  // A body cut off by an error is dropped with the local string; after a 304 the moved string is
  // empty.
  if (reply.ok()) reply->body = std::move(body);
  return reply;
}

Result<FetchReply> fetch_to_file(const FetchRequest& request, const std::string& path) {
  // Made at the first byte of a 200 body, so a redirect's or an error's body never is written
  // and a 304 leaves no temporary at all.
  std::optional<FileReplacement> file;
  Result<FetchReply> reply = fetch(request, [&](std::string_view bytes) -> Result<> {
    if (!file) {
      Result<FileReplacement> begun = FileReplacement::begin(path);
      if (!begun.ok()) return std::move(begun).error();
      file.emplace(std::move(*begun));
    }
    return file->write(bytes);
  });
  // Leaving without a commit destroys `file`, which removes the temporary, so a failure midway
  // leaves the old file in place.
  if (!reply.ok() || reply->unchanged) return reply;
  // A 200 without a single byte never ran the sink, yet the file must still be replaced by an
  // empty one.
  if (!file) {  // an empty body
    Result<FileReplacement> begun = FileReplacement::begin(path);
    if (!begun.ok()) return std::move(begun).error();
    file.emplace(std::move(*begun));
  }
  if (Result<> committed = file->commit(); !committed.ok()) return std::move(committed).error();
  return reply;
}

namespace detail {

std::string Url::text() const {
  const bool usual_port = port == (secure ? 443 : 80);
  return std::string(secure ? "https://" : "http://") + host +
         (usual_port ? "" : ":" + std::to_string(port)) + target;
}

Error fault(FetchFault kind, const std::string& text) {
  return Error(make_error_code(kind), text);
}

Result<std::chrono::milliseconds> time_left(Clock::time_point deadline, const std::string& url) {
  // The cast cuts off fractions, so less than one whole millisecond left already counts as timed
  // out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return fault(FetchFault::timed_out, "GET " + url + ": timed out");
  return left;
}

Result<Url> parse_url(std::string_view text) {
  const auto bad = [&](const char* why) {
    return fault(FetchFault::bad_url, "'" + std::string(text) + "': " + why);
  };
  // Checked over the whole text first, so no line break or blank can reach the host or target that
  // text() later yields. Other characters must come percent-encoded.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return bad("holds a space, a control character or a non-ASCII byte");
    }
  }
  Url url;
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return bad("no scheme");
  const std::string scheme = lower(text.substr(0, colon));
  if (scheme == "https") {
    url.secure = true;
  } else if (scheme != "http") {
    return bad("neither http nor https");
  }
  std::string_view rest = text.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // Looked for in the authority alone; an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return bad("a user part is not taken");
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("an unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    // Checks just the characters between the brackets, not whether they form a valid address.
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return bad("not an IPv6 address");
      }
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 address");
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon, so "a:1:2" gives the port "1:2", which the digit check below
    // refuses.
    const size_t port_colon = authority.find(':');
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    for (const char c : host) {
      if (!host_char(c)) return bad("not a host name");
    }
  }
  if (host.empty() || host == "[]") return bad("no host");
  url.host = lower(host);
  url.port = url.secure ? 443 : 80;
  if (!port.empty() || authority.find(':') != std::string_view::npos) {
    // At most five digits keeps the sum at 99999 or less, so `value` cannot overflow before the
    // range check.
    if (port.empty() || port.size() > 5) return bad("not a port");
    int value = 0;
    for (const char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad("not a port");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return bad("not a port");
    url.port = value;
  }
  target = target.substr(0, target.find('#'));
  // The target must begin with a slash: "?q=1#top" becomes "/?q=1", and an empty one becomes "/".
  if (target.empty() || target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

Result<Url> resolve_location(const Url& base, std::string_view location) {
  if (location.empty()) return fault(FetchFault::redirect_refused, "a redirect without a target");
  const size_t scheme_end = location.find("://");
  const size_t first_special = location.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && scheme_end < first_special) {
    return parse_url(location);
  }
  // Cutting the target's length off the end of text() leaves the scheme, the host and any unusual
  // port.
  const std::string origin = base.text().substr(0, base.text().size() - base.target.size());
  if (location.substr(0, 2) == "//") {
    return parse_url(std::string(base.secure ? "https:" : "http:") + std::string(location));
  }
  if (location.front() == '/') return parse_url(origin + std::string(location));
  const std::string path = base.target.substr(0, base.target.find('?'));
  if (location.front() == '?') return parse_url(origin + path + std::string(location));
  // Replaces what follows the last slash of the path, the query being cut first: "c" against
  // "/a/b?x=1/2" gives "/a/c". parse_url makes every target start with a slash, so rfind finds
  // one.
  return parse_url(origin + path.substr(0, path.rfind('/') + 1) + std::string(location));
}

bool redirect_allowed(const Url& first, const Url& from, const Url& to) {
  if (to.host != first.host) return false;
  // Both earlier URLs count: a fetch begun on http and redirected to https may not go back to
  // http.
  return to.secure || (!first.secure && !from.secure);
}

// Only compares the announced length and counts nothing; take() still bounds the bytes that really
// arrive.
Result<> Body::declared(std::uint64_t length, const std::string& url) const {
  if (length <= max_bytes_) return {};
  return fault(FetchFault::too_large, "GET " + url + ": " + std::to_string(length) +
                                          " bytes announced, more than the " +
                                          std::to_string(max_bytes_) + " allowed");
}

Result<> Body::take(std::string_view bytes, const std::string& url) {
  // size_ never exceeds max_bytes_, so the subtraction cannot wrap, whereas adding first could
  // overflow. A body of exactly the cap passes; a piece that would cross it is refused whole,
  // before the sink sees it.
  if (bytes.size() > max_bytes_ - size_) {
    return fault(FetchFault::too_large, "GET " + url + ": the body grew past the " +
                                            std::to_string(max_bytes_) + " bytes allowed");
  }
  size_ += bytes.size();
  return out_(bytes);
}

}  // namespace detail
}  // namespace qorva::http
