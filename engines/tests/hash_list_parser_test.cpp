// The list reader's two parsers side by side: on every input the fast path either gives up or
// gives exactly what nlohmann's SAX parser gives, and both agree with a reference built on
// nlohmann's parser (numbers read by their literal) and the shape table.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "engines/list_parser.h"
#include "engines/tests/hash_fixtures.h"

namespace qorva {
namespace {

using namespace hash_testing;

// One load's result in comparable form. The defaulted equality covers the error text as well as
// the entries, so two parsers that both refuse an input must also refuse it with the same message.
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

// Names a text the way the loaded set lists it: a digest stands as it is, other text gets the
// prefix "s:". The prefix keeps the text "1" (s:1) apart from the number 1 (v:1).
std::string entry_of_text(const std::string& s) {
  return parse_sha256_upper_hex(s) ? s : "s:" + s;
}

// nlohmann with long double numbers: its grammar and its error texts, while numbers up to
// about 1e4932 still parse (the loader's own limit is none at all).
using WideJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, long double>;

// The whole value as a tree, each number held by its canonical text (as binary bytes, a type
// no list file can hold), a later member replacing an earlier one of the same name.
class TreeBuilder {
 public:
  // Null until the first value is placed. After a failed parse it may hold a partial tree, so it
  // is read only once sax_parse has returned true.
  nlohmann::json root;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  // Integers arrive already converted, so their text is rebuilt from the value. A literal that
  // fits neither 64-bit type comes through number_float instead, which ignores the rounded value
  // and keeps the literal: 18446744073709551616 loses no digit.
  bool number_integer(std::int64_t v) { return number(std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return number(std::to_string(v)); }
  bool number_float(long double, const std::string& text) { return number(text); }
  bool string(std::string& s) { return put(s); }
  // Part of the SAX interface; JSON text has no binary values, so no event arrives here.
  bool binary(WideJson::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  // One name is enough even with nested objects: a member's value is placed as soon as it begins,
  // so place() has used the name before an inner object can overwrite it.
  bool key(std::string& k) { return key_ = k, true; }
  bool end_object() { return stack_.pop_back(), true; }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_array() { return stack_.pop_back(), true; }
  // Returning false makes sax_parse return false too; the message is kept to be compared with the
  // loader's.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }

 private:
  bool number(const std::string& literal) {
    const std::string text = canonical_number_text(literal);
    return put(nlohmann::json::binary({text.begin(), text.end()}));
  }
  // Stores a value where the parse stands: as the root, at the end of the open array, or under
  // key_ in the open object. The returned address stays valid while that container is open, since
  // its parent receives nothing until it is popped: in [[1],2] the outer array may reallocate for
  // the 2, but the pointer to the inner array is gone by then.
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) return &(root = std::move(v));
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key_] = std::move(v));
  }
  bool put(nlohmann::json v) { return place(std::move(v)), true; }
  // place() runs before the push, because it files the new container under the one that is still
  // on top of the stack.
  bool open(nlohmann::json v) { return stack_.push_back(place(std::move(v))), true; }
  // The open containers, outermost first, as pointers into root.
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// The reference: the whole value parsed by nlohmann into a tree, then the shape table applied.
Outcome reference(const std::string& text) {
  Outcome o;
  // nlohmann's lexer skips a leading byte-order mark, so the refusal has to come before the parse.
  // The error word is this reference's own marker, not the loader's message.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    o.error = "byte-order mark";
    return o;
  }
  TreeBuilder tree;
  // sax_parse is strict by default: anything but whitespace after the first value is an error, so
  // "[] []" fails.
  if (!WideJson::sax_parse(text, &tree)) {
    o.error = tree.error;
    return o;
  }
  const nlohmann::json& j = tree.root;
  // A set sorts the entries and drops duplicates, which makes them comparable with
  // sorted_entries().
  std::set<std::string> entries;
  // Adds one array element. A nested array or object returns false, which refuses the whole list
  // rather than skipping the element.
  auto add_element = [&](const nlohmann::json& e) {
    if (e.is_string()) {
      entries.insert(entry_of_text(e.get<std::string>()));
    } else if (e.is_binary()) {
      entries.insert("v:" + std::string(e.get_binary().begin(), e.get_binary().end()));
    } else if (e.is_boolean() || e.is_null()) {
      entries.insert("v:" + e.dump());
    } else {
      return false;
    }
    return true;
  };
  // Stays null when the document holds no list, as with {} or a bare text; that counts as a
  // successful load without entries.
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
    // Just the names become entries; the values may have any shape, nested ones included.
    for (const auto& [key, value] : source->items()) entries.insert(entry_of_text(key));
  } else if (source && source->is_string()) {
    const std::string s = source->get<std::string>();
    // A text is split into its characters: "ab" gives s:a and s:b. The lead byte alone tells the
    // length (0xE4 is below 0xF0, so 3 bytes). That suffices, and i cannot run past the end,
    // because the parser has already refused malformed UTF-8.
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      entries.insert(entry_of_text(s.substr(i, len)));
      i += len;
    }
  } else if (source) {
    // Null, booleans and numbers land here: a file_hashes member that is present must hold a list,
    // so {"file_hashes":null} fails where {} loads.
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
  // A refused list must leave the set empty, even when good entries stood before the error.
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
  // The yardstick: the full parser with a read size larger than these inputs. It is held against
  // the reference first, then the other runs are held against it.
  const Outcome full = load(path, ListParser::full_only, 1 << 20);
  // Only success is compared for every input. The errors "shape" and "byte-order mark" are the
  // reference's own words, so the messages are compared further down just for nlohmann's errors.
  EXPECT_EQ(full.ok, ref.ok) << full << "\nreference: " << ref;
  if (ref.ok) {
    EXPECT_EQ(full.entries, ref.entries);
  }
  // nlohmann's message is the same whether its ordinary or its SAX parser met the error.
  if (!ref.ok && ref.error != "shape" && ref.error != "byte-order mark") {
    EXPECT_EQ(full.error, ref.error);
  }
  bool fast_took_all = true;
  // With a read size of 1 each byte boundary is also a read boundary, so literals, escapes and
  // UTF-8 sequences are cut at every place; 1 << 20 takes these inputs in one read.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    EXPECT_EQ(load(path, ListParser::automatic, chunk), full);
    bool gave_up = false;
    const Outcome fast = load(path, ListParser::fast_only, chunk, &gave_up);
    // Giving up is a permitted answer and its outcome is not compared. An answer that stands must
    // match in full, error text included.
    if (gave_up) {
      fast_took_all = false;
    } else {
      EXPECT_EQ(fast, full);
    }
  }
  return fast_took_all;
}

