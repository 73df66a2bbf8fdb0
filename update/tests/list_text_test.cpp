/*
 * Checks the fixed text form of a digest list through writing, reading and merging, and the
 * reading of looser digest feeds. Sorted, unique digests go through ListTextWriter into a string,
 * which is then read back in pieces, loaded from a file, or given to merge_list_text with digests
 * to add and remove. The form is exact to the byte, so the tests compare whole texts and expect
 * each deviation they try to be refused. In the feed tests, lines in several forms become digests,
 * which sort_unique_digests puts in list order.
 */
#include "update/list_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engines/digest_set.h"
#include "engines/list_parser.h"
#include "support/bundle_fixtures.h"
#include "testing/test_support.h"
#include "update/digest_feed.h"

namespace qorva {
namespace {

using testing::digest_text;

// The result has n entries only while digest_text gives a different digest for each index, since
// the sort also drops repeats.
std::vector<Sha256Digest> sorted_digests(size_t n) {
  std::vector<Sha256Digest> v;
  for (size_t i = 0; i < n; ++i) v.push_back(*parse_sha256_upper_hex(digest_text(i)));
  sort_unique_digests(v);
  return v;
}

// The writer is told the count up front, and its sink appends each piece to out. The checks are
// EXPECT because ASSERT returns without a value, which does not compile in a function returning a
// string.
std::string text_of(const std::vector<Sha256Digest>& v) {
  std::string out;
  ListTextWriter w(v.size(), [&](std::string_view s) -> Result<> {
    out.append(s);
    return {};
  });
  for (const auto& d : v) EXPECT_TRUE(w.add(d).ok());
  EXPECT_TRUE(w.finish().ok());
  return out;
}

// Read back in pieces of every size, the text gives the same digests, and the list loader reads
// it as the install's own lists.
TEST(ListText, WrittenTextReadsBackInPiecesOfAnySizeAndLoads) {
  testing::TempFolder dir;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{300}}) {
    const std::vector<Sha256Digest> v = sorted_digests(n);
    const std::string text = text_of(v);
    EXPECT_EQ(text.size(), list_text_size(n));
    // A digest line takes 68 bytes with its comma (two quotes, 64 digits, comma, newline) and 67
    // without, so pieces of 67, 68 and 69 bytes move the cuts around the line ends, while 1 cuts
    // between all bytes.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{67}, size_t{68}, size_t{69}, size_t{4096}}) {
      std::vector<std::string> seen;
      // Copies exactly 64 characters, so the test needs no terminating zero and keeps no pointer
      // into the reader.
      ListTextReader r([&](const char* hex) { seen.emplace_back(hex, 64); });
      for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(r.feed(text.data() + at, std::min(piece, text.size() - at)).ok());
      }
      ASSERT_TRUE(r.finish().ok()) << n << " digests in pieces of " << piece;
      ASSERT_EQ(seen.size(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], hex_upper(v[i]));
    }
    const std::string path = testing::write_file(dir / ("list" + std::to_string(n)), text);
    DigestSet loaded;
    ASSERT_TRUE(load_hash_list(path, loaded).ok);
    EXPECT_EQ(loaded.digest_count(), n);
    EXPECT_EQ(loaded.size(), n);
  }
}

