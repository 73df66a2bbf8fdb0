#include "common/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace qorva {
namespace {

TEST(Text, ScoreHasFourDecimalsRoundedToNearest) {
  struct Case {
    double score;
    const char* text;
  };
  // The pair 0.49996 and 0.49994 lies on either side of a rounding boundary. 0.7f widened to
  // double is slightly below 0.7 and must still print as 0.7000.
  for (const Case& c : std::vector<Case>{{0.73, "0.7300"},
                                         {0.5, "0.5000"},
                                         {0.49996, "0.5000"},
                                         {0.49994, "0.4999"},
                                         {0.12345, "0.1235"},  // stored just above the half
                                         {0.0, "0.0000"},
                                         {1.0, "1.0000"},
                                         {0.99999, "1.0000"},
                                         {static_cast<double>(0.7f), "0.7000"}}) {
    EXPECT_EQ(format_score(c.score), c.text) << c.score;
  }
}

TEST(Text, SmallHelpers) {
  EXPECT_STREQ(bool_text(true), "True");
  EXPECT_STREQ(bool_text(false), "False");
  EXPECT_EQ(ascii_lower("SeTuP.MSI \xC3\x84"), "setup.msi \xC3\x84");
  EXPECT_TRUE(ends_with_ignore_case("A.MsI", ".msi"));
  EXPECT_FALSE(ends_with_ignore_case("msi", ".msi"));
}

TEST(Text, SplitOnSpaces) {
  using Parts = std::vector<std::string_view>;
  const std::pair<const char*, Parts> cases[] = {
      {"", {}},
      {"   ", {}},
      {"one", {"one"}},
      {"  one  two three ", {"one", "two", "three"}},
      {"a\tb  c;d", {"a\tb", "c;d"}},  // only spaces part
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(split_on_spaces(text), parts) << text;
}

// A name from outside is shown as what it is: no byte hidden, none that reorders or breaks the
// text around it, and well-formed text of any script unchanged.
TEST(Text, ShownTextMarksWhatWouldHideOrLie) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"setup.msi", "setup.msi"},
      {"\xE5\x90\x8D.exe", "\xE5\x90\x8D.exe"},                 // Chinese stays
      {"invoice\xE2\x80\xAEgpj.msi", "invoice\\u202egpj.msi"},  // right-to-left override
      {"a\xE2\x81\xA6"
       "b\xE2\x80\x8F"
       "c\xD8\x9C",
       "a\\u2066b\\u200fc\\u061c"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"back\\nslash.msi", "back\\nslash.msi"},  // a backslash is a byte like any other
      {"new\nline", "new\\nline"},
      {"bad\x80\xFF.exe", "bad\\x80\\xff.exe"},
      {"cut\xE5\x90", "cut\\xe5\\x90"},
      {"\xED\xA0\x80lone", "\\ud800lone"},  // an unpaired surrogate of a Windows name
      {"\xC2\x9B", "\\u009b"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(shown_text(raw), shown) << raw;
  // The log's escape leaves ill-formed bytes to shown_text and marks the same controls.
  EXPECT_EQ(escape_control_characters("x\xE2\x80\xAEy\x80"), "x\\u202ey\x80");
}

}  // namespace
}  // namespace qorva