// Makes an input printable for the failure trace, with bytes outside printable ASCII as \xNN. That
// is four characters and a terminator, which fit in buf.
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
  // tolower is defined for unsigned char values and EOF, so a plain char, which may be negative,
  // is cast first.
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
  // True means that the fast path gave the final answer, not that the list loaded: the nested
  // array and {"file_hashes":null} are refused for their shape, and the fast path must refuse them
  // itself.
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
      // Broken after a number beyond doubles: nlohmann's "last read" still shows its text.
      "[1e400 tx]",
      "[1e400,\n tx]",
      "[-1e400.5]",
      "[1.5e400 , 1e-400, x]",
      "[1e400 \"a\" x]",
      "{\"a\":1e400 nul}",
      "[" + std::string(310, '9') + " fals]",
      "[" + std::string(310, '9') + ".25 -]",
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
  // The return value does not matter here: the fast path may give up on these inputs, as long as
  // the answers it does give agree.
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text_of(text));
    check_input(dir, text);
  }
}

// Random documents, most of them then damaged byte by byte.
class DocumentMaker {
 public:
  // A fixed seed makes a run repeatable with the same standard library; the distributions may draw
  // differently in another one.
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  // A quarter of the documents are a bare value, a quarter an array and half an object that begins
  // with file_hashes. Then 0 to 3 single-byte damages follow, so a quarter stay as they were
  // built.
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
    // The check for an empty document guards pick(), which needs at least one choice: with 0, n -
    // 1 would wrap to the largest size_t and the index would fall outside the text.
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
  // Bytes likely to break or change a document: structure, digits, letters of the literals, UTF-8
  // bytes without their partners and a control character. The "- 1" leaves out the array's
  // terminating zero.
  char special() {
    static const char chars[] = "[]{},:\"\\ 0123456789.-eEtfnul\x80\xC3\xE4\xF0\xFF\x01";
    return chars[pick(sizeof chars - 1)];
  }
  // Empty three times in four, otherwise one of the four whitespace characters JSON allows.
  std::string ws() { return pick(4) ? "" : std::string(" \n\t\r").substr(pick(4), 1); }
  std::string str() {
    // Bodies are JSON source, already escaped. One digest stands in both letter cases, and "1" and
    // "true" as texts must not merge with the number and the literal.
    static const std::vector<std::string> bodies = {
        hex_of("x"),  hex_of("y"),      lower_hex_of("x"), "abc",    "",  "ABC",
        "\\u0041\\n", "\\uD83D\\uDE00", "\xE4\xB8\xAD",    "a\\\"b", "1", "true"};
    return "\"" + bodies[pick(bodies.size())] + "\"";
  }
  // One name in three is file_hashes, so that objects with the member twice turn up as well.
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
    // Below depth 4 arrays and objects are among the choices; from there on pick(6) leaves out the
    // last two cases, which ends the recursion.
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0:
      case 1:
      case 2:
        v = str();
        break;
      case 3:
        // "1e2" and "100" are one value in two spellings, and -1.5e400 lies beyond the range of
        // double.
        v = std::vector<std::string>{"1", "-2.5", "1e2", "100", "0", "-1.5e400"}[pick(6)];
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
    // Stops at the first document that fails, so the report shows one trace instead of hundreds.
    if (HasFailure()) break;
  }
  // The fast path must carry a fair share, or the comparison says little.
  EXPECT_GT(fast_whole, 40);
}

