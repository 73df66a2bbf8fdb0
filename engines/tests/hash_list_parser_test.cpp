// The list reader's two parsers side by side: on every input the fast path either gives up or
// gives exactly what nlohmann's SAX parser gives, and both agree with a reference built on
// nlohmann's ordinary parser and the shape table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "engines/list_parser.h"
#include "engines/tests/hash_fixtures.h"

namespace qorva {
namespace {

using namespace hash_testing;

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<std::string> entries;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << (o.ok ? "ok" : "failed: " + o.error) << " [";
  for (const auto& e : o.entries) os << e << " | ";
  return os << "]";
}

std::string entry_of_text(const std::string& s) {
  return parse_sha256_upper_hex(s) ? s : "s:" + s;
}

// The reference: the whole value parsed by nlohmann, then the shape table applied to it.
Outcome reference(const std::string& text) {
  Outcome o;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    o.error = "byte-order mark";
    return o;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    o.error = e.what();
    return o;
  }
  std::set<std::string> entries;
  auto add_element = [&](const nlohmann::json& e) {
    if (e.is_string()) {
      entries.insert(entry_of_text(e.get<std::string>()));
    } else if (e.is_number_integer() && !e.is_number_unsigned()) {
      entries.insert("v:" + std::to_string(e.get<int64_t>()));
    } else if (e.is_number_unsigned()) {
      entries.insert("v:" + std::to_string(e.get<uint64_t>()));
    } else if (e.is_number_float()) {
      entries.insert("v:" + canonical_number_text(e.get<double>()));
    } else if (e.is_boolean() || e.is_null()) {
      entries.insert("v:" + e.dump());
    } else {
      return false;
    }
    return true;
  };
  const nlohmann::json* source = nullptr;
  if (j.is_array()) {
    source = &j;
  } else if (j.is_object() && j.contains("file_hashes")) {
    source = &j["file_hashes"];
  }
  if (source && source->is_array()) {
    for (const auto& e : *source) {
      if (!add_element(e)) {
        o.error = "shape";
        return o;
      }
    }
  } else if (source && source->is_object()) {
    for (const auto& [key, value] : source->items()) entries.insert(entry_of_text(key));
  } else if (source && source->is_string()) {
    const std::string s = source->get<std::string>();
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      entries.insert(entry_of_text(s.substr(i, len)));
      i += len;
    }
  } else if (source) {
    o.error = "shape";
    return o;
  }
  o.ok = true;
  o.entries.assign(entries.begin(), entries.end());
  return o;
}

Outcome load(const std::string& path, ListParser parser, size_t chunk, bool* gave_up = nullptr) {
  DigestSet set;
  const ListLoadResult r = load_hash_list(path, set, parser, chunk);
  if (gave_up) *gave_up = r.fast_gave_up;
  Outcome o{r.ok, r.error, set.sorted_entries()};
  if (!r.ok) {
    EXPECT_EQ(set.size(), 0u);
  }
  return o;
}

// Checks one input with every parser and several read sizes; returns whether the fast path
// took it whole at every read size.
bool check_input(const TempFolder& dir, const std::string& text) {
  const std::string path = write_file(dir.file("list.json"), text);
  const Outcome ref = reference(text);
  const Outcome full = load(path, ListParser::full_only, 1 << 20);
  EXPECT_EQ(full.ok, ref.ok) << full << "\nreference: " << ref;
  if (ref.ok) {
    EXPECT_EQ(full.entries, ref.entries);
  }
  // nlohmann's message is the same whether its ordinary or its SAX parser met the error.
  if (!ref.ok && ref.error != "shape" && ref.error != "byte-order mark") {
    EXPECT_EQ(full.error, ref.error);
  }
  bool fast_took_all = true;
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    EXPECT_EQ(load(path, ListParser::automatic, chunk), full);
    bool gave_up = false;
    const Outcome fast = load(path, ListParser::fast_only, chunk, &gave_up);
    if (gave_up) {
      fast_took_all = false;
    } else {
      EXPECT_EQ(fast, full);
    }
  }
  return fast_took_all;
}

std::string text_of(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      shown += buf;
    }
  }
  return shown;
}

const std::string D = hex_of("digest");

