// One GET through WinHTTP. Redirects are the neutral part's, so WinHTTP follows none; a CA file
// of our own is checked against the server's chain after the handshake, before the answer is
// read.
#include <windows.h>
// After windows.h, which they need.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/http_exchange.h"
#include "platform/windows/wide_text.h"

namespace qorva::http::detail {
namespace {

using windows::narrow;
using windows::widen;

// A unique_ptr skips its deleter when it holds null, so a failed open can be put straight into an
// Internet and tested afterwards.
struct InternetDeleter {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

struct StoreDeleter {
  // Flag 0 gives up this reference only; certificate contexts still held elsewhere keep the
  // store's memory alive until they are freed.
  void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct CertDeleter {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};

// Sorts WinHTTP's codes into the few faults a caller can tell apart; a code not listed counts as
// bad_response. Certificate trouble that WinHTTP finds itself comes out as tls_refused, the same
// kind verify_with_ca_file gives.
FetchFault fault_of(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
      return FetchFault::timed_out;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return FetchFault::cannot_connect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return FetchFault::tls_refused;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return FetchFault::bad_url;
    default:
      return FetchFault::bad_response;
  }
}

// The failed call's error; any failure once the deadline has passed is the timeout's doing
// (the receive timeout is what is left of it).
Error failure(const std::string& what, Clock::time_point deadline) {
  // Read before anything else here, since a later system call may overwrite the thread's last
  // error. Callers must likewise come straight from the failed call.
  const DWORD err = ::GetLastError();
  const FetchFault kind = Clock::now() >= deadline ? FetchFault::timed_out : fault_of(err);
  return fault(kind, what + ": WinHTTP error " + std::to_string(err));
}

// The certificates of a PEM file, in a store of their own.
Result<std::unique_ptr<void, StoreDeleter>> read_ca_file(const std::string& path) {
  // Each refusal in this function goes through here, so the caller gets ca_file_unusable with the
  // path, whatever the reason.
  const auto unusable = [&](const std::string& why) {
    return fault(FetchFault::ca_file_unusable, "the CA file '" + path + "' " + why);
  };
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return unusable("has an ill-formed name");
  windows::Handle file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return unusable("cannot be opened");
  std::string text;
  char buffer[16384];
  DWORD got = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
    // The limit is 16 MiB (16,777,216 bytes). It is checked after each append, so the text can
    // pass it by at most one buffer before the file is refused.
    if (text.size() > (std::size_t{16} << 20)) return unusable("is too large");
  }
  std::unique_ptr<void, StoreDeleter> store(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return unusable("cannot be held");
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  int count = 0;
  // Walks the BEGIN/END pairs, and text between the blocks is passed over. The search goes on from
  // `at`, which the body moves past the END line before any `continue`; otherwise a block that
  // fails to decode would be found again for ever. A BEGIN without an END stops the walk, and what
  // was added before it stays.
  for (size_t at = text.find(BEGIN); at != std::string::npos; at = text.find(BEGIN, at)) {
    const size_t end = text.find(END, at);
    if (end == std::string::npos) break;
    const std::string pem = text.substr(at, end + END.size() - at);
    at = end + END.size();
    DWORD size = 0;
    // With no output buffer this call only reports the decoded size; the second one decodes into a
    // buffer of that size. A block that fails either call is skipped and the rest of the file
    // still counts.
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    // Only certificates the store accepted are counted. A certificate listed twice is added and
    // counted twice, which does no harm to a lookup.
    if (::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
  }
  // An empty store could never vouch for a root, so the caller hears of the file here and not
  // later as an untrusted server.
  if (count == 0) return unusable("holds no certificate");
  return store;
}

// The server's chain ends in the system's trust or in a certificate of the CA file, and names
// the host: WinHTTP was told to pass an unknown root alone, so that is checked here.
Result<> verify_with_ca_file(HINTERNET request, const Url& url, HCERTSTORE ca) {
  const std::string where = "GET " + url.text();
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  // The query hands over a certificate context that the caller has to free, hence the owner right
  // after it.
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw) {
    return fault(FetchFault::tls_refused, where + ": the server's certificate cannot be read");
  }
  std::unique_ptr<const CERT_CONTEXT, CertDeleter> cert(raw);
  // The chain is built with the CA file's certificates at hand, as well as the server's own.
  std::unique_ptr<void, StoreDeleter> extra(
      ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra) return fault(FetchFault::tls_refused, where + ": cannot hold the chain");
  ::CertAddStoreToCollection(extra.get(), ca, 0, 0);
  // The certificate's own store carries what the server sent along, such as intermediates, without
  // which the chain might not reach its root.
  if (cert->hCertStore) ::CertAddStoreToCollection(extra.get(), cert->hCertStore, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* chain_raw = nullptr;
  // Null engine and null time mean the default engine and the present moment. The extra store only
  // supplies certificates to build with and makes none of them trusted, so a chain that ends in a
  // root of the CA file still comes out with an untrusted root. The code further down deals with
  // that case.
  if (!::CertGetCertificateChain(nullptr, cert.get(), nullptr, extra.get(), &para, 0, nullptr,
                                 &chain_raw) ||
      !chain_raw) {
    return fault(FetchFault::tls_refused, where + ": the server's chain cannot be built");
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(chain_raw);
  Result<std::wstring> host = widen(url.host);
  if (!host.ok()) return host.error();
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = host->data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The return value only says whether the check could be made; its verdict is in status.dwError.
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return fault(FetchFault::tls_refused, where + ": the server's chain cannot be checked");
  }
  if (status.dwError == 0) return {};
  // The one verdict that can still be turned round. Any other goes straight to the refusal at the
  // end.
  if (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement > 0) {
      // Elements run from the server's certificate at 0 up to the root: with server, intermediate
      // and root, cElement is 3 and the root is at 2.
      const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      // Only an untrusted root may be forgiven, and only when it is one of the file's own and
      // the rest of the chain is sound.
      const DWORD other_errors =
          chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
      // CERT_FIND_EXISTING asks for the same certificate, not merely one with the same name. What
      // it finds is a context of its own, freed at once because only its presence matters.
      const CERT_CONTEXT* in_file =
          ::CertFindCertificateInStore(ca, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
      if (in_file) {
        ::CertFreeCertificateContext(in_file);
        // For example, an untrusted root (0x20) together with an expired certificate (0x01) gives
        // 0x21; with the root's bit masked off 0x01 is left, and the chain is refused although its
        // root is in the file.
        if (other_errors == 0) return {};
      }
    }
  }
  char code[16];
  // Eight hex digits and the terminator fit in the 16 characters: CERT_E_UNTRUSTEDROOT prints as
  // 800b0109.
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status.dwError));
  return fault(FetchFault::tls_refused,
               where + ": the server's certificate is not trusted (0x" + code + ")");
}

// A header's text, or empty.
std::string header(HINTERNET request, DWORD which) {
  // The first query has no buffer and is expected to fail with the size needed, in bytes. Another
  // error, such as a missing header, gives the empty text.
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // On success the size no longer counts the terminator. A value of 3 characters first asks for 8
  // bytes, gets room for 5 characters, then reports 6 bytes and is cut to 3.
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

// The receive timeout for what is left of the whole fetch.
void bound_receive(HINTERNET request, std::chrono::milliseconds left) {
  // At least 1 ms: a negative count turned into a DWORD would become a limit of weeks, for example
  // -5 would be 4294967291 ms.
  DWORD ms = static_cast<DWORD>(std::max<long long>(left.count(), 1));
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
}

}  // namespace

// The order matters: the CA file is read before any network use, the certificate is checked
// between sending and receiving, and the body sees bytes only after a 200. The handles are locals
// opened as session, connection, request, so they close in the reverse order on every return.
Result<Answer> exchange(const Url& url, const FetchRequest& request, Clock::time_point deadline,
                        Body& body) {
  const std::string text = url.text();
  const std::string where = "GET " + text;
  Result<std::chrono::milliseconds> left = time_left(deadline, text);
  if (!left.ok()) return left.error();
  std::unique_ptr<void, StoreDeleter> ca;
  if (!request.ca_file.empty()) {
    Result<std::unique_ptr<void, StoreDeleter>> read = read_ca_file(request.ca_file);
    if (!read.ok()) return std::move(read).error();
    ca = std::move(*read);
  }
  Internet session(::WinHttpOpen(L"qorva-update", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(where, deadline);
  // Connecting may not outlast the whole fetch: with a connect limit of 5000 ms and 3000 ms left,
  // it gets 3000. The same limit goes to name resolution; sending and receiving start with all
  // that is left.
  const int connect_ms = static_cast<int>(std::min(request.connect_timeout, *left).count());
  const int total_ms = static_cast<int>(left->count());
  if (!::WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, total_ms, total_ms)) {
    return failure(where, deadline);
  }
  // The brackets belong to the URL's syntax and not to the address: "[::1]" has 5 characters, and
  // the 3 from position 1 give "::1".
  std::string bare_host = url.host;
  if (!bare_host.empty() && bare_host.front() == '[')
    bare_host = bare_host.substr(1, bare_host.size() - 2);
  const Result<std::wstring> host = widen(bare_host);
  const Result<std::wstring> target = widen(url.target);
  if (!host.ok() || !target.ok()) return fault(FetchFault::bad_url, where + ": not a URL");
  // Nothing goes over the network yet; the connection is made when the request is sent.
  Internet connection(
      ::WinHttpConnect(session.get(), host->c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!connection) return failure(where, deadline);
  Internet req(::WinHttpOpenRequest(connection.get(), L"GET", target->c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    url.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return failure(where, deadline);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // One request a fetch (a redirect is a new exchange): nothing is kept open after it.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  if (ca) {
    // Only an unknown root is let through the handshake; verify_with_ca_file decides on it.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // Without this flag a server under a private root would fail in the handshake and
    // verify_with_ca_file would never be reached. A wrong name or date is not covered by it and
    // still fails there.
    if (!::WinHttpSetOption(req.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return failure(where, deadline);
    }
  }
  // A line break inside a validator would end its header and begin another. Such a validator is
  // left out, and the fetch goes on without that condition.
  const auto plain = [](const std::string& v) { return v.find_first_of("\r\n") == v.npos; };
  std::string lines;
  if (!request.etag.empty() && plain(request.etag))
    lines += "If-None-Match: " + request.etag + "\r\n";
  if (!request.last_modified.empty() && plain(request.last_modified)) {
    lines += "If-Modified-Since: " + request.last_modified + "\r\n";
  }
  const Result<std::wstring> wide_lines = widen(lines);
  if (!wide_lines.ok()) return fault(FetchFault::bad_url, where + ": a validator is not text");
  if (!wide_lines->empty() && !::WinHttpAddRequestHeaders(req.get(), wide_lines->c_str(),
                                                          static_cast<DWORD>(wide_lines->size()),
                                                          WINHTTP_ADDREQ_FLAG_ADD)) {
    return failure(where, deadline);
  }
  if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
    return failure(where, deadline);
  }
  // Plain HTTP has no certificate to read, so a CA file changes nothing there. The check needs the
  // finished handshake, and so comes after the send.
  if (ca && url.secure) {
    if (Result<> trusted = verify_with_ca_file(req.get(), url, ca.get()); !trusted.ok()) {
      return std::move(trusted).error();
    }
  }
  // Connecting and sending have used up time, so the receive limit is set again from what remains.
  if (left = time_left(deadline, text); !left.ok()) return left.error();
  bound_receive(req.get(), *left);
  if (!::WinHttpReceiveResponse(req.get(), nullptr)) return failure(where, deadline);
  Answer answer;
  DWORD status = 0;
  DWORD size = sizeof status;
  // The number flag makes WinHTTP write a DWORD in place of text.
  if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return failure(where, deadline);
  }
  answer.status = static_cast<int>(status);
  answer.etag = header(req.get(), WINHTTP_QUERY_ETAG);
  answer.last_modified = header(req.get(), WINHTTP_QUERY_LAST_MODIFIED);
  answer.location = header(req.get(), WINHTTP_QUERY_LOCATION);
  // Anything but 200, a redirect or a 304 included, goes back with its headers alone, and `body`
  // is left untouched.
  if (answer.status != 200) return answer;
  const std::string length_text = header(req.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length_text.empty()) {
    std::uint64_t length = 0;
    for (const char c : length_text) {
      // The bound leaves room for one more digit: 1844674407370955160 * 10 + 9 still fits in 64
      // bits. An ordinary "42" goes from 0 to 4 to 42; a sign, a space or a comma is refused.
      if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
        return fault(FetchFault::bad_response, where + ": a bad Content-Length");
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The body can turn down the announced length before any of it is read. Without the header
    // this step is skipped, and take alone sees the size grow.
    if (Result<> fits = body.declared(length, text); !fits.ok()) return std::move(fits).error();
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Measured anew on each turn, so a server that sends a little at a time cannot stretch the
    // fetch past its deadline.
    if (left = time_left(deadline, text); !left.ok()) return left.error();
    bound_receive(req.get(), *left);
    // What has come, once some has: a read for a whole buffer would wait for a slow body.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(req.get(), &available)) return failure(where, deadline);
    if (available == 0) break;
    DWORD got = 0;
    // With 100000 bytes at hand the first turn reads 65536, and the other 34464 wait for later
    // turns.
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!::WinHttpReadData(req.get(), buffer.data(), want, &got)) {
      return failure(where, deadline);
    }
    if (got == 0) break;
    // The view points into `buffer`, which the next read overwrites, so it is good for this call
    // only. An error from take ends the fetch.
    if (Result<> taken = body.take(std::string_view(buffer.data(), got), text); !taken.ok()) {
      return std::move(taken).error();
    }
  }
  return answer;
}

}  // namespace qorva::http::detail
