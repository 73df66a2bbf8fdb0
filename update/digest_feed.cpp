/*
 * Collects SHA-256 digests from a plain-text feed, and sorts digest lists without repeats. The
 * file arrives in chunks; a parser cuts them into lines, carries an unfinished line over to the
 * next chunk, and appends a line's digest or counts the line as bad. It writes straight into the
 * caller's vector and the report. Sorting is a separate step, since reading keeps the feed's order
 * and its repeats.
 */
#include "update/digest_feed.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/file_chunks.h"

namespace qorva {
namespace {

constexpr size_t CHUNK = size_t{4} << 20;

struct HexTable {
  std::array<uint8_t, 256> value{};
  HexTable() {
    // 0xFF marks a character that is no hex digit: real values stop at 15, so a bit in the upper
    // half means bad.
    value.fill(0xFF);
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
};
const HexTable HEX;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Reads 64 characters whatever they are, so the caller checks the length first. "3a" gives 3 and
// 10, hence 0x3A; "3g" gives 0xFF for the 'g' and sets `bad`. `out` is overwritten even on
// failure.
bool parse_hex(const char* p, Sha256Digest& out) {
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = HEX.value[static_cast<uint8_t>(p[2 * i])];
    const uint8_t lo = HEX.value[static_cast<uint8_t>(p[2 * i + 1])];
    bad |= (hi | lo) & 0xF0;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return bad == 0;
}

// What follows the 64 digits: nothing, a comment, or ":<size>:<name>".
bool valid_rest(std::string_view rest) {
  if (rest.empty()) return true;
  // "<digest> # note" passes, "<digest># note" does not: the '#' needs a blank before it.
  if (is_blank(rest.front())) {
    const size_t at = rest.find_first_not_of(" \t");
    return at == std::string_view::npos || rest[at] == '#';
  }
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view size = rest.substr(0, colon);
  if (size != "*" &&
      !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // In "12:a" the colon is at 2 and 3 < 4, so there is a name; "12:" fails.
  return colon + 1 < rest.size();
}

class FeedParser {
 public:
  FeedParser(FeedReport& report, std::vector<Sha256Digest>& out) : report_(report), out_(out) {}

  void line(std::string_view l) {
    // Blank and comment lines count too, so that the reported numbers match the lines of the file.
    ++report_.lines;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    while (!l.empty() && is_blank(l.front())) l.remove_prefix(1);
    while (!l.empty() && is_blank(l.back())) l.remove_suffix(1);
    if (l.empty() || l.front() == '#') return;
    Sha256Digest d;
    if (l.size() >= 64 && parse_hex(l.data(), d) && valid_rest(l.substr(64))) {
      out_.push_back(d);
      ++report_.digests;
      return;
    }
    ++report_.bad_lines;
    if (report_.bad_line_numbers.size() < FEED_BAD_LINES_SHOWN) {
      report_.bad_line_numbers.push_back(report_.lines);
    }
  }

  void feed(const char* p, size_t n) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      if (!nl) {
        carry_.append(p, n);
        return;
      }
      const size_t len = static_cast<size_t>(nl - p);
      if (carry_.empty()) {
        line(std::string_view(p, len));
      } else {
        carry_.append(p, len);
        line(carry_);
        carry_.clear();
      }
      p = nl + 1;
      n -= len + 1;
    }
  }

  void finish() {
    // A last line without a newline is still in the carry.
    if (!carry_.empty()) line(carry_);
    carry_.clear();
  }

 private:
  FeedReport& report_;
  std::vector<Sha256Digest>& out_;
  std::string carry_;
};

}  // namespace

// The reserve divides by 65, the shortest digest line with its newline; the extra one covers a
// last line without it. When reading fails, digests already appended stay in `out`.
Result<FeedReport> read_digest_feed(const std::string& path, std::vector<Sha256Digest>& out) {
  FeedReport report;
  report.path = path;
  FeedParser parser(report, out);
  Result<RegularFile> file = RegularFile::open(path);
  if (!file.ok()) return file.error();
  // A feed is about 66 bytes a line.
  out.reserve(out.size() + static_cast<size_t>(file->size() / 65) + 1);
  if (!read_file_chunks(*file, CHUNK, [&](const uint8_t* data, size_t size) {
        parser.feed(reinterpret_cast<const char*>(data), size);
      })) {
    return Error::of(std::errc::io_error, "cannot read '" + path + "'");
  }
  parser.finish();
  return report;
}

void sort_unique_digests(std::vector<Sha256Digest>& digests) {
  // One counting pass on the first two bytes, then each small bucket sorted: digests are
  // spread evenly, so the buckets stay small whatever the count.
  constexpr size_t BUCKETS = 65536;
  std::vector<uint32_t> start(BUCKETS + 1, 0);
  // Counts go one slot up, so that after the running sum start[b] is where bucket b begins and
  // start[b + 1] where it ends. Bytes 01 02 make bucket 258, counted in start[259].
  for (const Sha256Digest& d : digests) ++start[(size_t{d[0]} << 8 | d[1]) + 1];
  for (size_t i = 0; i < BUCKETS; ++i) start[i + 1] += start[i];
  std::vector<Sha256Digest> sorted(digests.size());
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (const Sha256Digest& d : digests) sorted[at[size_t{d[0]} << 8 | d[1]]++] = d;
  }
  // Gives the first copy's memory back before the sorting.
  digests.clear();
  digests.shrink_to_fit();
  // Within a bucket the first two bytes are equal, so only the other 30 are compared.
  const auto less = [](const Sha256Digest& a, const Sha256Digest& b) {
    return std::memcmp(a.data() + 2, b.data() + 2, 30) < 0;
  };
  for (size_t b = 0; b < BUCKETS; ++b) {
    std::sort(sorted.begin() + start[b], sorted.begin() + start[b + 1], less);
  }
  // Buckets lie in ascending order, so equal digests are neighbours across the whole vector.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  digests = std::move(sorted);
}

}  // namespace qorva
