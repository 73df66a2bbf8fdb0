#include "platform/http_fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/http_exchange.h"
#include "testing/case_table.h"
#include "testing/test_mirror.h"
#include "testing/test_support.h"

namespace qorva::http {
namespace {

using namespace std::chrono_literals;
using qorva::testing::TempFolder;
using qorva::testing::TestMirror;

const std::string OLD = "the content fetched last time";
const std::string DATE = "Sun, 03 Jan 2027 08:00:00 GMT";

// A target that holds what an earlier fetch wrote, in a folder of its own.
struct Target {
  TempFolder folder{"qorva-fetch"};
  std::string path = folder / "latest";
  Target() { qorva::testing::write_file(path, OLD); }
  // The old content, alone in its folder (no temporary left beside it).
  void expect_untouched() const {
    EXPECT_EQ(qorva::testing::list_folder(folder.path().string()),
              std::vector<std::string>{"latest"});
    EXPECT_EQ(qorva::testing::read_file(path), OLD);
  }
};

FetchRequest quick(const std::string& url) {
  FetchRequest request;
  request.url = url;
  request.timeout = 10s;
  request.connect_timeout = 5s;
  return request;
}

// A megabyte sent 16 bytes at a time, `pause` apart, to a fetch allowed 400 ms.
FetchRequest trickling(TestMirror& mirror, std::chrono::milliseconds pause) {
  mirror.trickle("/latest", 1 << 20, 16, pause);
  FetchRequest request = quick(mirror.url("/latest"));
  request.timeout = 400ms;
  return request;
}

// ---- A mirror that misbehaves: bounded, refused, and nothing written ----

struct Refusal {
  std::string name;
  // Sets the mirror up and gives the request.
  std::function<FetchRequest(TestMirror&)> setup;
  std::optional<FetchFault> fault;  // else the status
  int status = 0;
};

void PrintTo(const Refusal& row, std::ostream* out) {
  *out << row.name;
}

class FetchRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(FetchRefusalTest, IsRefusedAndLeavesTheTargetAsItWas) {
  const Refusal& row = GetParam();
  TestMirror mirror;
  Target target;
  const FetchRequest request = row.setup(mirror);
  const Result<FetchReply> reply = fetch_to_file(request, target.path);
  ASSERT_FALSE(reply.ok());
  if (row.fault) {
    EXPECT_TRUE(is_fault(reply.error(), *row.fault)) << reply.error().message();
    EXPECT_EQ(http_status_of(reply.error()), 0);
  } else {
    EXPECT_EQ(http_status_of(reply.error()), row.status) << reply.error().message();
  }
  EXPECT_NE(reply.error().message().find("GET"), std::string::npos) << reply.error().message();
  target.expect_untouched();
  // Nothing the mirror was never meant to give was asked for.
  EXPECT_EQ(mirror.count("/elsewhere"), 0u);
}

const Refusal REFUSALS[] = {
    {"a server error",
     [](TestMirror& m) {
       m.answer("/latest", 500);
       return quick(m.url("/latest"));
     },
     std::nullopt, 500},
    {"an unknown path", [](TestMirror& m) { return quick(m.url("/latest")); }, std::nullopt, 404},
    {"a redirect to another host name",
     [](TestMirror& m) {
       m.serve("/elsewhere", "not ours");
       m.redirect("/latest", m.url("/elsewhere", "localhost"));
       return quick(m.url("/latest"));
     },
     FetchFault::redirect_refused},
    {"a redirect by another host name through a scheme-relative target",
     [](TestMirror& m) {
       m.serve("/elsewhere", "not ours");
       m.redirect("/latest", "//localhost:" + std::to_string(m.port()) + "/elsewhere", 307);
       return quick(m.url("/latest"));
     },
     FetchFault::redirect_refused},
    {"a redirect loop",
     [](TestMirror& m) {
       m.redirect("/latest", "/again");
       m.redirect("/again", "/latest");
       return quick(m.url("/latest"));
     },
     FetchFault::too_many_redirects},
    {"a length over the cap, refused before the body",
     [](TestMirror& m) {
       m.announce("/latest", std::uint64_t{5} << 30);
       FetchRequest r = quick(m.url("/latest"));
       r.max_bytes = 1 << 20;
       return r;
     },
     FetchFault::too_large},
    {"an endless body",
     [](TestMirror& m) {
       m.endless("/latest");
       FetchRequest r = quick(m.url("/latest"));
       r.max_bytes = 1 << 20;
       return r;
     },
     FetchFault::too_large},
    {"a body slower than the timeout", [](TestMirror& m) { return trickling(m, 50ms); },
     FetchFault::timed_out},
    {"a body that stalls", [](TestMirror& m) { return trickling(m, 60s); }, FetchFault::timed_out},
    {"nobody listening",
     [](TestMirror&) {
       std::string url;
       {
         TestMirror gone;
         url = gone.url("/latest");
       }
       return quick(url);
     },
     FetchFault::cannot_connect},
    {"another scheme",
     [](TestMirror& m) { return quick("ftp://127.0.0.1:" + std::to_string(m.port()) + "/latest"); },
     FetchFault::bad_url},
    {"a user part in the address",
     [](TestMirror& m) {
       m.serve("/latest", "new");
       return quick("http://user@127.0.0.1:" + std::to_string(m.port()) + "/latest");
     },
     FetchFault::bad_url},
};
INSTANTIATE_TEST_SUITE_P(Mirror, FetchRefusalTest, ::testing::ValuesIn(REFUSALS),
                         qorva::testing::CaseName());

// ---- What a sound mirror gives ----

TEST(FetchTest, TheBodyReplacesTheTargetWithTheValidatorsToSendNextTime) {
  TestMirror mirror;
  mirror.serve("/latest", "bundle v7", "\"v7\"", DATE);
  Target target;
  const Result<FetchReply> reply = fetch_to_file(quick(mirror.url("/latest")), target.path);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_FALSE(reply->unchanged);
  EXPECT_EQ(reply->etag, "\"v7\"");
  EXPECT_EQ(reply->last_modified, DATE);
  EXPECT_EQ(reply->size, 9u);
  EXPECT_EQ(reply->final_url, mirror.url("/latest"));
  EXPECT_EQ(qorva::testing::read_file(target.path), "bundle v7");
  EXPECT_EQ(qorva::testing::list_folder(target.folder.path().string()),
            std::vector<std::string>{"latest"});

  // A target that was not there yet, and an empty body, are files too.
  mirror.serve("/empty", "");
  const std::string fresh = target.folder / "fresh";
  ASSERT_TRUE(fetch_to_file(quick(mirror.url("/empty")), fresh).ok());
  EXPECT_EQ(qorva::testing::read_file(fresh), "");
}

TEST(FetchTest, AnUnchangedMirrorAnswers304AndNothingIsWritten) {
  TestMirror mirror;
  mirror.serve("/latest", "bundle v7", "\"v7\"", DATE);
  Target target;
  struct Validators {
    const char* etag;
    const char* date;
  };
  for (const Validators v : {Validators{"\"v7\"", ""}, Validators{"", DATE.c_str()},
                             Validators{"\"v7\"", DATE.c_str()}}) {
    SCOPED_TRACE(std::string(v.etag) + " / " + v.date);
    FetchRequest request = quick(mirror.url("/latest"));
    request.etag = v.etag;
    request.last_modified = v.date;
    const Result<FetchReply> reply = fetch_to_file(request, target.path);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_TRUE(reply->unchanged);
    EXPECT_EQ(reply->etag, "\"v7\"");
    EXPECT_EQ(reply->last_modified, DATE);
    EXPECT_EQ(reply->size, 0u);
    target.expect_untouched();
    const TestMirror::Request asked = mirror.requests().back();
    EXPECT_EQ(asked.if_none_match, v.etag);
    EXPECT_EQ(asked.if_modified_since, v.date);
  }

  // A new ETag on the mirror: the whole body again, with the new validator.
  mirror.serve("/latest", "bundle v8", "\"v8\"");
  FetchRequest request = quick(mirror.url("/latest"));
  request.etag = "\"v7\"";
  const Result<FetchReply> reply = fetch_to_memory(request);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_FALSE(reply->unchanged);
  EXPECT_EQ(reply->body, "bundle v8");
  EXPECT_EQ(reply->etag, "\"v8\"");
}

TEST(FetchTest, RedirectsWithinTheHostAreFollowed) {
  TestMirror mirror;
  TestMirror other_port;
  mirror.serve("/pool/v7.qorva-bundle", "bundle v7");
  other_port.serve("/latest", "bundle v7 from the other port");
  struct Hop {
    int status;
    std::string location;
    std::string body;
  };
  const Hop hops[] = {
      {301, "/pool/v7.qorva-bundle", "bundle v7"},
      {302, "pool/v7.qorva-bundle", "bundle v7"},
      {303, mirror.url("/pool/v7.qorva-bundle"), "bundle v7"},
      {307, "//127.0.0.1:" + std::to_string(mirror.port()) + "/pool/v7.qorva-bundle", "bundle v7"},
      {308, other_port.url("/latest"), "bundle v7 from the other port"},
  };
  for (const Hop& hop : hops) {
    SCOPED_TRACE(std::to_string(hop.status) + " " + hop.location);
    mirror.redirect("/latest", hop.location, hop.status);
    const Result<FetchReply> reply = fetch_to_memory(quick(mirror.url("/latest")));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->body, hop.body);
  }
}

TEST(FetchTest, TheCapHoldsAtItsByte) {
  TestMirror mirror;
  mirror.serve("/latest", std::string(1000, 'b'));
  FetchRequest request = quick(mirror.url("/latest"));
  request.max_bytes = 1000;
  ASSERT_TRUE(fetch_to_memory(request).ok());
  request.max_bytes = 999;
  const Result<FetchReply> refused = fetch_to_memory(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_fault(refused.error(), FetchFault::too_large)) << refused.error().message();
}

TEST(FetchTest, ATimeoutBoundsTheWholeFetch) {
  TestMirror mirror;
  mirror.trickle("/latest", 1 << 20, 16, 50ms);
  FetchRequest request = quick(mirror.url("/latest"));
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Result<FetchReply> reply = fetch_to_memory(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(is_fault(reply.error(), FetchFault::timed_out)) << reply.error().message();
  // Bounded by the timeout, not by the body (which would take minutes).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// ---- HTTPS: the system's trust and the CA file, never no verification ----

struct TlsCase {
  std::string name;
  std::function<std::string(const TestMirror& mirror, const TestMirror& stranger,
                            const TempFolder& folder)>
      ca_file;
  std::string host = "127.0.0.1";
  std::optional<FetchFault> fault;  // none: fetched
};

void PrintTo(const TlsCase& row, std::ostream* out) {
  *out << row.name;
}

class FetchTlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(FetchTlsTest, VerifiesTheServer) {
  if (!TestMirror::can_serve_https()) GTEST_SKIP() << "this build's test mirror has no TLS";
  const TlsCase& row = GetParam();
  TempFolder folder("qorva-tls");
  TempFolder stranger_folder("qorva-tls");
  TestMirror mirror(TestMirror::Https{folder.path().string(), {"127.0.0.1"}});
  TestMirror stranger(TestMirror::Https{stranger_folder.path().string()});
  mirror.serve("/latest", "bundle v7");
  FetchRequest request = quick(mirror.url("/latest", row.host));
  request.ca_file = row.ca_file(mirror, stranger, folder);
  const Result<FetchReply> reply = fetch_to_memory(request);
  if (!row.fault) {
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->body, "bundle v7");
  } else {
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(is_fault(reply.error(), *row.fault)) << reply.error().message();
  }
}

const TlsCase TLS_CASES[] = {
    {"the mirror's CA",
     [](const TestMirror& m, const TestMirror&, const TempFolder&) { return m.ca_file(); },
     "127.0.0.1", std::nullopt},
    {"no CA file: the system's store alone does not know it",
     [](const TestMirror&, const TestMirror&, const TempFolder&) { return std::string(); },
     "127.0.0.1", FetchFault::tls_refused},
    {"another mirror's CA",
     [](const TestMirror&, const TestMirror& s, const TempFolder&) { return s.ca_file(); },
     "127.0.0.1", FetchFault::tls_refused},
    {"a host name the certificate does not name",
     [](const TestMirror& m, const TestMirror&, const TempFolder&) { return m.ca_file(); },
     "localhost", FetchFault::tls_refused},
    {"a CA file that is not there",
     [](const TestMirror&, const TestMirror&, const TempFolder& f) { return f / "missing.pem"; },
     "127.0.0.1", FetchFault::ca_file_unusable},
    {"a CA file without a certificate",
     [](const TestMirror&, const TestMirror&, const TempFolder& f) {
       return qorva::testing::write_file(f / "empty.pem", "no certificate here\n");
     },
     "127.0.0.1", FetchFault::ca_file_unusable},
};
INSTANTIATE_TEST_SUITE_P(Https, FetchTlsTest, ::testing::ValuesIn(TLS_CASES),
                         qorva::testing::CaseName());

TEST(FetchTlsTest, ARedirectFromHttpsToHttpIsRefused) {
  if (!TestMirror::can_serve_https()) GTEST_SKIP() << "this build's test mirror has no TLS";
  TempFolder folder("qorva-tls");
  TestMirror secure(TestMirror::Https{folder.path().string()});
  TestMirror plain;
  plain.serve("/latest", "bundle v7 in the clear");
  secure.redirect("/latest", plain.url("/latest"));
  FetchRequest request = quick(secure.url("/latest"));
  request.ca_file = secure.ca_file();
  const Result<FetchReply> reply = fetch_to_memory(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(is_fault(reply.error(), FetchFault::redirect_refused)) << reply.error().message();
  EXPECT_EQ(plain.count("/latest"), 0u);

  // The other way, up to https on the same host, is followed.
  secure.serve("/secure", "bundle v7");
  plain.redirect("/up", secure.url("/secure"));
  request = quick(plain.url("/up"));
  request.ca_file = secure.ca_file();
  const Result<FetchReply> up = fetch_to_memory(request);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->body, "bundle v7");
}

// The HTTPS road of a build whose own test mirror has no TLS (Windows): a mirror of another
// process, the Linux build's qorva-test-mirror, which tests/cross_system starts and names in
// QORVA_TEST_TLS_MIRROR.
TEST(FetchTlsTest, AMirrorOfAnotherProcessIsVerified) {
  const char* named = std::getenv("QORVA_TEST_TLS_MIRROR");
  if (!named || !*named) GTEST_SKIP() << "no mirror of another process (QORVA_TEST_TLS_MIRROR)";
  const std::string folder = named;
  std::string port = qorva::testing::read_file(folder + "/port");
  port.erase(port.find_last_not_of("\r\n") + 1);
  const std::string ca = folder + "/mirror-ca.pem";
  const auto at = [&](const std::string& host) {
    return "https://" + host + ":" + port + "/latest";
  };

  FetchRequest request = quick(at("localhost"));
  request.ca_file = ca;
  const Result<FetchReply> fetched = fetch_to_memory(request);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(fetched->body, "bundle v7");
  request.etag = fetched->etag;
  const Result<FetchReply> again = fetch_to_memory(request);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->unchanged);

  struct Untrusted {
    const char* name;
    std::string host;
    std::string ca_file;
  };
  for (const Untrusted& u :
       {Untrusted{"no CA file", "localhost", ""},
        Untrusted{"another mirror's CA", "localhost", folder + "/stranger/mirror-ca.pem"},
        Untrusted{"a name the certificate lacks", "127.0.0.1", ca}}) {
    SCOPED_TRACE(u.name);
    FetchRequest refused = quick(at(u.host));
    refused.ca_file = u.ca_file;
    const Result<FetchReply> reply = fetch_to_memory(refused);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(is_fault(reply.error(), FetchFault::tls_refused)) << reply.error().message();
  }
}

// ---- Reading addresses and redirect targets ----

struct UrlCase {
  std::string name;
  std::string text;
  std::string read;  // Url::text() of what was read; empty: refused
};

void PrintTo(const UrlCase& row, std::ostream* out) {
  *out << row.name;
}

class FetchUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(FetchUrlTest, Reads) {
  const UrlCase& row = GetParam();
  const Result<detail::Url> url = detail::parse_url(row.text);
  if (row.read.empty()) {
    ASSERT_FALSE(url.ok()) << url->text();
    EXPECT_TRUE(is_fault(url.error(), FetchFault::bad_url));
  } else {
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->text(), row.read);
  }
}

