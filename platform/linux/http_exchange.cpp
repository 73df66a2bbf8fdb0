// One GET through libcurl (its OpenSSL build, whose context takes the extra CA file).
#include "platform/http_exchange.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace qorva::http::detail {
namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share with the request.
struct Transfer {
  // These three are references, so the strings and the body in exchange() must outlive the
  // transfer; the callbacks reach them through the user pointer.
  const std::string& url;
  const std::string& ca_file;
  Body& body;
  Answer answer;
  std::optional<std::uint64_t> length;
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool ca_file_failed = false;
};

// The result is a view into the caller's buffer, so it is valid only as long as libcurl's header
// data is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The colon must come right after the name, so "ETag: x" matches "etag" while "ETagged: x" does
// not. Case is ignored, as HTTP header names require.
bool named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the byte count makes libcurl abort the transfer; where a reason was
// stored in failure, exchange() reports that one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const std::string_view value = line.find(':') == std::string_view::npos
                                     ? std::string_view()
                                     : trimmed(line.substr(line.find(':') + 1));
  if (line.substr(0, 5) == "HTTP/") {
    // Each answer's head begins anew (an interim 1xx comes before the real one).
    t->answer = Answer{};
    // A length left over from an interim answer must not be held against the body of the real one.
    t->length.reset();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (const char c : line.substr(space + 1, 3)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        // For "HTTP/1.1 200 OK" the space is at 8, and the three digits after it build up 2, 20,
        // 200.
        status = status * 10 + (c - '0');
      }
      t->answer.status = status;
    }
  } else if (named(line, "etag")) {
    t->answer.etag = value;
  } else if (named(line, "last-modified")) {
    t->answer.last_modified = value;
  } else if (named(line, "location")) {
    t->answer.location = value;
  } else if (named(line, "content-length")) {
    std::uint64_t length = 0;
    for (const char c : value) {
      // The bound keeps length * 10 + 9 within 64 bits: the largest length let through is
      // 1844674407370955160, which gives at most 18446744073709551609.
      if (!std::isdigit(static_cast<unsigned char>(c)) || length > (UINT64_MAX - 9) / 10) {
        t->failure = fault(FetchFault::bad_response, "GET " + t->url + ": a bad Content-Length");
        return 0;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    t->length = length;
  } else if (trimmed(line).empty() && t->answer.status == 200 && t->length) {
    // The end of the head: a body announced over the cap is refused before any of it is read.
    if (Result<> fits = t->body.declared(*t->length, t->url); !fits.ok()) {
      t->failure = std::move(fits).error();
      return 0;
    }
  }
  return size * count;
}

// Runs for each piece of the body as it arrives. For a status other than 200 the bytes are
// reported as consumed but dropped, so the transfer still ends normally and the caller gets the
// status and headers.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->answer.status != 200) return size * count;  // a redirect's or an error's page
  if (Result<> taken = t->body.take(std::string_view(data, size * count), t->url); !taken.ok()) {
    t->failure = std::move(taken).error();
    return 0;
  }
  return size * count;
}

// The CA file joins the trust store that the system's certificates are in.
CURLcode on_tls_context(CURL*, void* context, void* user) {
  // The store belongs to the SSL context, so it is not freed here. The flag lets exchange() name
  // the file in its message instead of passing on libcurl's general text.
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  X509_STORE_set_default_paths(store);
  if (X509_STORE_load_file(store, t->ca_file.c_str()) != 1) {
    t->ca_file_failed = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Sorts libcurl's codes into the faults callers know. The write error that follows an aborting
// callback falls to the default, which is how a status line with non-digits in its code becomes
// bad_response.
FetchFault fault_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFault::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FetchFault::cannot_connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FetchFault::tls_refused;
    case CURLE_SSL_CACERT_BADFILE:
      return FetchFault::ca_file_unusable;
    case CURLE_FILESIZE_EXCEEDED:
      return FetchFault::too_large;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FetchFault::bad_url;
    default:
      return FetchFault::bad_response;
  }
}

}  // namespace

// Makes a single request and follows no redirect. Body bytes go to body through on_body while the
// transfer runs, so body may already hold part of an answer when a fault is returned.
Result<Answer> exchange(const Url& url, const FetchRequest& request, Clock::time_point deadline,
                        Body& body) {
  const std::string text = url.text();
  Result<std::chrono::milliseconds> left = time_left(deadline, text);
  if (!left.ok()) return left.error();
  static std::once_flag once;
  // The flag is shared by all calls, so threads arriving together wait until libcurl's global
  // setup is done, and it happens once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fault(FetchFault::bad_response, "GET " + text + ": libcurl cannot start");
  CURL* c = curl.get();

  Transfer transfer{text, request.ca_file, body, {}, {}, {}, false};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      // curl_slist_append returns the head of the same list, so the old pointer is released first;
      // a plain reset would free the list just extended. On failure the old list stays as it was
      // and the header is left out.
      headers.reset(grown);
    }
  };
  // A validator holding a line break would smuggle in a header of its own.
  const auto plain = [](const std::string& v) { return v.find_first_of("\r\n") == v.npos; };
  if (!request.etag.empty() && plain(request.etag)) add_header("If-None-Match: " + request.etag);
  if (!request.last_modified.empty() && plain(request.last_modified)) {
    add_header("If-Modified-Since: " + request.last_modified);
  }
  char error_text[CURL_ERROR_SIZE] = {};
  const long connect_ms = static_cast<long>(std::min(request.connect_timeout, *left).count());
  curl_easy_setopt(c, CURLOPT_URL, text.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary answer with its location filled in, and the caller
  // decides what to do with it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
  // Connecting may not outlast the whole request: with 10000 ms allowed but 2500 ms left, 2500 is
  // used. At least 1 is passed because libcurl takes 0 as its own default connect timeout.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qorva-update");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (!request.ca_file.empty()) {
    // This option depends on the TLS library behind libcurl, so its result is checked, and a
    // refusal ends the request before anything is sent.
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_tls_context) != CURLE_OK) {
      return fault(FetchFault::ca_file_unusable,
                   "GET " + text + ": this libcurl cannot take a CA file besides the system's");
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
  }

  const CURLcode code = curl_easy_perform(c);
  // Looked at before code, since a callback that stops the transfer shows up there only as a
  // general write error.
  if (transfer.failure) return std::move(*transfer.failure);
  if (transfer.ca_file_failed) {
    return fault(FetchFault::ca_file_unusable,
                 "GET " + text + ": cannot read certificates from '" + request.ca_file + "'");
  }
  if (code != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl wrote no detail and the code's
    // standard text is used.
    const std::string cause = error_text[0] ? error_text : curl_easy_strerror(code);
    return fault(fault_of(code), "GET " + text + ": " + cause);
  }
  if (transfer.answer.status == 0) {
    return fault(FetchFault::bad_response, "GET " + text + ": no HTTP answer");
  }
  // Any status counts as success here, so 304 or 404 reaches the caller as an answer and not as a
  // fault.
  return std::move(transfer.answer);
}

}  // namespace qorva::http::detail
