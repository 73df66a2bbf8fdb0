// The list file byte for byte, checked against a writer of its own made from the format's rules
// alone (not from the JSON library's printer).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/install_paths.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using nlohmann::ordered_json;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Writes s as a JSON string with few escapes: the quote, the backslash and the bytes below 0x20.
// The loop takes unsigned char because a signed one would make UTF-8 bytes negative, so they would
// pass the c < 0x20 test and come out as escapes. 0x7f and everything above it are left alone.
std::string escaped(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // UTF-8 passes as itself
        }
    }
  }
  return out + "\"";
}

// Appends v to out and calls itself for members and elements. The caller has already written
// whatever stands before v on its line, so only the lines inside a container and its closing
// bracket are indented here: at level 1 that is four spaces inside and two before the bracket.
// Lines end in CRLF whatever the platform.
void write_value(const ordered_json& v, int level, std::string& out) {
  const std::string inner((level + 1) * 2, ' '), outer(level * 2, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\r\n";
    size_t i = 0;
    for (auto& [key, value] : v.items()) {
      out += inner + escaped(key) + ": ";
      write_value(value, level + 1, out);
      // ++i counts the member just written, so a comma follows all but the last: with two members
      // the test is 1 < 2, then 2 < 2.
      out += ++i < v.size() ? ",\r\n" : "\r\n";
    }
    out += outer + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\r\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += inner;
      write_value(v[i], level + 1, out);
      out += i + 1 < v.size() ? ",\r\n" : "\r\n";
    }
    out += outer + "]";
  } else if (v.is_string()) {
    out += escaped(v.get<std::string>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_null()) {
    out += "null";
  } else if (v.is_number_unsigned()) {
    // Asked before is_number_integer, which is true for unsigned numbers too; through int64_t the
    // 18446744073709551615 used below would come out as -1.
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else {
    ADD_FAILURE() << "no floating-point members in these fixtures";
  }
}

std::string independent_list_text(const std::vector<ordered_json>& items) {
  std::string out;
  write_value(ordered_json(items), 0, out);
  return out;
}

// Builds a record with the seven members in the order the store gives its own. ordered_json keeps
// that order, which the byte comparison depends on; the id, time and size are the same for all
// records made here.
ordered_json item(const std::string& name, const std::string& path, const std::string& reason) {
  return {{"id", "q_20250102_030405_1"},
          {"name", name},
          {"path", path},
          {"quarantined_path", "C:\\Users\\u\\QORVA_Quarantine\\" + name + ".vir"},
          {"time", "2025-01-02 03:04:05"},
          {"size", 52428800},
          {"reason", reason}};
}

TEST(QuarantineListFile, EmptyListIsBrackets) {
  EXPECT_EQ(testing::must(quarantine_list_text({})), "[]");
  EXPECT_EQ(independent_list_text({}), "[]");
}

TEST(QuarantineListFile, OneItemExactly) {
  const std::string expected =
      "[\r\n"
      "  {\r\n"
      "    \"id\": \"q_20250102_030405_1\",\r\n"
      "    \"name\": \"病毒.exe\",\r\n"
      "    \"path\": \"C:\\\\Users\\\\u\\\\病毒.exe\",\r\n"
      "    \"quarantined_path\": \"C:\\\\Users\\\\u\\\\QORVA_Quarantine\\\\病毒.exe.vir\",\r\n"
      "    \"time\": \"2025-01-02 03:04:05\",\r\n"
      "    \"size\": 52428800,\r\n"
      "    \"reason\": \"\"\r\n"
      "  }\r\n"
      "]";
  EXPECT_EQ(testing::must(quarantine_list_text({item("病毒.exe", "C:\\Users\\u\\病毒.exe", "")})),
            expected);
}

TEST(QuarantineListFile, MatchesTheIndependentWriter) {
  ordered_json odd_order = {{"reason", "x"}, {"size", 0}, {"id", "q_1"}, {"name", "z"}};
  ordered_json extras = item("a.exe", "/tmp/a.exe", "Trojan");
  extras["nested"] = {
      {"list", {1, -2, true, nullptr, ordered_json::array(), ordered_json::object()}},
      {"big", 18446744073709551615ull}};
  const std::vector<std::pair<const char*, std::vector<ordered_json>>> cases = {
      {"plain", {item("a.exe", "/home/u/a.exe", "Trojan.Win32")}},
      {"Chinese and emoji", {item("样本 😀.exe", "/home/用户/样本 😀.exe", "高危")}},
      {"quotes and backslashes", {item("say \"hi\".exe", "C:\\a\\\"b\"\\say.exe", "\\\\")}},
      {"control characters", {item("t\tn\nr\rb\bf\f", "\x01\x1f\x7f", std::string("nul\0x", 5))}},
      {"line separators", {item("\xE2\x80\xA8\xE2\x80\xA9", "", "")}},
      {"several, members in their own order",
       {item("a", "b", "c"), odd_order, ordered_json::object(), extras}},
  };
  for (const auto& [what, items] : cases) {
    SCOPED_TRACE(what);
    const std::string bytes = testing::must(quarantine_list_text(items));
    EXPECT_EQ(bytes, independent_list_text(items));
    EXPECT_EQ(testing::must(parse_quarantine_list(bytes)), items);
    EXPECT_NE(bytes.back(), '\n');
  }
}

TEST(QuarantineListFile, TextThatIsNotUtf8IsRefused) {
  EXPECT_FALSE(quarantine_list_text({item("bad\xFF", "", "")}).ok());
}

// Damaged list files: parsing either refuses or yields items that write and read back alike.
TEST(QuarantineListFile, DamagedTextNeverBreaksReadingOrWriting) {
  ordered_json odd = item("样本.exe", "C:\\x\\样本.exe", "r");
  odd["size"] = 1.5e300;
  odd["extra"] = {{"deep", {nullptr, false, -1, 0.25}}};
  const std::string valid =
      testing::must(quarantine_list_text({item("a.exe", "/a.exe", "x"), odd}));
  const std::string alphabet = "[]{}\",:0123456789.eE-+ \r\ntrufalsn\\u\xE6\xA0\xB7";
  std::mt19937 rng(99);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
      if (text.empty()) text = "[";
    }
    const Result<std::vector<ordered_json>> items = parse_quarantine_list(text);
    if (!items.ok()) continue;
    ++parsed;
    const std::string written = testing::must(quarantine_list_text(*items));
    EXPECT_EQ(testing::must(parse_quarantine_list(written)), *items) << text;
  }
  EXPECT_GT(parsed, 100);  // the damage left enough lists readable to mean something
}