const UrlCase URL_CASES[] = {
    {"plain", "http://mirror.example/latest", "http://mirror.example/latest"},
    {"no path", "https://mirror.example", "https://mirror.example/"},
    {"a port, the scheme and host in capitals", "HTTPS://Mirror.Example:8443/a?b=c#top",
     "https://mirror.example:8443/a?b=c"},
    {"the usual port", "https://mirror.example:443/a", "https://mirror.example/a"},
    {"a query without a path", "http://mirror.example?x", "http://mirror.example/?x"},
    {"IPv6", "http://[::1]:8080/a", "http://[::1]:8080/a"},
    {"another scheme", "file:///etc/passwd", ""},
    {"no scheme", "mirror.example/latest", ""},
    {"a user part", "http://me:secret@mirror.example/", ""},
    {"an empty host", "http:///latest", ""},
    {"port zero", "http://mirror.example:0/", ""},
    {"a port too large", "http://mirror.example:65536/", ""},
    {"an empty port", "http://mirror.example:/", ""},
    {"a space", "http://mirror.example/a b", ""},
    {"a line break", "http://mirror.example/a\r\nX-Evil: 1", ""},
    {"a percent in the host", "http://mirror%2eexample/", ""},
};
INSTANTIATE_TEST_SUITE_P(Addresses, FetchUrlTest, ::testing::ValuesIn(URL_CASES),
                         qorva::testing::CaseName());