// The rows also fix the layout: 21 digits are written plainly while 22 get an exponent (e+21), and
// 0.000001 stays plain while the next smaller power is 1e-7. Some exponents exceed 64 bits, so
// 99e99999999999999999999 becoming 9.9e+100000000000000000000 needs a carry that no built-in
// 64-bit integer holds.
TEST(HashListParser, NumbersAreEntriesByExactValue) {
  // Literals of one value share a text; the text keeps every digit of the value.
  const std::vector<std::pair<std::vector<const char*>, const char*>> same_value = {
      {{"1", "1.0", "10e-1", "1e0", "0.1E1", "100e-2"}, "1"},
      {{"0", "-0", "0.0", "-0e5", "0e-99999999999999999999"}, "0"},
      {{"-3", "-3.000", "-0.3e1"}, "-3"},
      {{"0.5", "5e-1", "0.50"}, "0.5"},
      {{"-0.0015", "-1.5e-3"}, "-0.0015"},
      {{"1E+2", "100", "1e2"}, "100"},
      {{"1e300", "10e299", "0.001e303"}, "1e+300"},
      {{"1e400", "10e399"}, "1e+400"},
      {{"1e-7", "0.0000001"}, "1e-7"},
      {{"0.000001"}, "0.000001"},
      {{"123456789012345678901"}, "123456789012345678901"},
      {{"1234567890123456789012"}, "1.234567890123456789012e+21"},
      {{"18446744073709551616"}, "18446744073709551616"},
      {{"0.10000000000000001"}, "0.10000000000000001"},
      {{"1e99999999999999999999", "10e99999999999999999998", "0.01e100000000000000000001"},
       "1e+99999999999999999999"},
      {{"-25e-100000000000000000000"}, "-2.5e-99999999999999999999"},
      {{"1e-99999999999999999999"}, "1e-99999999999999999999"},
      {{"99e99999999999999999999"}, "9.9e+100000000000000000000"},
  };
  std::set<std::string> texts;
  for (const auto& [literals, text] : same_value) {
    for (const char* literal : literals) EXPECT_EQ(canonical_number_text(literal), text) << literal;
    // A failed insert means that two rows share a text, which would merge different values into
    // one entry.
    EXPECT_TRUE(texts.insert(text).second) << text;
  }

  TempFolder dir;
  DigestSet set;
  // Seven elements leave three entries: the spellings of 1 merge, those of 0 merge with -0, and
  // the text "1" stays apart.
  ASSERT_TRUE(
      load_hash_list(write_file(dir.file("n.json"), "[1, 1.0, 10e-1, \"1\", -0, 0, 0.0]"), set).ok);
  EXPECT_EQ(set.sorted_entries(), (std::vector<std::string>{"s:1", "v:0", "v:1"}));
}