std::string lower_hex_of(const std::string& bytes) {
  std::string s = hex_of(bytes);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(HashListParser, OrdinaryListsTakeTheFastPath) {
  TempFolder dir;
  const std::vector<std::string> ordinary = {
      "{\"file_hashes\": [\"" + D + "\", \"" + hex_of("b") + "\"]}",
      "{\r\n\t\"file_hashes\" : [\r\n\t\t\"" + D + "\"\r\n\t]\r\n}\r\n",
      "[\"" + D + "\",\"abc\",true,false,null]",
      "[\"" + lower_hex_of("digest") + "\",\"" + D + "\",\"" + lower_hex_of("digest") + "\"]",
      "{\"name\":\"QORVA \\u75c5\\u6bd2\\u5e93\",\"file_hashes\":{\"" + D +
          "\":\"Trojan.\xE6\x9C\xA8\xE9\xA9\xAC\",\"x\":[true,{\"y\":null}]}}",
      "{\"file_hashes\":\"AB\\\"\\\\\\/\\b\\f\\n\\r\\t\\uD83D\\uDE00\\u0000\"}",
      "{}",
      "[]",
      "\"text\"",
      "  null  ",
      "{\"file_hashes\":[[\"" + D + "\"]]}",
      "{\"file_hashes\":null}",
      "{\"version\": 3, \"updated\": -1.5e-3, \"file_hashes\": [\"" + D + "\", 0, -0, 12.5, 1E+2]}",
      "[18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809]",
  };
  for (const std::string& text : ordinary) {
    SCOPED_TRACE(text_of(text));
    EXPECT_TRUE(check_input(dir, text));
  }
}

TEST(HashListParser, UnusualAndBrokenInputAgreeWithNlohmann) {
  TempFolder dir;
  const std::vector<std::string> inputs = {
      "",
      " ",
      "\xEF\xBB\xBF[]",
      "[\"" + D + "\",]",
      "[\"" + D + "\"",
      "[\"" + D,
      "{\"file_hashes\":[1,2.5,-0,0,1e0,1.0,-1,18446744073709551615,18446744073709551616]}",
      "[1e400]",
      "[1e-400]",
      "[-1e400]",
      "[0.0000000000000000000000000000001e-300]",
      "[123456789012345678901234567890]",
      "[1e+]",
      "[1E5.0]",
      "[-01]",
      "[+1]",
      "[.5]",
      "[0x10]",
      "[1 2]",
      "{\"other\":-1e400,\"file_hashes\":[]}",
      "[01]",
      "[1.]",
      "[-]",
      "[tru]",
      "[truex]",
      "[nul",
      "[\"a\tb\"]",  // raw control character
      "[\"a\x7F"
      "b\"]",       // DEL is allowed
      "[\"\\x\"]",  // unknown escape
      "[\"\\u12\"]",
      "[\"\\uD800\"]",  // lone high surrogate
      "[\"\\uD800\\u0041\"]",
      "[\"\\uDC00\"]",  // lone low surrogate
      "[\"\\uD83D\\uDE00\"]",
      "[\"\xC0\xAF\"]",      // overlong
      "[\"\xED\xA0\x80\"]",  // encoded surrogate
      "[\"\xF4\x90\x80\x80\"]",
      "[\"\xE4\xB8\"]",  // cut sequence
      "[\"\xE4\xB8\xAD\"]",
      "[\"\xF0\x9F\x98\x80\"]",
      "[\"\xFF\"]",
      "[] []",
      "[]x",
      "[]\f",
      "\f[]",
      "{\"a\" \"b\"}",
      "{\"a\":}",
      "{,}",
      "{\"a\":1,}",
      "{1:2}",
      "[\"a\"\x00]",
      std::string("[\"a\0b\"]", 7),
      std::string(300, '[') + std::string(300, ']'),
      "{\"file_hashes\":" + std::string(300, '[') + std::string(300, ']') + "}",
      "{\"file_hashes\":5,\"file_hashes\":\"ab\"}",
      "{\"file_hashes\":[\"a\"],\"file_hashes\":{\"b\":1}}",
      "{\"file_\\u0068ashes\":[\"" + D + "\"]}",
      "{\"file_hashes\":[\"" + D + "\",{\"k\":[]}],\"more\":[1,2}",
  };
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text_of(text));
    check_input(dir, text);
  }
}

