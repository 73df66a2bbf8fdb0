/*
 * Turns the quarantine's items into the text of their JSON list file and back, holding both
 * directions to the same limits. Writing goes through ListWriter, which appends to one string,
 * tallies separators as it goes and remembers its first failure, so failure() has to be looked at
 * before the text is used. Reading scans the raw text with count_list and parses it only once
 * check_limits accepts the counts. The two tallies must agree on what a value is, or the store
 * could write a list that it then refuses to read.
 */
#include "quarantine/list_file.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/utf8.h"
#include "platform/file_ops.h"
#include "platform/json_file.h"

namespace qorva {
namespace {

using Item = nlohmann::ordered_json;

Error bad_list(const std::string& why) {
  return Error(std::make_error_code(std::errc::invalid_argument), why);
}

// The code matters to callers: is_too_large tests for it, and QuarantineManager then moves the
// refused file aside on its next save instead of overwriting it, as it does after bad_list.
Error too_large(const std::string& why) {
  return Error(std::make_error_code(std::errc::file_too_large), why);
}

// Written by hand rather than dump(2) and a CR LF pass: a 10,000-item list is rewritten on
// every change, and this is several times faster. What it cannot write it says in failure().
class ListWriter {
 public:
  // Keeps a reference, so the string must outlive the writer.
  explicit ListWriter(std::string& out) : out_(out) {}

  // Writes from the current position; the caller has already indented. `level` is the depth of the
  // value itself, used for its closing bracket, and its children go one deeper.
  void value(const Item& v, int level) {
    switch (v.type()) {
      case Item::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_ += "{\r\n";
        // n members take n colons and n - 1 commas: {"a": 1, "b": 2} adds 3.
        separators_ += 2 * v.size() - 1;
        size_t left = v.size();
        for (auto it = v.begin(); it != v.end(); ++it) {
          indent(level + 1);
          string(it.key());
          out_ += ": ";
          value(it.value(), level + 1);
          // `left` reaches 0 at the last member, which therefore gets no comma.
          out_ += --left ? ",\r\n" : "\r\n";
        }
        indent(level);
        out_ += '}';
        return;
      }
      case Item::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_ += "[\r\n";
        separators_ += v.size() - 1;
        size_t left = v.size();
        for (const Item& element : v) {
          indent(level + 1);
          value(element, level + 1);
          out_ += --left ? ",\r\n" : "\r\n";
        }
        indent(level);
        out_ += ']';
        return;
      }
      case Item::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case Item::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Item::value_t::null:
        out_ += "null";
        return;
      case Item::value_t::number_integer:
        number(v.get<int64_t>());
        return;
      case Item::value_t::number_unsigned:
        number(v.get<uint64_t>());
        return;
      case Item::value_t::number_float:
        out_ += v.dump();  // the library's shortest round-trip form
        return;
      default:
        _fail("the list holds a value JSON cannot write");
        return;
    }
  }

  // Gives the same layout as an array at level 0, without first copying the items into one JSON
  // value.
  void items(const std::vector<Item>& items) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    separators_ += items.size() - 1;
    out_ += "[\r\n";
    for (size_t i = 0; i < items.size(); ++i) {
      indent(1);
      value(items[i], 1);
      out_ += i + 1 < items.size() ? ",\r\n" : "\r\n";
    }
    out_ += ']';
  }

  // The commas and colons written: what count_list finds again in the text.
  size_t separators() const { return separators_; }
  // The first value that could not be written; the text is then of no use.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void _fail(const std::string& why) {
    if (!failure_) failure_ = why;
  }

  void indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }

  template <typename N>
  void number(N n) {
    // The longest 64-bit numbers, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so the conversion always fits and `ec` needs no look.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  // Copies runs of plain bytes whole: `start` marks the first byte not yet written, and only a
  // quote, a backslash or a control character ends a run.
  void string(const std::string& s) {
    out_ += '"';
    size_t start = 0;
    bool ascii = true;
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) ascii = false;
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s, start, i - start);
      start = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default: {
          static const char HEX[] = "0123456789abcdef";
          const char esc[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
          out_.append(esc, sizeof esc);
        }
      }
    }
    // Pure ASCII is valid UTF-8 already, so the full check is spent only on texts with a high
    // byte.
    if (!ascii && !utf8_is_valid(s)) _fail("a text in the list is not valid UTF-8");
    out_.append(s, start, std::string::npos);
    out_ += '"';
  }

  std::string& out_;
  size_t separators_ = 0;
  std::optional<std::string> failure_;
};