// Numbers no double holds, or that doubles would merge, load as entries of their own.
TEST(HashListParser, NumbersBeyondDoublesLoad) {
  TempFolder dir;
  const std::string text = "{\"file_hashes\": [\"" + D +
                           "\", 1e400, 2e400, 10e399, -1e400, 1e-400, 1e5000, "
                           "18446744073709551616, 18446744073709551617, 0.1, 0.10000000000000001, "
                           "123456789012345678901234567890, 123456789012345678901234567891], "
                           "\"other\": -1e99999}";
  const std::string path = write_file(dir.file("big.json"), text);
  // Twelve entries from thirteen elements, since 10e399 is 1e400 again. The order is by bytes, so
  // '-' comes before the digits and the digest before the "v:" entries. The member "other" adds
  // nothing, but its huge number must not fail the load.
  const std::vector<std::string> expected = {
      D,
      "v:-1e+400",
      "v:0.1",
      "v:0.10000000000000001",
      "v:1.23456789012345678901234567891e+29",
      "v:1.2345678901234567890123456789e+29",
      "v:18446744073709551616",
      "v:18446744073709551617",
      "v:1e+400",
      "v:1e+5000",
      "v:1e-400",
      "v:2e+400",
  };
  for (ListParser parser : {ListParser::automatic, ListParser::fast_only, ListParser::full_only}) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      SCOPED_TRACE("parser " + std::to_string(static_cast<int>(parser)) + ", read size " +
                   std::to_string(chunk));
      DigestSet set;
      const ListLoadResult r = load_hash_list(path, set, parser, chunk);
      ASSERT_TRUE(r.ok) << r.error;
      // Holds for full_only as well: the flag tells that the fast path was tried and gave up, not
      // that the full parser ran.
      EXPECT_FALSE(r.fast_gave_up);
      EXPECT_EQ(set.sorted_entries(), expected);
      EXPECT_TRUE(set.contains_hex(D));
    }
  }
  // Deep nesting sends the file to the full parser, which keeps the numbers exact as well.
  const std::string deep = "{\"x\": " + std::string(300, '[') + std::string(300, ']') +
                           ", \"file_hashes\": [1e400, 1E+400, 18446744073709551617]}";
  DigestSet set;
  const ListLoadResult r = load_hash_list(write_file(dir.file("deep.json"), deep), set);
  ASSERT_TRUE(r.ok) << r.error;
  // Proves that the detour was taken; without it the entries below could have come from the fast
  // path.
  EXPECT_TRUE(r.fast_gave_up);
  EXPECT_EQ(set.sorted_entries(), (std::vector<std::string>{"v:18446744073709551617", "v:1e+400"}));
}