TEST(ListText, ReaderRefusesAnyOtherForm) {
  const std::string a = digest_text(1), b = digest_text(2);
  // Comparing upper-case hex as strings gives the order of the bytes, because the digits come
  // before A to F in ASCII.
  const std::string lo = std::min(a, b), hi = std::max(a, b);
  const std::string head(LIST_TEXT_HEAD), tail(LIST_TEXT_TAIL);
  // The lower-case entry below is a bad list only if lo holds at least one letter.
  std::string lower = lo;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const std::string& bad : {
           // The explicit std::string matters: the loop deduces its initializer list from the
           // elements, which must all have one type.
           std::string(""), head,
           head + "\"" + lo + "\",\n" + tail,                  // a comma before the end
           head + "\"" + hi + "\",\n\"" + lo + "\"\n" + tail,  // out of order
           head + "\"" + lo + "\",\n\"" + lo + "\"\n" + tail,  // a repeat
           head + "\"" + lower + "\"\n" + tail,                // lower case
           head + "\"" + lo + "\"\n" + tail + "x",             // after the end
           "{\"file_hashes\": [\n\"" + lo + "\"\n" + tail,     // another head
           head + "\"" + lo.substr(0, 63) + "\"\n" + tail,     // short digest
       }) {
    ListTextReader r([](const char*) {});
    // Either call may refuse: a text that merely stops early can pass feed and fail only in
    // finish, which is skipped once feed has failed.
    const bool ok = r.feed(bad.data(), bad.size()).ok() && r.finish().ok();
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(ListText, WriterHoldsToItsCount) {
  const std::vector<Sha256Digest> v = sorted_digests(2);
  // Too few digests can show only at finish, while one too many is refused by add itself.
  ListTextWriter fewer(3, [](std::string_view) -> Result<> { return {}; });
  for (const auto& d : v) ASSERT_TRUE(fewer.add(d).ok());
  EXPECT_FALSE(fewer.finish().ok());
  ListTextWriter more(1, [](std::string_view) -> Result<> { return {}; });
  ASSERT_TRUE(more.add(v[0]).ok());
  EXPECT_FALSE(more.add(v[1]).ok());
}

// Runs a merge in memory; result_count is the number of digests expected afterwards. Nothing here
// calls add or finish on the writer, so the complete text has to come from merge_list_text.
Result<std::string> merged(const std::string& before, const std::vector<Sha256Digest>& add,
                           const std::vector<Sha256Digest>& remove, size_t result_count) {
  std::string out;
  ListTextWriter w(result_count, [&](std::string_view s) -> Result<> {
    out.append(s);
    return {};
  });
  size_t at = 0;
  Result<> r = merge_list_text(
      [&](char* into, size_t n) -> Result<size_t> {
        // Short reads, as a file may give them.
        const size_t k = std::min({n, before.size() - at, size_t{100000}});
        // The position at lives across calls, and at the end of the text k is 0. Since 100,000 is
        // no multiple of the 68-byte line, full reads of that size can end inside a line.
        std::memcpy(into, before.data() + at, k);
        at += k;
        return k;
      },
      before.size(), add, remove, w);
  if (!r.ok()) return r.error();
  return out;
}

// The merge gives, byte for byte, the text written anew from the changed set: at the ends of the
// list and on both sides of the reader's chunk of 65,536 lines.
TEST(ListText, MergeGivesTheTextOfTheChangedList) {
  const std::vector<Sha256Digest> base = sorted_digests(70000);
  const std::string before = text_of(base);
  // Indexes from 1,000,000 up stay clear of the 0 to 69,999 that made base, so these digests are
  // new to the list.
  const auto extra = [](size_t i) { return *parse_sha256_upper_hex(digest_text(1000000 + i)); };
  struct Case {
    std::string name;
    std::vector<size_t> removed;  // indexes into base
    std::vector<Sha256Digest> added;
  };
  Sha256Digest first{}, last{};
  last.fill(0xFF);
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, {}},
           {"the first and the last line", {0, 69999}, {}},
           {"both sides of a chunk", {65535, 65536}, {extra(1), extra(2), extra(3)}},
           {"before every line and after", {}, {first, last}},
           {"many", {1, 2, 3, 40000, 65534, 65537}, {extra(4), extra(5), extra(6), last}},
       }) {
    std::vector<Sha256Digest> add = c.added, remove, expected;
    // The additions are sorted here because the cases list them in no set order. The removals come
    // out sorted by themselves, as each case gives its indexes in ascending order.
    std::sort(add.begin(), add.end());
    for (size_t i : c.removed) remove.push_back(base[i]);
    for (size_t i = 0; i < base.size(); ++i) {
      if (std::find(c.removed.begin(), c.removed.end(), i) == c.removed.end()) {
        expected.push_back(base[i]);
      }
    }
    expected.insert(expected.end(), add.begin(), add.end());
    std::sort(expected.begin(), expected.end());
    // For the case "many" the count is 70,000 - 6 + 4 = 69,998.
    Result<std::string> got = merged(before, add, remove, expected.size());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // EXPECT_EQ would print both texts on a mismatch, each about 4.8 MB.
    EXPECT_TRUE(*got == text_of(expected)) << c.name;
  }
  // From nothing, and down to nothing.
  const std::vector<Sha256Digest> two = sorted_digests(2);
  // A failed merge becomes "x", which equals no list text, so the comparison fails without
  // touching a missing value.
  EXPECT_EQ(merged(text_of({}), two, {}, 2).value_or("x"), text_of(two));
  EXPECT_EQ(merged(text_of(two), {}, two, 0).value_or("x"), text_of({}));
}