// What the list's value would take in memory, counted on the text alone: the elements of the
// top-level array (the commas between them, outside every text and nested value) and the
// values in all (every comma and colon outside texts). Text that is no array has no elements
// and is left for the parser to refuse.
struct ListCounts {
  size_t elements = 0;
  size_t values = 0;
};

// A single pass that builds nothing. For [{"a":1,"b":[2,3]}] it sees two colons and two commas and
// adds one for the first element: 5 values (the object, 1, the inner array, 2 and 3) in 1 element.
ListCounts count_list(std::string_view text) {
  ListCounts counts;
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return counts;
  size_t nested = 0, commas = 0;
  bool any = false;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    // Stands before the top-level comma's `continue`, since those commas count towards the values
    // as well.
    if (c == ',' || c == ':') ++counts.values;
    if (nested == 0 && c == ']') break;
    if (nested == 0 && c == ',') {
      ++commas;
      continue;
    }
    // Tells "[ ]" from a list of one element, as neither has a comma.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') any = true;
    if (c == '"') {
      // To the closing quote; an escaped character is skipped with its backslash.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      ++nested;
    } else if ((c == ']' || c == '}') && nested > 0) {
      // Either closer ends either kind of bracket; mismatched pairs are left to the parser.
      --nested;
    }
  }
  counts.elements = any ? commas + 1 : 0;
  counts.values += counts.elements > 0 ? 1 : 0;
  return counts;
}

Error too_many_bytes(uint64_t bytes) {
  return too_large("隔离信息文件过大 (" + std::to_string(bytes) + " 字节, 上限 " +
                   std::to_string(QUARANTINE_LIST_MAX_BYTES) + " 字节)");
}

// Shared by writer and reader. A list exactly at a limit passes.
Result<> check_limits(uint64_t bytes, size_t items, size_t values) {
  if (bytes > QUARANTINE_LIST_MAX_BYTES) return too_many_bytes(bytes);
  if (items > QUARANTINE_LIST_MAX_ITEMS) {
    return too_large("隔离信息超过 " + std::to_string(QUARANTINE_LIST_MAX_ITEMS) + " 项的上限");
  }
  if (values > QUARANTINE_LIST_MAX_VALUES) {
    return too_large("隔离信息超过 " + std::to_string(QUARANTINE_LIST_MAX_VALUES) + " 个值的上限");
  }
  return {};
}

}  // namespace

Result<std::string> quarantine_list_text(const std::vector<Item>& items) {
  std::string out;
  // An estimate that saves regrowing the string; longer items still fit, at the cost of a
  // reallocation.
  out.reserve(items.size() * 360 + 2);
  ListWriter writer(out);
  writer.items(items);
  if (writer.failure()) return bad_list(*writer.failure());
  return out;
}

Result<std::string> quarantine_list_text_within_limits(const std::vector<Item>& items) {
  std::string out;
  out.reserve(items.size() * 360 + 2);
  ListWriter writer(out);
  writer.items(items);
  if (writer.failure()) return bad_list(*writer.failure());
  const Result<> within =
      check_limits(out.size(), items.size(), writer.separators() + (items.empty() ? 0 : 1));
  if (!within.ok()) return within.error();
  return out;
}

Result<std::vector<Item>> parse_quarantine_list(const std::string& text) {
  if (Result<> shallow = refuse_deep_json(text); !shallow.ok()) return shallow.error();
  const ListCounts counts = count_list(text);
  // Has to come before the parse, as it is the parsed values that take the memory the limits are
  // there to bound.
  if (Result<> within = check_limits(text.size(), counts.elements, counts.values); !within.ok()) {
    return within.error();
  }
  Result<Item> value = parse_ordered_json_text(text);
  if (!value.ok()) return value.error();
  // count_list reports zeros for such text, so it passes the limits and is refused here.
  if (!value->is_array()) return bad_list("the list is not a JSON array");
  std::vector<Item> items;
  items.reserve(value->size());
  for (Item& element : *value) {
    // One wrong element fails the whole list; no partial list is returned.
    if (!element.is_object()) return bad_list("the list holds an element that is not an object");
    items.push_back(std::move(element));
  }
  return items;
}

Result<std::vector<Item>> read_quarantine_list(const std::string& path, FileIdentity* identity) {
  const PathInfo info = path_info(path);
  // Spares reading an oversized file. The size can change before the read, so
  // parse_quarantine_list checks the length of the text actually read.
  if (info.kind == PathKind::regular && info.size > QUARANTINE_LIST_MAX_BYTES) {
    return too_many_bytes(info.size);
  }
  Result<std::string> text = read_text_file(path, identity);
  if (!text.ok()) return text.error();
  return parse_quarantine_list(*text);
}

}  // namespace qorva