// Random documents, most of them then damaged byte by byte.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string doc;
    switch (pick(4)) {
      case 0:
        doc = value(0);
        break;
      case 1:
        doc = array(0);
        break;
      default:
        doc = "{" + member("\"file_hashes\"", 0) + (pick(2) ? "," + member(key(), 0) : "") + "}";
    }
    const int damage = static_cast<int>(pick(4));
    for (int i = 0; i < damage && !doc.empty(); ++i) {
      const size_t at = pick(doc.size());
      switch (pick(3)) {
        case 0:
          doc.erase(at, 1);
          break;
        case 1:
          doc.insert(at, 1, special());
          break;
        default:
          doc[at] = special();
      }
    }
    return doc;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  char special() {
    static const char chars[] = "[]{},:\"\\ 0123456789.-eEtfnul\x80\xC3\xE4\xF0\xFF\x01";
    return chars[pick(sizeof chars - 1)];
  }
  std::string ws() { return pick(4) ? "" : std::string(" \n\t\r").substr(pick(4), 1); }
  std::string str() {
    static const std::vector<std::string> bodies = {
        hex_of("x"),  hex_of("y"),      lower_hex_of("x"), "abc",    "",  "ABC",
        "\\u0041\\n", "\\uD83D\\uDE00", "\xE4\xB8\xAD",    "a\\\"b", "1", "true"};
    return "\"" + bodies[pick(bodies.size())] + "\"";
  }
  std::string key() { return pick(3) ? str() : "\"file_hashes\""; }
  std::string member(const std::string& k, int depth) {
    return ws() + k + ws() + ":" + value(depth);
  }
  std::string array(int depth) {
    std::string s = "[";
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
    return s + ws() + "]";
  }
  std::string value(int depth) {
    std::string v;
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0:
      case 1:
      case 2:
        v = str();
        break;
      case 3:
        v = std::vector<std::string>{"1", "-2.5", "1e2", "100", "0"}[pick(5)];
        break;
      case 4:
        v = std::vector<std::string>{"true", "false", "null"}[pick(3)];
        break;
      case 5:
        v = str();
        break;
      case 6:
        v = array(depth);
        break;
      default: {
        v = "{";
        const size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) v += (i ? "," : "") + member(key(), depth + 1);
        v += "}";
      }
    }
    return ws() + v + ws();
  }
  std::mt19937 rng_;
};

TEST(HashListParser, RandomDocumentsAgree) {
  TempFolder dir;
  DocumentMaker maker(20261220);
  int fast_whole = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string doc = maker.document();
    SCOPED_TRACE(text_of(doc));
    fast_whole += check_input(dir, doc);
    if (HasFailure()) break;
  }
  // The fast path must carry a fair share, or the comparison says little.
  EXPECT_GT(fast_whole, 40);
}

TEST(HashListParser, NumbersAreEntriesByValue) {
  EXPECT_EQ(canonical_number_text(1.0), "1");
  EXPECT_EQ(canonical_number_text(-0.0), "0");
  EXPECT_EQ(canonical_number_text(-3.0), "-3");
  EXPECT_EQ(canonical_number_text(0.5), "0.5");
  EXPECT_EQ(canonical_number_text(1e300), "1.0000000000000001e+300");
  TempFolder dir;
  DigestSet set;
  ASSERT_TRUE(
      load_hash_list(write_file(dir.file("n.json"), "[1, 1.0, 10e-1, \"1\", -0, 0, 0.0]"), set).ok);
  EXPECT_EQ(set.sorted_entries(), (std::vector<std::string>{"s:1", "v:0", "v:1"}));
}

TEST(HashListParser, LargeListAtEveryReadSize) {
  TempFolder dir;
  std::string text = "{\"file_hashes\":[";
  std::vector<std::string> digests;
  for (int i = 0; i < 5000; ++i) {
    digests.push_back(hex_of(std::to_string(i)));
    text += (i ? ",\n  \"" : "\"") + digests.back() + "\"";
  }
  text += "]}";
  const std::string path = write_file(dir.file("big.json"), text);
  for (size_t chunk : {size_t{61}, size_t{4096}, size_t{1} << 20}) {
    DigestSet set;
    const ListLoadResult r = load_hash_list(path, set, ListParser::fast_only, chunk);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(set.size(), digests.size());
    for (const auto& d : digests) ASSERT_TRUE(set.contains_hex(d));
    EXPECT_FALSE(set.contains_hex(hex_of("none")));
  }
}

}  // namespace
}  // namespace qorva
