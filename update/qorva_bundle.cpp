// qorva-bundle: the maintainer's tool that makes signed content bundles and checks them.
//   qorva-bundle keygen DIR
//   qorva-bundle build --key KEYFILE --content-version N [--black-text FILE]...
//                      [--white-text FILE]... [--base OLD_BUNDLE_OR_VERSION] ENGINE_DIR OUT
//   qorva-bundle verify --keys DIR FILE
// Exit status: 0 done, 2 refused or failed, 64 a usage error.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/new_file.h"
#include "platform/signature.h"
#include "platform/standard_streams.h"
#include "platform/time_text.h"
#include "update/bundle.h"
#include "update/bundle_builder.h"

namespace qorva {
namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 2;
constexpr int EXIT_USAGE = 64;

constexpr const char* USAGE =
    "usage: qorva-bundle keygen DIR\n"
    "       qorva-bundle build --key KEYFILE --content-version N [--black-text FILE]...\n"
    "                          [--white-text FILE]... [--base OLD_BUNDLE_OR_VERSION] ENGINE_DIR "
    "OUT\n"
    "       qorva-bundle verify --keys DIR FILE\n";

void out(const std::string& text) {
  write_standard(stdout, text + "\n");
}

// Returns the status as well as printing, so that a command can end with "return failed(...)";
// usage works the same way with its own status.
int failed(const std::string& text) {
  write_standard(stderr, "qorva-bundle: " + text + "\n");
  return EXIT_FAILED;
}

int usage(const std::string& why) {
  write_standard(stderr, "qorva-bundle: " + why + "\n" + USAGE);
  return EXIT_USAGE;
}

// Accepts decimal digits only, with a value from 1 that fits 64 bits: "12" gives 12, while "",
// "0", "-1", "+1" and "12a" give nothing. from_chars fails on empty text first, so front() is not
// reached for it. Since 0 is never returned, build can use 0 to mean "not given".
std::optional<uint64_t> parse_version(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || text.front() == '+') {
    return std::nullopt;
  }
  return v;
}

// Hands on the first error of creating, writing or finishing the file. keygen passes owner_only as
// true for the private key and false for the public one.
Result<> write_new(const std::string& path, const std::string& text, bool owner_only) {
  Result<NewFile> f = NewFile::create(path, owner_only);
  if (!f.ok()) return f.error();
  if (Result<> r = f->write(text); !r.ok()) return r;
  return f->finish();
}

int keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("keygen takes one folder");
  const std::string& dir = args[0];
  if (Result<> r = create_folders(dir); !r.ok()) return failed(r.error().message());
  Result<KeyPair> pair = generate_key_pair();
  if (!pair.ok()) return failed(pair.error().message());
  // The id that names both files comes from reading the public PEM back, so a pair whose public
  // half cannot be read is never written.
  Result<PublicKey> key = read_public_key(pair->public_pem);
  if (!key.ok()) return failed(key.error().message());
  const std::string private_path = join_path(dir, key->id + ".key");
  const std::string public_path = join_path(dir, key->id + ".pub");
  // Both names are checked before either file is written, so an existing half of a pair is enough
  // to stop with nothing changed.
  if (name_taken(private_path) || name_taken(public_path)) {
    return failed("a key " + key->id + " is in " + shown_text(dir) + " already");
  }
  if (Result<> r = write_new(private_path, pair->private_pem, true); !r.ok()) {
    return failed(r.error().message());
  }
  // The private key is written first; if the public one then fails, the private file is removed
  // again, so that no half pair stays behind under this id.
  if (Result<> r = write_new(public_path, pair->public_pem, false); !r.ok()) {
    (void)remove_file(private_path);
    return failed(r.error().message());
  }
  out("key " + key->id);
  out("private key: " + shown_text(private_path) + " (never in an install)");
  out("public key: " + shown_text(public_path) + " (trusted once copied into Engine/keys/)");
  return EXIT_DONE;
}

std::string feed_line(const FeedReport& f) {
  std::string line = "feed " + shown_text(f.path) + ": " + std::to_string(f.digests) + " digests";
  if (f.bad_lines > 0) {
    line += ", " + std::to_string(f.bad_lines) + " bad lines (line";
    line += f.bad_line_numbers.size() > 1 ? "s " : " ";
    for (size_t i = 0; i < f.bad_line_numbers.size(); ++i) {
      line += (i ? ", " : "") + std::to_string(f.bad_line_numbers[i]);
    }
    if (f.bad_lines > f.bad_line_numbers.size()) line += ", ...";
    line += ")";
  }
  return line;
}

// The build's time: SOURCE_DATE_EPOCH when set (reproducible builds), else now.
int64_t creation_time() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    // Text that parse_version turns down, such as "12x", is passed over without a message and the
    // clock is used.
    if (std::optional<uint64_t> v = parse_version(epoch)) return static_cast<int64_t>(*v);
  }
  return static_cast<int64_t>(wall_seconds());
}

