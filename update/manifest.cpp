/*
 * Turns a bundle's manifest into JSON text and back, refusing what breaks its rules. Parsing
 * checks nesting depth, then the format number, then the fields one by one, and returns the first
 * refusal it meets. Members are read before the delta, because list changes refer to them by path.
 * Each path passes the same check, which keeps names relative and free of parts that Windows would
 * treat in a special way. Times are whole seconds since 1970 in memory and UTC text in the JSON.
 */
#include "update/manifest.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/json_file.h"
#include "update/refusal.h"

namespace qorva {
namespace {

using nlohmann::ordered_json;

std::string hex(const Sha256Digest& d) {
  return hex_upper(d);
}

// Windows reserves these names in any case and with any extension, so only the part before the
// first dot counts: "NUL.txt" and "com1.json" match, "com10" does not.
bool is_windows_device(std::string_view part) {
  const std::string stem = ascii_lower(part.substr(0, part.find('.')));
  static const std::set<std::string> names = {"con", "prn", "aux", "nul"};
  if (names.count(stem)) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

Error bad(const std::string& detail) {
  return refusal(BundleRefusal::bad_manifest, detail);
}

// The typed readers of the manifest's fields: each refuses a missing field or another type.
Result<uint64_t> number(const ordered_json& o, const char* key) {
  const auto it = o.find(key);
  // The JSON library stores a non-negative integer as unsigned, so -1 and 1.0 are both refused, as
  // is a number in quotes.
  if (it == o.end() || !it->is_number_unsigned()) {
    return bad(std::string("\"") + key + "\" is not a whole number");
  }
  return it->get<uint64_t>();
}

Result<std::string> text(const ordered_json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return bad(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

Result<Sha256Digest> digest(const ordered_json& o, const char* key) {
  Result<std::string> t = text(o, key);
  if (!t.ok()) return t.error();
  const std::optional<Sha256Digest> d = parse_sha256_upper_hex(*t);
  if (!d) return bad(std::string("\"") + key + "\" is not a SHA-256");
  return *d;
}

}  // namespace

// Matches the exact spelling, case included. The pointer leads into `members` and is good only
// until that vector changes; nullptr means no such member.
const BundleMember* Manifest::member(std::string_view path) const {
  for (const BundleMember& m : members) {
    if (m.path == path) return &m;
  }
  return nullptr;
}

std::string utc_time_text(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  // floor rounds down before 1970 too, so the time of day is never negative: -1 falls on day -1
  // with 86399 seconds left, giving 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

std::optional<int64_t> parse_utc_time_text(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ, exactly.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  // Gives -1 for anything but digits, which the range checks below turn into a refusal. A sign or
  // a blank can't slip in as part of a number.
  auto num = [&](size_t at, size_t len) -> int {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            s = num(17, 2);
  // Seconds stop at 59, so a leap second written as :60 is refused. Month and day are only tested
  // for being digits here; their ranges come with the calendar check.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Refuses month 0 or 13 and days such as 30 February, with leap years taken into account.
  if (!ymd.ok()) return std::nullopt;
  // Days become seconds, then the time of day is added: 1970-01-02T00:00:05Z gives 86400 + 5 =
  // 86405.
  return sys_days(ymd).time_since_epoch() / std::chrono::seconds(1) + h * 3600 + mi * 60 + s;
}

// Accepts a relative path with '/' between its parts. Length, encoding and control characters are
// checked before the path is taken apart.
Result<> check_member_path(std::string_view path) {
  // The limit counts bytes, not characters, so a name in a script with multi-byte letters reaches
  // it sooner.
  if (path.empty() || path.size() > 100) {
    return refusal(BundleRefusal::unsafe_path,
                   "a member path of " + std::to_string(path.size()) + " bytes");
  }
  if (!utf8_is_valid(path)) {
    return refusal(BundleRefusal::bad_name, "a member name that is not UTF-8: " + shown_text(path));
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) {
      return refusal(BundleRefusal::bad_name, "a control character in " + shown_text(path));
    }
  }
  const std::string shown = shown_text(path);
  if (path.front() == '/') return refusal(BundleRefusal::unsafe_path, "an absolute path: " + shown);
  for (char c : path) {
    // On Windows a backslash separates folders and a colon marks a drive or a stream, so either
    // could lead away from the path the '/' parts show.
    if (c == '\\' || c == ':') {
      return refusal(BundleRefusal::unsafe_path, "a backslash or colon in " + shown);
    }
  }
  // Walks the parts between slashes. "a//b" has an empty part in the middle and "a/" one at the
  // end, so both are refused.
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return refusal(BundleRefusal::unsafe_path, "an empty, \".\" or \"..\" part in " + shown);
    }
    // Windows drops dots and blanks at the end of a name, so two different paths could become one
    // file. back() needs the test for an empty part above.
    if (part.back() == '.' || part.back() == ' ' || is_windows_device(part)) {
      return refusal(BundleRefusal::unsafe_path, "a part no system keeps as named: " + shown);
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return {};
}

// The ordered JSON type keeps keys in the order they are set here, so the same manifest gives the
// same text. Reordering the lines changes the bytes.
std::string Manifest::text() const {
  ordered_json j;
  j["format"] = format;
  j["content_version"] = content_version;
  j["created"] = utc_time_text(created);
  j["demo"] = demo;
  j["black_count"] = black_count;
  j["white_count"] = white_count;
  j["members"] = ordered_json::array();
  for (const BundleMember& m : members) {
    j["members"].push_back({{"path", m.path}, {"size", m.size}, {"sha256", hex(m.sha256)}});
  }
  j["replaces"] = replaces;
  // `base_version` alone decides whether there is a delta: without it `changes` is not written,
  // and with it the object is written even when the list of changes is empty.
  if (base_version) {
    ordered_json lists = ordered_json::array();
    for (const ListChange& c : changes) {
      lists.push_back({{"list", c.list},
                       {"path", c.path},
                       {"added", c.added},
                       {"added_count", c.added_count},
                       {"removed", c.removed},
                       {"removed_count", c.removed_count},
                       {"result_count", c.result_count},
                       {"result_size", c.result_size},
                       {"result_sha256", hex(c.result_sha256)}});
    }
    j["delta"] = {{"base_version", *base_version}, {"lists", lists}};
  }
  // Indents by one space. dump throws when a string is not valid UTF-8.
  return j.dump(1) + "\n";
}

Result<Manifest> parse_manifest(std::string_view raw) {
  const std::string text_copy(raw);
  // Runs before the parse, so that text nested too deeply never reaches the parser. A manifest
  // with a delta nests four levels: the root, the delta, its lists and one change.
  if (Result<> deep = refuse_deep_json(text_copy, 8); !deep.ok()) {
    return bad("nested too deeply");
  }
  Result<ordered_json> parsed = parse_ordered_json_text(text_copy);
  if (!parsed.ok()) return bad(parsed.error().message());
  const ordered_json& j = *parsed;
  // Keys that are not looked up below are passed over without an error.
  if (!j.is_object()) return bad("not a JSON object");
  // The format first: a newer manifest may hold anything beyond it.
  Result<uint64_t> format = number(j, "format");
  if (!format.ok()) return format.error();
  // A higher number gets its own refusal, so a caller can tell a newer bundle from a damaged
  // manifest.
  if (*format > static_cast<uint64_t>(BUNDLE_FORMAT)) {
    return refusal(BundleRefusal::newer_format, "format " + std::to_string(*format) +
                                                    ", this program reads format " +
                                                    std::to_string(BUNDLE_FORMAT));
  }
  if (*format != static_cast<uint64_t>(BUNDLE_FORMAT)) return bad("format 0");
  Manifest m;
  Result<uint64_t> version = number(j, "content_version");
  if (!version.ok()) return version.error();
  if (*version == 0) return bad("content version 0");
  m.content_version = *version;
  Result<std::string> created = text(j, "created");
  if (!created.ok()) return created.error();
  const std::optional<int64_t> when = parse_utc_time_text(*created);
  if (!when) return bad("\"created\" is not a UTC time");
  m.created = *when;
  const auto demo = j.find("demo");
  if (demo == j.end() || !demo->is_boolean()) return bad("\"demo\" is not true or false");
  m.demo = demo->get<bool>();
  // Pairs each key with the field it fills, so that both counts go through the same check.
  for (auto [key, out] :
       {std::pair{"black_count", &m.black_count}, std::pair{"white_count", &m.white_count}}) {
    Result<uint64_t> n = number(j, key);
    if (!n.ok()) return n.error();
    *out = *n;
  }
  const auto members = j.find("members");
  if (members == j.end() || !members->is_array()) return bad("\"members\" is not a list");
  std::set<std::string> seen;
  for (const ordered_json& e : *members) {
    if (!e.is_object()) return bad("a member is not an object");
    BundleMember member;
    Result<std::string> path = text(e, "path");
    if (!path.ok()) return path.error();
    if (Result<> safe = check_member_path(*path); !safe.ok()) return safe.error();
    // Compared in lower case, because "A.json" and "a.json" are one file where the file system
    // ignores case. Only ASCII letters are folded.
    if (!seen.insert(ascii_lower(*path)).second) {
      return refusal(BundleRefusal::duplicate_member,
                     "the manifest names " + shown_text(*path) + " twice");
    }
    member.path = *path;
    Result<uint64_t> size = number(e, "size");
    if (!size.ok()) return size.error();
    member.size = *size;
    Result<Sha256Digest> d = digest(e, "sha256");
    if (!d.ok()) return d.error();
    member.sha256 = *d;
    m.members.push_back(std::move(member));
  }
  // The key must be there even when nothing is replaced; an empty list is fine. Its paths follow
  // the rules for members but need not name one.
  const auto replaces = j.find("replaces");
  if (replaces == j.end() || !replaces->is_array()) return bad("\"replaces\" is not a list");
  for (const ordered_json& r : *replaces) {
    if (!r.is_string()) return bad("\"replaces\" holds a non-text");
    if (Result<> safe = check_member_path(r.get<std::string>()); !safe.ok()) return safe.error();
    m.replaces.push_back(r.get<std::string>());
  }
  // The only optional key. Its presence sets `base_version`, which is also what text() goes by.
  if (const auto delta = j.find("delta"); delta != j.end()) {
    if (!delta->is_object()) return bad("\"delta\" is not an object");
    Result<uint64_t> base = number(*delta, "base_version");
    if (!base.ok()) return base.error();
    // The base must be strictly older: for content version 7 a base of 6 passes and 7 is refused.
    if (*base >= m.content_version) return bad("a delta over a version not older than its own");
    m.base_version = *base;
    const auto lists = delta->find("lists");
    if (lists == delta->end() || !lists->is_array()) return bad("\"lists\" is not a list");
    std::set<std::string> lists_seen;
    for (const ordered_json& e : *lists) {
      if (!e.is_object()) return bad("a list change is not an object");
      ListChange c;
      for (auto [key, out] : {std::pair{"list", &c.list}, std::pair{"path", &c.path},
                              std::pair{"added", &c.added}, std::pair{"removed", &c.removed}}) {
        Result<std::string> t = text(e, key);
        if (!t.ok()) return t.error();
        *out = *t;
      }
      // At most one change for each of the two lists. A name other than these two is refused
      // before it gets into the set.
      if ((c.list != "black" && c.list != "white") || !lists_seen.insert(c.list).second) {
        return bad("a list change of \"" + shown_text(c.list) + "\"");
      }
      if (Result<> safe = check_member_path(c.path); !safe.ok()) return safe.error();
      // Must stay ahead of the size comparison, which uses both pointers without testing them for
      // null.
      if (!m.member(c.added) || !m.member(c.removed)) {
        return bad("a list change names a member the bundle does not hold");
      }
      for (auto [key, out] :
           {std::pair{"added_count", &c.added_count}, std::pair{"removed_count", &c.removed_count},
            std::pair{"result_count", &c.result_count}, std::pair{"result_size", &c.result_size}}) {
        Result<uint64_t> n = number(e, key);
        if (!n.ok()) return n.error();
        *out = *n;
      }
      if (m.member(c.added)->size != c.added_count * 32 ||
          m.member(c.removed)->size != c.removed_count * 32) {
        return bad("a list change's counts and its members' sizes differ");
      }
      Result<Sha256Digest> d = digest(e, "result_sha256");
      if (!d.ok()) return d.error();
      c.result_sha256 = *d;
      m.changes.push_back(std::move(c));
    }
  }
  return m;
}

}  // namespace qorva