TEST(ListText, MergeRefusesChangesThatDoNotFit) {
  const std::vector<Sha256Digest> base = sorted_digests(10);
  const std::string before = text_of(base);
  Sha256Digest absent{};
  absent.fill(0xEE);
  // In this check and the next the count fits the change (10 + 1 and 10 - 1), so only the digest
  // itself can be the reason for refusal.
  EXPECT_FALSE(merged(before, {base[3]}, {}, 11).ok());  // already there
  EXPECT_FALSE(merged(before, {}, {absent}, 9).ok());    // not there
  EXPECT_FALSE(merged(before, {absent}, {}, 10).ok());   // the count after is wrong
  EXPECT_FALSE(merged(before.substr(0, before.size() - 1), {}, {}, 10).ok());
  // One byte goes in after the head and one comes off the end, so the length stays right and only
  // the content can give the change away.
  std::string indented = before;
  indented.insert(LIST_TEXT_HEAD.size(), " ");
  indented.pop_back();
  EXPECT_FALSE(merged(indented, {}, {}, 10).ok());
}

TEST(DigestFeed, TakesBothFormsInEitherCaseAndSaysTheBadLines) {
  testing::TempFolder dir;
  const std::string a = digest_text(1), b = digest_text(2), c = digest_text(3);
  std::string lower_b = b;
  std::transform(lower_b.begin(), lower_b.end(), lower_b.begin(), ::tolower);
  // Sixteen lines: digests stand on 2, 3, 6, 7, 11 and 15, and bad ones on 8, 9, 10, 12, 13, 14
  // and 16. The comment and the two blank lines count as neither.
  std::string feed = "# a comment\n" + a + "\n" + lower_b + "\r\n\n   \n" + c +
                     ":1024:Trojan.Test\n" + a + "  # again\n" + "not a digest\n" + a.substr(1) +
                     "\n" + c + ":12x:Bad.Size\n" + c + ":*:Any.Size\n" + c + ":10:\n" + a +
                     "extra\n" + "ZZ" + a.substr(2) + "\n" + a + "\nlast without newline";
  const std::string path = testing::write_file(dir / "feed.txt", feed);
  std::vector<Sha256Digest> out;
  Result<FeedReport> r = read_digest_feed(path, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->digests, 6u);
  EXPECT_EQ(r->bad_lines, 7u);
  // Only the first five bad lines are listed by number; 14 and 16 appear in the count alone.
  EXPECT_EQ(r->bad_line_numbers, (std::vector<uint64_t>{8, 9, 10, 12, 13}));
  EXPECT_EQ(r->lines, 16u);
  // The six digests read hold a three times, c twice and b once, so three remain.
  sort_unique_digests(out);
  std::vector<std::string> hex;
  for (const auto& d : out) hex.push_back(hex_upper(d));
  std::vector<std::string> expected = {a, b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hex, expected);
  EXPECT_FALSE(read_digest_feed(dir / "missing.txt", out).ok());
}

TEST(DigestFeed, SortUniqueMatchesTheStandardSort) {
  std::vector<Sha256Digest> v;
  // Indexes 0 to 1,999 come twice, which gives the sort 2,000 repeats to drop.
  for (size_t i = 0; i < 5000; ++i) v.push_back(*parse_sha256_upper_hex(digest_text(i % 3000)));
  // Digests sharing their first two bytes, which land in one bucket.
  Sha256Digest same{};
  for (uint8_t i = 0; i < 50; ++i) {
    // The last byte runs from 49 down to 0, so these arrive in reverse and differ only in the
    // final byte compared.
    same[31] = static_cast<uint8_t>(49 - i);
    v.push_back(same);
  }
  std::vector<Sha256Digest> expected = v;
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  sort_unique_digests(v);
  EXPECT_EQ(v, expected);
}

}  // namespace
}  // namespace qorva