TEST(FetchUrlTest, RedirectTargetsAreReadAgainstTheAnswerAndKeptOnItsHost) {
  const detail::Url base = *detail::parse_url("https://mirror.example:8443/pool/latest?x=1");
  struct Hop {
    const char* location;
    const char* read;  // empty: not a target
    bool allowed;
  };
  const Hop hops[] = {
      {"/other", "https://mirror.example:8443/other", true},
      {"v7.qorva-bundle", "https://mirror.example:8443/pool/v7.qorva-bundle", true},
      {"?x=2", "https://mirror.example:8443/pool/latest?x=2", true},
      {"//mirror.example/a", "https://mirror.example/a", true},
      {"https://MIRROR.example/b", "https://mirror.example/b", true},
      {"http://mirror.example/b", "http://mirror.example/b", false},
      {"https://cdn.example/b", "https://cdn.example/b", false},
      {"https://mirror.example.evil/b", "https://mirror.example.evil/b", false},
      {"", "", false},
  };
  for (const Hop& hop : hops) {
    SCOPED_TRACE(hop.location);
    const Result<detail::Url> to = detail::resolve_location(base, hop.location);
    if (*hop.read == '\0') {
      EXPECT_FALSE(to.ok());
      continue;
    }
    ASSERT_TRUE(to.ok()) << to.error().message();
    EXPECT_EQ(to->text(), hop.read);
    EXPECT_EQ(detail::redirect_allowed(base, base, *to), hop.allowed);
  }
  // Once on https, never back to http, even for a fetch that began on http.
  const detail::Url plain = *detail::parse_url("http://mirror.example/latest");
  const detail::Url secure = *detail::parse_url("https://mirror.example/latest");
  EXPECT_TRUE(detail::redirect_allowed(plain, plain, secure));
  EXPECT_FALSE(detail::redirect_allowed(plain, secure, plain));
}

}  // namespace
}  // namespace qorva::http