// A text or number longer than the limit refuses the list, wherever it stands, and whichever
// parser meets it; one of exactly the limit loads. Broken JSON before it keeps its own error.
TEST(HashListParser, OverlongTextsAndNumbersRefuseTheList) {
  const size_t max = LIST_MAX_TOKEN_BYTES;
  const std::string at_limit(max, 'A');
  const std::string over(max + 1, 'A');
  std::string escapes;  // raw bytes count, escapes included: \n is two of them
  // With the limit at 1048576 this makes 524289 escapes, so 1048578 raw bytes but only 524289
  // decoded characters. A limit on the decoded text would let it pass.
  for (size_t i = 0; i < (max + 1) / 2 + 1; ++i) escapes += "\\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: loads
  };
  // Positions in the messages count from 1 and name the token's first byte, the opening quote or
  // the minus sign: in [1, -1... the sign is byte 5. The sign counts towards the length too, so
  // max digits after it are one byte too many.
  const std::vector<Case> cases = {
      {"an entry of the limit", "[\"" + at_limit + "\"]", nullptr},
      {"a number of the limit", "[" + std::string(max, '7') + "]", nullptr},
      {"an entry", "[\"" + over + "\"]", "列表中的文本过长 (第 2 字节起, 上限 1048576 字节)"},
      {"an ignored member", "{\"note\": \"" + over + "\", \"file_hashes\": []}",
       "列表中的文本过长 (第 10 字节起, 上限 1048576 字节)"},
      {"a member name", "{\"" + over + "\": 1}",
       "列表中的文本过长 (第 2 字节起, 上限 1048576 字节)"},
      {"the text member", "{\"file_hashes\": \"" + over + "\"}",
       "列表中的文本过长 (第 17 字节起, 上限 1048576 字节)"},
      {"escapes", "[\"" + escapes + "\"]", "列表中的文本过长 (第 2 字节起, 上限 1048576 字节)"},
      {"a number", "[1, -" + std::string(max, '1') + "]",
       "列表中的数字过长 (第 5 字节起, 上限 1048576 字节)"},
      {"an unterminated text", "[\"" + over, "列表中的文本过长 (第 2 字节起, 上限 1048576 字节)"},
      {"broken JSON before it", "[1 2, \"" + over + "\"]", "parse_error"},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(dir.file("long.json"), c.text);
    for (size_t chunk : {size_t{61}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE("read size " + std::to_string(chunk));
      const Outcome full = load(path, ListParser::full_only, chunk);
      EXPECT_EQ(load(path, ListParser::automatic, chunk), full);
      // Both loading cases hold a single element, so one entry shows that the token came through
      // as one piece.
      if (!c.error) {
        EXPECT_TRUE(full.ok) << full.error;
        EXPECT_EQ(full.entries.size(), 1u);
      } else {
        EXPECT_FALSE(full.ok);
        // Searched as a part of the message, because the case of broken JSON gives just the
        // "parse_error" that nlohmann's text contains.
        EXPECT_NE(full.error.find(c.error), std::string::npos) << full.error;
        bool gave_up = false;
        // The fast path does not refuse by itself here: it gives up, and the full parser words the
        // error. This also holds where the JSON breaks before the long text.
        EXPECT_FALSE(load(path, ListParser::fast_only, chunk, &gave_up).ok);
        EXPECT_TRUE(gave_up);
      }
    }
  }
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
  // At 61 bytes no digest of 64 hex characters fits into one read, so each one is joined from at
  // least two.
  for (size_t chunk : {size_t{61}, size_t{4096}, size_t{1} << 20}) {
    DigestSet set;
    // With fast_only a fallback to the full parser cannot hide a fault in the fast path.
    const ListLoadResult r = load_hash_list(path, set, ListParser::fast_only, chunk);
    ASSERT_TRUE(r.ok) << r.error;
    // An equal size rules out lost and extra entries, and the loop below then finds each digest by
    // value.
    EXPECT_EQ(set.size(), digests.size());
    for (const auto& d : digests) ASSERT_TRUE(set.contains_hex(d));
    EXPECT_FALSE(set.contains_hex(hex_of("none")));
  }
}

}  // namespace
}  // namespace qorva
