/*
 * Runs an HTTP or HTTPS server on the loopback address whose answers a test scripts path by path.
 * The constructors hand over to _start, which makes certificates if asked, binds a port and runs
 * the listening loop on its own thread. The setters store a Route in a map under a mutex; handle,
 * called for each GET, records the request, copies the matching Route and answers from the copy.
 * Long answers go on through callbacks that watch the atomic stopping flag, which the destructor
 * raises before it stops the server and joins the thread.
 */
#include "testing/test_mirror.h"

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

namespace qorva::testing {
namespace {

enum class Kind { file, status, redirect, trickle, announce, endless };

// One scripted answer, of which each kind reads only some fields: status and redirect use the
// status code, trickle and announce the total, and trickle alone the piece and pause. A default
// Route is a file with no validators.
struct Route {
  Kind kind = Kind::file;
  int status = 200;
  std::string bytes;  // a file's content, or a redirect's location
  std::string etag;
  std::string last_modified;
  std::uint64_t total = 0;
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// As unique_ptr deleters, these free the OpenSSL objects also when must_ssl throws halfway through
// making a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void must_ssl(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test mirror: cannot ") + what);
}

// Adds one extension in OpenSSL's text form, such as "critical,CA:TRUE". The certificate must
// already hold its public key, because the value "hash" is worked out from that key. Whoever calls
// this after signing has to sign again, since the signature covers the extensions.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  must_ssl(ext != nullptr, "make a certificate extension");
  // OpenSSL adds a copy at the end (-1), so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `name`, signed by `issuer_key` (itself when no issuer is given).
Cert make_cert(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
  Cert cert(X509_new());
  must_ssl(cert != nullptr, "make a certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, so a small difference between clocks does not
  // make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The issuer name is copied, so a self-signed certificate needs its subject filled in before
  // this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert.get();
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  must_ssl(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign a certificate");
  return cert;
}
#endif

}  // namespace

// Lives on the heap at a fixed address, so the server's callbacks can hold references to it; the
// destructor joins the listening thread before this goes.
struct TestMirror::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string ca_file;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;  // routes and requests
  std::map<std::string, Route> routes;
  std::vector<Request> requests;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  Key key;
  Cert cert;
#endif

  void put(const std::string& path, Route route) {
    std::lock_guard lock(mutex);
    routes[path] = std::move(route);
  }

  // Sleeps `pause` in short steps; false once the mirror is stopping.
  bool wait(std::chrono::milliseconds pause) const {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stopping) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // Steps of at most 10 ms bound how long a long pause can delay the mirror's end.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - now, std::chrono::milliseconds(10)));
    }
    return false;
  }

  // Runs on the server's own threads, at the same time as the test's calls. A request is recorded
  // before its path is looked up, so requests answered with 404 count too.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard lock(mutex);
      requests.push_back({req.path, req.get_header_value("Host"),
                          req.get_header_value("If-None-Match"),
                          req.get_header_value("If-Modified-Since")});
      const auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      // A copy lets the lock go before answering, and lets the test replace the route while a slow
      // answer still uses the old one.
      route = it->second;
    }
    switch (route.kind) {
      case Kind::file: {
        if (!route.etag.empty()) res.set_header("ETag", route.etag);
        if (!route.last_modified.empty()) res.set_header("Last-Modified", route.last_modified);
        // The comparison is of the whole header text, quotes included. A route without an ETag
        // never matches, even if the request lacks the header and both texts are empty.
        const bool same_tag =
            !route.etag.empty() && req.get_header_value("If-None-Match") == route.etag;
        const bool same_date = !route.last_modified.empty() &&
                               req.get_header_value("If-Modified-Since") == route.last_modified;
        if (same_tag || same_date) {
          res.status = 304;
          return;
        }
        res.status = 200;
        res.set_content(route.bytes, "application/octet-stream");
        return;
      }
      case Kind::status:
        res.status = route.status;
        res.set_content("status " + std::to_string(route.status), "text/plain");
        return;
      case Kind::redirect:
        res.status = route.status;
        res.set_header("Location", route.bytes);
        res.set_content("moved", "text/plain");
        return;
      case Kind::trickle:
        res.status = 200;
        res.set_content_provider(
            route.total, "application/octet-stream",
            [this, route](size_t offset, size_t length, httplib::DataSink& sink) {
              // The first piece goes at once and each later one waits first. `length` is what
              // remains, so a total of 10 with pieces of 4 sends 4, 4 and 2 bytes with two pauses.
              // Returning false breaks the answer off short of its announced length.
              if (offset > 0 && !wait(route.pause)) return false;
              const std::string piece(std::min(length, route.piece), 'q');
              return sink.write(piece.data(), piece.size());
            });
        return;
      case Kind::announce:
        res.status = 200;
        res.set_content_provider(
            route.total, "application/octet-stream",
            [this](size_t offset, size_t, httplib::DataSink& sink) {
              // These five bytes move the offset to 5, so the next call falls through to the wait.
              // That call comes only if the announced length is above 5.
              if (offset == 0) return sink.write("qorva", 5);
              // Nothing more: the client is to refuse the length, not wait for the body.
              while (sink.is_writable() && wait(std::chrono::milliseconds(50))) {
              }
              return false;
            });
        return;
      case Kind::endless:
        res.status = 200;
        res.set_chunked_content_provider(
            "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
              // One 64 KiB block is shared by all endless answers. The sink's done() is never
              // called, so no closing chunk is sent; the body breaks off when the mirror stops or
              // a write fails.
              static const std::string PIECE(64 * 1024, 'e');
              return !stopping && sink.write(PIECE.data(), PIECE.size());
            });
        return;
    }
  }
};

