#include "common/utf8.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qorva {
namespace {

// Runs one decoder over the bytes in pieces. Each cut is an end offset, so cuts must ascend and
// not exceed the size: {2} on five bytes feeds bytes 0 to 1, then 2 to 4. With no cuts everything
// goes in one feed.
std::vector<uint32_t> decode(const std::string& bytes, const std::vector<size_t>& cuts) {
  std::vector<uint32_t> out;
  Utf8Decoder d;
  size_t at = 0;
  auto feed_to = [&](size_t end) {
    d.feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, end - at,
           [&](uint32_t cp) { out.push_back(cp); });
    at = end;
  };
  for (size_t cut : cuts) feed_to(cut);
  feed_to(bytes.size());
  d.finish();
  return out;
}

struct Case {
  const char* what;
  // Built from a literal, which ends at its first zero byte, so a case cannot hold one that way.
  // Literals are split before a letter such as A because a hex escape would swallow it as another
  // digit.
  std::string bytes;
  std::vector<uint32_t> code_points;
};

// Each maximal ill-formed subpart is dropped and the byte after it taken afresh.
const std::vector<Case> CASES = {
    {"ASCII and every length",
     "a\xC2\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
     {'a', 0xA9, 0x4E2D, 0x1F600}},
    {"Unicode's example of maximal subparts",
     "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     {'a', 'b', 'c', 'd'}},
    {"lone continuation bytes",
     "\x80\xBF"
     "A",
     {'A'}},
    {"bytes that begin nothing",
     "\xC0\xC1\xF5\xFF"
     "A",
     {'A'}},
    {"overlong two-byte form",
     "\xC0\xAF"
     "A",
     {'A'}},
    {"overlong three-byte form",
     "\xE0\x80\xAF"
     "A",
     {'A'}},
    {"overlong four-byte form",
     "\xF0\x80\x80\xAF"
     "A",
     {'A'}},
    {"encoded surrogates",
     "\xED\xA0\x80\xED\xBF\xBF"
     "A",
     {'A'}},
    {"largest scalar values kept",
     "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
     {0xD7FF, 0xE000, 0x10FFFF}},
    {"above U+10FFFF",
     "\xF4\x90\x80\x80"
     "A",
     {'A'}},
    {"a cut sequence keeps the byte that cut it",
     "\xE4\xB8"
     "A\xF0\x9F\x98"
     "B",
     {'A', 'B'}},
    {"a cut sequence before another lead", "\xE4\xC2\xA9", {0xA9}},
    {"a sequence cut by the end", "A\xF0\x9F\x98", {'A'}},
    // After an E0, ED, F0 or F4 lead is cut short, the next sequence has the ordinary range.
    {"after a cut E0",
     "\xE0"
     "A\xC2\x80",
     {'A', 0x80}},
    {"after a cut ED",
     "\xED"
     "A\xC2\xA0",
     {'A', 0xA0}},
    {"after a cut F4",
     "\xF4"
     "A\xC2\x90",
     {'A', 0x90}},
    {"after a cut F0",
     "\xF0"
     "A\xE1\x80\x80",
     {'A', 0x1000}},
    {"after a cut ED, a three-byte form", "\xED\xC2\xA9\xE1\xA0\x80", {0xA9, 0x1800}},
};

TEST(Utf8, MaximalSubpartsDroppedWholeOrInChunks) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.bytes, {}), c.code_points);
    // Every place of a single cut, and one byte at a time.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      // Cuts at 0 and at the full size make one of the two pieces empty, so feeding zero bytes is
      // covered too.
      EXPECT_EQ(decode(c.bytes, {cut}), c.code_points) << "cut at " << cut;
    }
    std::vector<size_t> every;
    // Cuts at 1 up to size - 1, with the final feed in decode, give pieces of one byte.
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(decode(c.bytes, every), c.code_points);
  }
}

TEST(Utf8, TextHelpers) {
  // FF begins no sequence and the last E4 lacks its continuation bytes; both go, while the
  // complete character between them stays.
  EXPECT_EQ(utf8_drop_ill_formed("a\xFF"
                                 "b\xE4\xB8\xAD\xE4"),
            "ab\xE4\xB8\xAD");
  EXPECT_TRUE(utf8_is_valid("a\xE4\xB8\xAD"));
  EXPECT_TRUE(utf8_is_valid(""));
  // In turn: a sequence cut by the end, an overlong form, a lone continuation byte and an encoded
  // surrogate.
  for (const std::string bad : {"\xE4\xB8", "\xC0\xAF", "a\x80", "\xED\xA0\x80"}) {
    EXPECT_FALSE(utf8_is_valid(bad));
    EXPECT_FALSE(utf8_to_utf16(bad));
  }
  // U+1F600 lies above U+FFFF and takes the surrogate pair D83D DE00, so the result has four
  // units.
  EXPECT_EQ(utf8_to_utf16("a\xE4\xB8\xAD\xF0\x9F\x98\x80"), std::u16string(u"a\u4E2D\U0001F600"));
  EXPECT_EQ(utf16_to_utf8(u"a\u4E2D\U0001F600"), std::string("a\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800))));
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))));
  // A high surrogate followed by an ordinary letter, besides the lone high and lone low ones
  // above.
  EXPECT_FALSE(utf16_to_utf8(std::u16string{char16_t(0xD800), u'a'}));
}

// Each length's first and last value, as the decoder reads them back.
TEST(Utf8, AppendAtEveryLengthBoundary) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // Starts non-empty to show that the bytes are added after what is there.
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + bytes) << std::hex << cp;
    EXPECT_EQ(decode(bytes, {}), std::vector<uint32_t>{cp}) << std::hex << cp;
  }
}

// Every UTF-16 name, lone surrogates included, has one WTF-8 form that gives it back; texts that
// would make two forms of one name are refused.
TEST(Wtf8, EveryWindowsNameSurvivesTheTripAndNoOtherFormIsTaken) {
  const std::u16string names[] = {u"setup.exe",
                                  u"\u540d.exe",
                                  u"\U0001F600",
                                  std::u16string(1, u'\xD800'),
                                  std::u16string{u'a', u'\xDC00', u'b'},
                                  std::u16string{u'\xDBFF', u'\xDBFF', u'\xDFFF'},
                                  std::u16string{u'\xDFFF', u'\xD800'}};
  for (const std::u16string& name : names) {
    const std::string bytes = utf16_to_wtf8(name);
    EXPECT_EQ(wtf8_to_utf16(bytes), name) << bytes;
    if (const auto utf8 = utf16_to_utf8(name)) {
      EXPECT_EQ(bytes, *utf8);  // plain UTF-8 when it can be
    }
  }
  EXPECT_EQ(utf16_to_wtf8(std::u16string(1, u'\xD800')), "\xED\xA0\x80");
  EXPECT_FALSE(wtf8_to_utf16("\xED\xA0\xBD\xED\xB8\x80"));  // U+1F600 has a four-byte form
  EXPECT_FALSE(wtf8_to_utf16("bad\xFF"));
  EXPECT_FALSE(wtf8_to_utf16("\xED\xA0"));
}

}  // namespace
}  // namespace qorva
