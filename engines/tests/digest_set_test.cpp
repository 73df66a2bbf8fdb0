#include "engines/digest_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qorva {
namespace {

Sha256Digest digest_with_tail(uint32_t n) {
  // Made-up digests that differ only in their last four bytes.
  Sha256Digest d{};
  d.fill(0x11);
  d[28] = static_cast<uint8_t>(n >> 24);
  d[29] = static_cast<uint8_t>(n >> 16);
  d[30] = static_cast<uint8_t>(n >> 8);
  d[31] = static_cast<uint8_t>(n);
  return d;
}

TEST(DigestSet, GrowsAndFindsExactlyItsMembers) {
  // Without a reservation the table grows many times; every member must survive each rehash.
  enum class Way { one_by_one, reserved, batched };
  for (const Way way : {Way::one_by_one, Way::reserved, Way::batched}) {
    DigestSet set;
    if (way == Way::reserved) set.reserve(20000);
    std::mt19937_64 rng(7);
    std::vector<Sha256Digest> members, strangers;
    for (int i = 0; i < 20000; ++i) {
      Sha256Digest d;
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      (i % 2 ? strangers : members).push_back(d);
    }
    if (way == Way::batched) {
      // Batches of odd sizes, each with repeats inside it and the zero digest among them.
      std::vector<Sha256Digest> input;
      for (const auto& d : members) input.insert(input.end(), {d, d});
      input.insert(input.begin() + 5, Sha256Digest{});
      for (size_t at = 0, n = 1; at < input.size(); at += n, n = n % 37 + 3) {
        set.add_digests(input.data() + at, std::min(n, input.size() - at));
      }
      ASSERT_TRUE(set.contains(Sha256Digest{}));
      members.push_back(Sha256Digest{});
    } else {
      for (const auto& d : members) set.add_text(hex_upper(d));
      for (const auto& d : members) set.add_text(hex_upper(d));  // duplicates collapse
    }
    EXPECT_EQ(set.size(), members.size());
    EXPECT_EQ(set.digest_count(), members.size());
    for (const auto& d : members) ASSERT_TRUE(set.contains(d));
    for (const auto& d : strangers) ASSERT_FALSE(set.contains(d));
  }
}

TEST(DigestSet, ClusteredDigestsAndTheZeroDigest) {
  DigestSet set;
  for (uint32_t i = 0; i < 5000; ++i) set.add_text(hex_upper(digest_with_tail(i * 2)));
  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(set.contains(digest_with_tail(i * 2)));
    ASSERT_FALSE(set.contains(digest_with_tail(i * 2 + 1)));
  }
  // The zero digest is the empty-slot marker inside the table; it is still an entry.
  const Sha256Digest zero{};
  EXPECT_FALSE(set.contains(zero));
  set.add_text(std::string(64, '0'));
  set.add_text(std::string(64, '0'));
  EXPECT_TRUE(set.contains(zero));
  EXPECT_EQ(set.size(), 5001u);
  EXPECT_TRUE(DigestSet().contains(digest_with_tail(1)) == false);
}

TEST(DigestSet, OtherEntriesCountButNeverMatch) {
  const Sha256Digest d = sha256("x");
  const std::string hex = hex_upper(d);
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  DigestSet set;
  for (const std::string& e : {lower, " " + hex, hex.substr(1), hex + "0", std::string("1")}) {
    set.add_text(e);
  }
  set.add_other_value("1");  // the number 1, apart from the text "1"
  set.add_other_value("1");
  set.add_other_value("null");
  EXPECT_EQ(set.size(), 7u);
  EXPECT_EQ(set.digest_count(), 0u);
  EXPECT_FALSE(set.contains(d));
  EXPECT_FALSE(set.contains_hex(hex));
  EXPECT_FALSE(set.contains_hex(lower));
  set.add_text(hex);
  EXPECT_TRUE(set.contains_hex(hex));
  EXPECT_FALSE(set.contains_hex(lower));  // case-sensitive

  // Lower-case digests are kept compactly, yet each is still its own text entry.
  DigestSet lower_only;
  lower_only.add_text(lower);
  lower_only.add_text(lower);
  lower_only.add_text(hex);
  EXPECT_EQ(lower_only.size(), 2u);
  EXPECT_EQ(lower_only.sorted_entries(), (std::vector<std::string>{hex, "s:" + lower}));

  DigestSet same;
  same.add_text(hex);
  EXPECT_FALSE(set == same);
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(d));
  set.add_text(hex);
  EXPECT_TRUE(set == same);
}

// The other entries are kept by their bytes: every length (empty, many blocks long, with
// zero bytes inside), through every growth of the table, equal sets whatever the order.
TEST(DigestSet, OtherEntriesOfEveryLengthSurviveGrowth) {
  std::vector<std::string> texts = {"", std::string("a\0b", 3), std::string(127, 'x'),
                                    std::string(128, 'x'), std::string(5 << 20, 'y')};
  for (int i = 0; i < 30000; ++i) texts.push_back("t" + std::to_string(i * 7919));
  DigestSet forward, backward;
  for (const std::string& t : texts) {
    forward.add_text(t);
    forward.add_other_value(t);
  }
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    backward.add_other_value(*it);
    backward.add_text(*it);
    backward.add_text(*it);
  }
  EXPECT_EQ(forward.size(), 2 * texts.size());
  EXPECT_TRUE(forward == backward);
  const std::vector<std::string> entries = forward.sorted_entries();
  ASSERT_EQ(entries.size(), 2 * texts.size());
  for (const std::string& t : texts) {
    EXPECT_TRUE(std::binary_search(entries.begin(), entries.end(), "s:" + t)) << t.size();
    EXPECT_TRUE(std::binary_search(entries.begin(), entries.end(), "v:" + t)) << t.size();
  }
  backward.add_text("one more");
  EXPECT_FALSE(forward == backward);
}

}  // namespace
}  // namespace qorva