bool TestMirror::can_serve_https() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  return true;
#else
  return false;
#endif
}

TestMirror::TestMirror() : state_(std::make_unique<State>()) {
  _start(nullptr);
}

TestMirror::TestMirror(const Https& https) : state_(std::make_unique<State>()) {
  _start(&https);
}

// The checks that throw come before the thread starts. A constructor that throws does not run
// ~TestMirror, and destroying a std::thread that was not joined would end the program.
void TestMirror::_start(const Https* https) {
  State& s = *state_;
  if (https) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    // The CA's private key lasts only for this call; the PEM file gets the certificate alone.
    Key ca_key(EVP_EC_gen("P-256"));
    s.key.reset(EVP_EC_gen("P-256"));
    must_ssl(ca_key && s.key, "make a key");
    Cert ca = make_cert(ca_key.get(), "QORVA test mirror CA", nullptr, ca_key.get(), 1);
    s.cert = make_cert(s.key.get(), https->names.empty() ? "mirror" : https->names.front(),
                       ca.get(), ca_key.get(), 2);
    std::string names;
    for (const std::string& name : https->names) {
      const bool address = name.find_first_not_of("0123456789.:") == std::string::npos;
      names += (names.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + name;
    }
    if (!names.empty()) add_extension(s.cert.get(), ca.get(), NID_subject_alt_name, names);
    add_extension(s.cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // make_cert signed before the two extensions above were added, so that signature no longer
    // fits and is replaced here.
    must_ssl(X509_sign(s.cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign a certificate");
    // The folder must exist already, as opening the file does not make it. A non-empty ca_file is
    // also what makes url() choose https.
    s.ca_file = https->folder + "/mirror-ca.pem";
    BIO* out = BIO_new_file(s.ca_file.c_str(), "w");
    must_ssl(out != nullptr, "write the CA file");
    // The result is kept so that the file is closed before a failure throws.
    const bool written = PEM_write_bio_X509(out, ca.get()) == 1;
    BIO_free(out);
    must_ssl(written, "write the CA file");
    s.server = std::make_unique<httplib::SSLServer>(s.cert.get(), s.key.get());
#else
    throw std::runtime_error("test mirror: this build serves no HTTPS");
#endif
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // One answer a connection: a client that keeps its connection would hold the stop up.
  s.server->set_keep_alive_max_count(1);
  s.server->Get(".*",
                [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  // Listening from here on: a request made before the thread runs waits in the backlog.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("test mirror: cannot listen on 127.0.0.1");
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // A stop before the loop runs would be lost, and the loop would then never end.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestMirror::~TestMirror() {
  // The flag comes first: an answer that is pausing or endless ends only when it sees it, and the
  // join would otherwise wait on that answer.
  state_->stopping = true;
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int TestMirror::port() const {
  return state_->port;
}

// The path is put straight after the port, so it has to begin with a slash.
std::string TestMirror::url(const std::string& path, const std::string& host) const {
  return std::string(state_->ca_file.empty() ? "http://" : "https://") + host + ":" +
         std::to_string(state_->port) + path;
}

const std::string& TestMirror::ca_file() const {
  return state_->ca_file;
}

void TestMirror::serve(const std::string& path, const std::string& bytes, const std::string& etag,
                       const std::string& last_modified) {
  Route route;
  route.bytes = bytes;
  route.etag = etag;
  route.last_modified = last_modified;
  state_->put(path, std::move(route));
}

void TestMirror::answer(const std::string& path, int status) {
  Route route;
  route.kind = Kind::status;
  route.status = status;
  state_->put(path, std::move(route));
}

void TestMirror::redirect(const std::string& path, const std::string& location, int status) {
  Route route;
  route.kind = Kind::redirect;
  route.status = status;
  route.bytes = location;
  state_->put(path, std::move(route));
}

void TestMirror::trickle(const std::string& path, std::uint64_t total, std::size_t piece,
                         std::chrono::milliseconds pause) {
  Route route;
  route.kind = Kind::trickle;
  route.total = total;
  route.piece = piece;
  route.pause = pause;
  state_->put(path, std::move(route));
}

void TestMirror::announce(const std::string& path, std::uint64_t length) {
  Route route;
  route.kind = Kind::announce;
  route.total = length;
  state_->put(path, std::move(route));
}

void TestMirror::endless(const std::string& path) {
  Route route;
  route.kind = Kind::endless;
  state_->put(path, std::move(route));
}

// Returns a copy taken under the lock, which later requests do not change.
std::vector<TestMirror::Request> TestMirror::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t TestMirror::count(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const Request& r : state_->requests) n += r.path == path;
  return n;
}

}  // namespace qorva::testing