TEST(QuarantineListFile, TheStoreWritesTheseBytes) {
  TempFolder tmp;
  // Windows names hold no quotation marks or control characters; there the path's
  // backslashes are what the list must escape.
#ifdef _WIN32
  const std::string folder = "目录 q";
  const char* const names[] = {"a.exe", "a.exe", "病毒.exe"};
#else
  const std::string folder = "目录 \"q\"";
  const char* const names[] = {"a.exe", "a.exe", "病毒\t.exe"};
#endif
  QuarantineManager store(tmp / "q");
  for (const char* name : names) {
    const std::string path = join_path(join_path(tmp / "src", folder), name);
    testing::write_utf8_file(path, name);
    ASSERT_TRUE(store.add_file_copy(path, "高危 \"引号\""));
  }
  ASSERT_TRUE(store.delete_file(store.get_items()[1]["id"].get<std::string>()));
  const std::string bytes = read_file(tmp / ("q/" + std::string(QUARANTINE_INFO_NAME)));
  EXPECT_EQ(bytes, independent_list_text(store.get_items()));
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // A name whose text is not shown as it is (the tab) gives its copy a name made from the
  // shown form: the copy's name is ours, and the list then holds it as it is.
#ifdef _WIN32
  const std::string third = std::string(names[2]) + ".vir";
#else
  const std::string third = "病毒_t.exe.vir";
#endif
  EXPECT_EQ(testing::quarantine_names(tmp / "q"),
            (std::vector<std::string>{"a.exe.vir", QUARANTINE_INFO_NAME, third}));
}

// The limits hold alike for what is written and what is read: a list the store may write it
// can read back, and one past a limit is refused both ways.
TEST(QuarantineListFile, LimitsAreTheSameForWritingAndReading) {
  auto too_large = [](const auto& result) { return !result.ok() && is_too_large(result.error()); };
  auto at_limit_then_over = [&](std::vector<ordered_json> items, auto one_more) {
    const std::string text = testing::must(quarantine_list_text_within_limits(items));
    EXPECT_EQ(text, testing::must(quarantine_list_text(items)));
    EXPECT_EQ(testing::must(parse_quarantine_list(text)).size(), items.size());
    one_more(items);
    EXPECT_TRUE(too_large(quarantine_list_text_within_limits(items)));
    EXPECT_TRUE(too_large(parse_quarantine_list(testing::must(quarantine_list_text(items)))));
  };
  {
    SCOPED_TRACE("values");
    // One item whose member holds an array: its elements, the member and the item.
    ordered_json item = {{"extra", ordered_json::array()}};
    for (size_t i = 0; i + 1 < QUARANTINE_LIST_MAX_VALUES; ++i) item["extra"].push_back(0);
    at_limit_then_over({item}, [](auto& items) { items[0]["extra"].push_back(0); });
  }
  {
    SCOPED_TRACE("items");
    at_limit_then_over(std::vector<ordered_json>(QUARANTINE_LIST_MAX_ITEMS, {{"id", "q"}}),
                       [](auto& items) {
                         items.push_back({{"id", "q"}});
                       });
  }
  // Bytes on the writing side (the store's file-size test has the reading side): 30 bytes of
  // the text are not the name (brackets, braces, the key, line ends, indents).
  std::vector<ordered_json> long_name = {
      {{"name", std::string(QUARANTINE_LIST_MAX_BYTES - 30, 'x')}}};
  EXPECT_EQ(testing::must(quarantine_list_text_within_limits(long_name)).size(),
            QUARANTINE_LIST_MAX_BYTES);
  long_name[0]["name"].get_ref<std::string&>().push_back('x');
  EXPECT_TRUE(too_large(quarantine_list_text_within_limits(long_name)));
}

}  // namespace
}  // namespace qorva