// Checks the whole command line before it reads the key or builds, so a usage error ends with
// status 64 and leaves OUT untouched. Options and positional arguments may come in any order; the
// work itself is done by build_bundle, and the rest prints its report.
int build(const std::vector<std::string>& args) {
  BuildRequest request;
  std::optional<std::string> key_file;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value = a == "--key" || a == "--content-version" || a == "--black-text" ||
                             a == "--white-text" || a == "--base";
    if (takes_value) {
      if (i + 1 >= args.size()) return usage(a + " takes a value");
      // The value is taken as it stands, even when it begins with '-', and ++i keeps the loop from
      // seeing it again as an argument of its own.
      const std::string& v = args[++i];
      if (a == "--key") {
        if (key_file) return usage("--key given twice");
        key_file = v;
      } else if (a == "--content-version") {
        // 0 stands for "not given yet", which holds because parse_version never yields 0.
        if (request.content_version != 0) return usage("--content-version given twice");
        std::optional<uint64_t> n = parse_version(v);
        if (!n) return usage("--content-version takes a whole number from 1: " + shown_text(v));
        request.content_version = *n;
      } else if (a == "--black-text") {
        // Feeds may be given repeatedly and keep their order on the command line; the other
        // options are refused when repeated.
        request.black_feeds.push_back(v);
      } else if (a == "--white-text") {
        request.white_feeds.push_back(v);
      } else {
        if (request.base) return usage("--base given twice");
        // Passed on as text, since it may be either a bundle file or a version.
        request.base = v;
      }
    } else if (a.size() > 1 && a.starts_with("-")) {
      return usage("unknown option " + shown_text(a));
    } else {
      positional.push_back(a);
    }
  }
  if (!key_file) return usage("build needs --key");
  if (request.content_version == 0) return usage("build needs --content-version");
  if (positional.size() != 2) return usage("build takes ENGINE_DIR and OUT");
  request.engine_dir = positional[0];
  request.out = positional[1];
  request.created = creation_time();
  Result<Signer> signer = signer_of_key_file(*key_file);
  if (!signer.ok()) return failed(signer.error().message());
  // The signer is moved into the request, so the local result must not be used after this.
  request.signer = std::move(signer).value();

  Result<BuildReport> report = build_bundle(request);
  if (!report.ok()) return failed(report.error().message());
  for (const FeedReport& f : report->feeds) out(feed_line(f));
  // Left-out entries are reported but do not fail the build: the exit status stays 0.
  if (report->left_out > 0) {
    out(std::to_string(report->left_out) +
        " entries of the Engine folder's lists are no upper-case SHA-256 (never matched): left "
        "out");
  }
  const Manifest& m = report->manifest;
  out("bundle " + shown_text(request.out) + ": content version " +
      std::to_string(m.content_version) + (m.demo ? " (demonstration content)" : "") + ", " +
      std::to_string(report->bundle_size) + " bytes, signed by key " + report->key_id);
  out("black list " + std::to_string(m.black_count) + " digests, white list " +
      std::to_string(m.white_count));
  // base_version has a value only for a delta, so this test must come before it is dereferenced. A
  // line may read "delta over version 6 (old): black +120 -4 white +3 -0", with one group for each
  // changed list.
  if (m.is_delta()) {
    std::string line = "delta over version " + std::to_string(*m.base_version) + " (" +
                       shown_text(report->base_path) + "):";
    for (const ListChange& c : m.changes) {
      line += " " + c.list + " +" + std::to_string(c.added_count) + " -" +
              std::to_string(c.removed_count);
    }
    out(line);
  }
  return EXIT_DONE;
}

// Loads the trusted keys, then lets verify_bundle judge the file; details of the manifest are
// printed only once that has succeeded, so refused content is never described as if it were
// genuine.
int verify(const std::vector<std::string>& args) {
  std::optional<std::string> keys;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--keys") {
      if (i + 1 >= args.size()) return usage("--keys takes a folder");
      if (keys) return usage("--keys given twice");
      keys = args[++i];
    } else if (args[i].size() > 1 && args[i].starts_with("-")) {
      return usage("unknown option " + shown_text(args[i]));
    } else {
      positional.push_back(args[i]);
    }
  }
  if (!keys) return usage("verify needs --keys");
  if (positional.size() != 1) return usage("verify takes one bundle");
  Result<KeyRing> ring = load_keys(*keys);
  if (!ring.ok()) return failed(ring.error().message());
  // Skipped entries of the keys folder are only warnings. They go to stderr, which keeps stdout to
  // the result, and verification goes on with the keys that did load.
  for (const std::string& skipped : ring->skipped) {
    write_standard(stderr, "qorva-bundle: not a trusted key: " + shown_text(skipped) + "\n");
  }
  Result<VerifiedBundle> b = verify_bundle(positional[0], *ring);
  // A refusal ends with status 2, the same as an unreadable keys folder; the message tells them
  // apart.
  if (!b.ok()) return failed(shown_text(positional[0]) + ": refused: " + b.error().message());
  const Manifest& m = b->manifest;
  out(shown_text(positional[0]) + ": verified");
  out("content version " + std::to_string(m.content_version) + ", created " +
      utc_time_text(m.created) + (m.demo ? ", demonstration content" : ""));
  out("signed by key " + b->key_id + (b->demo_key ? " (a demonstration key)" : ""));
  out(m.is_delta() ? "a delta over version " + std::to_string(*m.base_version) : "full content");
  out("black list " + std::to_string(m.black_count) + " digests, white list " +
      std::to_string(m.white_count));
  // One line for each member in the manifest's order, with the size and digest that the manifest
  // states.
  for (const BundleMember& member : m.members) {
    out("  " + shown_text(member.path) + " " + std::to_string(member.size) + " bytes " +
        hex_upper(member.sha256));
  }
  return EXIT_DONE;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("a command is needed");
  const std::string command = args.front();
  // The command's name is removed, so each command sees only its own arguments.
  args.erase(args.begin());
  // Help is recognised only in the command's place: "build --help" reaches build, which refuses it
  // as an unknown option.
  if (command == "--help" || command == "-h") {
    write_standard(stdout, USAGE);
    return EXIT_DONE;
  }
  if (command == "keygen") return keygen(args);
  if (command == "build") return build(args);
  if (command == "verify") return verify(args);
  return usage("unknown command " + shown_text(command));
}

}  // namespace
}  // namespace qorva

int main(int argc, char** argv) {
  // Comes before run because every command, and even a usage error, writes to the standard
  // streams.
  qorva::prepare_standard_streams();
  return qorva::run(argc, argv);
}
