#include "engines/list_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <istream>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "platform/file_chunks.h"

namespace qorva {
namespace {

constexpr std::string_view FILE_HASHES = "file_hashes";
// The shortest line of an ordinary list: "<64 digits>", plus a separator.
constexpr size_t BYTES_PER_DIGEST_ENTRY = 67;
constexpr size_t MAX_RESERVE = size_t{1} << 24;
constexpr int MAX_FAST_DEPTH = 256;

// What the shape table takes from the stream of JSON events. Both parsers feed it, so the two
// can only differ in what they accept, never in which entries they keep.
class ListShape {
 public:
  ListShape(DigestSet& out, size_t size_hint) : out_(out), size_hint_(size_hint) {}

  void reset() {
    pending_count_ = 0;
    out_.clear();
    depth_ = 0;
    top_ = Top::none;
    member_is_list_ = false;
    list_kind_ = Kind::none;
    failure_.clear();
    reserved_ = false;
  }

  void start_container(bool object) {
    if (depth_ == 0) {
      top_ = object ? Top::object : Top::array;
    } else if (_at_list_value()) {
      list_kind_ = object ? Kind::object : Kind::array;
    } else if (_at_list_element()) {
      _fail(object ? "an entry of the list is an object" : "an entry of the list is an array");
    }
    ++depth_;
  }

  void end_container() { --depth_; }

  void key(std::string_view k) {
    if (depth_ == 1 && top_ == Top::object) {
      member_is_list_ = k == FILE_HASHES;
      if (member_is_list_) {
        // A later "file_hashes" member replaces an earlier one, as in a parsed object.
        pending_count_ = 0;
        out_.clear();
        failure_.clear();
        reserved_ = false;
        list_kind_ = Kind::none;
      }
    } else if (depth_ == 2 && _in_list(Kind::object)) {
      _add_text(k);
    }
  }

  void text(std::string_view s) {
    if (_at_list_element()) {
      _add_text(s);
    } else if (_at_list_value()) {
      list_kind_ = Kind::text;
      // Each character, as a code point, is one entry.
      for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        out_.add_text(s.substr(i, len));
        i += len;
      }
    }
  }

  // A number, true, false or null by its canonical text.
  void other(std::string_view canonical, const char* kind) {
    if (_at_list_element()) {
      out_.add_other_value(canonical);
    } else if (_at_list_value()) {
      list_kind_ = Kind::scalar;
      _fail(std::string("\"file_hashes\" holds ") + kind + ", not a list of entries");
    }
  }

  // After a complete, valid parse: the shape's verdict. On failure the entries are dropped.
  bool finish(std::string* error) {
    _flush();
    if (!failure_.empty()) {
      *error = failure_;
      out_.clear();
      return false;
    }
    return true;
  }

 private:
  enum class Top { none, array, object };
  enum class Kind { none, array, object, text, scalar };

  // The value of the "file_hashes" member itself.
  bool _at_list_value() const { return depth_ == 1 && top_ == Top::object && member_is_list_; }
  bool _in_list(Kind k) const { return member_is_list_ && list_kind_ == k; }
  // An element of whatever array supplies the entries.
  bool _at_list_element() const {
    return (depth_ == 1 && top_ == Top::array) || (depth_ == 2 && _in_list(Kind::array));
  }

  void _add_text(std::string_view s) {
    if (!failure_.empty()) return;  // the load fails anyway; keep nothing
    if (!reserved_) {
      reserved_ = true;
      out_.expect(std::min(size_hint_ / BYTES_PER_DIGEST_ENTRY + 1, MAX_RESERVE));
    }
    Sha256Digest d;
    if (DigestSet::parse_digest(s, &d)) {
      pending_[pending_count_++] = d;
      if (pending_count_ == PENDING) _flush();
    } else {
      out_.add_text(s);
    }
  }

  void _flush() {
    out_.add_digests(pending_.data(), pending_count_);
    pending_count_ = 0;
  }

  void _fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

  DigestSet& out_;
  size_t size_hint_;
  int depth_ = 0;
  Top top_ = Top::none;
  bool member_is_list_ = false;
  Kind list_kind_ = Kind::none;
  std::string failure_;
  bool reserved_ = false;
  static constexpr size_t PENDING = 64;
  std::array<Sha256Digest, PENDING> pending_;
  size_t pending_count_ = 0;
};

// True when the number's magnitude is 1e300 or more: beyond that nlohmann may read it as an
// infinite double and refuse the file. `literal` is a valid JSON number.
bool beyond_doubles(std::string_view literal) {
  size_t i = literal.empty() || literal[0] != '-' ? 0 : 1;
  int64_t point = 0;  // digits before the decimal point, from the first that is not 0
  bool seen = false;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    seen = seen || literal[i] != '0';
    if (seen) ++point;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      if (seen) continue;
      if (literal[i] != '0')
        seen = true;
      else
        --point;
    }
  }
  if (!seen) return false;  // zero
  if (i == literal.size()) return point > 300;
  std::string_view exponent = literal.substr(i + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
  exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size()));
  if (exponent.size() > 17) return !negative;
  int64_t e = 0;
  for (char c : exponent) e = e * 10 + (c - '0');
  return (negative ? -e : e) + point > 300;
}

// The full parser's input: the file's bytes, except that a number of 1e300 or more is
// replaced by a 0 of the same length (blanks first, so nlohmann's positions stay those of the
// file) while its own text waits in `big_numbers`: nlohmann would read it as an infinite
// double and refuse the whole file. A text or number longer than LIST_MAX_TOKEN_BYTES ends
// the input where the limit is passed, and `refusal` says so once nlohmann has read up to
// there.
class ListInput : public std::streambuf {
 public:
  ListInput(RegularFile& file, size_t chunk) : file_(file), raw_(std::max<size_t>(chunk, 1)) {}

  struct BigNumber {
    uint64_t index;       // among the valid numbers of the file, counted from 0
    std::string literal;  // as the file has it
  };
  std::string read_error;  // what a failed read said
  std::string refusal;
  std::deque<BigNumber> big_numbers;

  // nlohmann's "last read" text begins at the last number or text it began to scan. When that
  // was a replaced number (no other started before `position`), its own text is put back.
  std::string file_error_text(std::string text, uint64_t position) const {
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
      if (it->start >= position) continue;
      if (it->next_token < position) break;
      const std::string seen = "last read: '" + it->mask;
      if (const size_t at = text.find(seen); at != std::string::npos) {
        text.replace(at, seen.size(), "last read: '" + it->literal);
      }
      break;
    }
    return text;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    delivered_ += out_.size();
    // Replacements that a later token superseded before what nlohmann has read are done with.
    while (!replaced_.empty() && replaced_.front().next_token < delivered_) replaced_.pop_front();
    out_.clear();
    while (out_.empty()) {
      if (!pending_refusal_.empty()) {
        refusal = pending_refusal_;
        return traits_type::eof();
      }
      if (at_ == end_ && !_read()) {
        if (state_ == State::number) _end_number(_accepting(num_state_));
        if (out_.empty()) return traits_type::eof();
        break;
      }
      while (at_ < end_ && pending_refusal_.empty()) _step(raw_[at_]);
    }
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Where the bytes stand in nlohmann's grammar, as far as numbers and texts go. After
  // anything that nlohmann will fail on (or, for a NUL, stop at) the rest passes unchanged.
  enum class State { between, text, text_escape, literal, number, unchanged };
  // The states of nlohmann's number scanner.
  enum class Num { minus, zero, any1, decimal1, decimal2, exponent, sign, any2 };

  struct Replaced {
    uint64_t start;
    uint64_t next_token;  // where the next number or text begins; max until one does
    std::string mask;     // the 0 that nlohmann scans, without its blanks
    std::string literal;
  };

  bool _read() {
    // An exception would end in the istream's bad bit: the failure is kept for the result.
    const Result<size_t> read = file_.read(raw_.data(), raw_.size());
    if (!read.ok()) read_error = read.error().message();
    const size_t n = read.value_or(0);
    if (n == 0) return false;
    at_ = 0;
    end_ = n;
    return true;
  }

  static bool _accepting(Num n) {
    return n == Num::zero || n == Num::any1 || n == Num::decimal2 || n == Num::any2;
  }
  static bool _digit(char c) { return c >= '0' && c <= '9'; }

  // The next state for c, or nullopt where the number ends before c (c not consumed) or
  // fails at c (consumed, when `fails`).
  static std::optional<Num> _number_step(Num n, char c, bool* fails) {
    *fails = false;
    const bool e = c == 'e' || c == 'E';
    switch (n) {
      case Num::minus:
        if (c == '0') return Num::zero;
        if (c >= '1' && c <= '9') return Num::any1;
        break;
      case Num::zero:
        if (c == '.') return Num::decimal1;
        if (e) return Num::exponent;
        return std::nullopt;
      case Num::any1:
        if (_digit(c)) return Num::any1;
        if (c == '.') return Num::decimal1;
        if (e) return Num::exponent;
        return std::nullopt;
      case Num::decimal1:
        if (_digit(c)) return Num::decimal2;
        break;
      case Num::decimal2:
        if (_digit(c)) return Num::decimal2;
        if (e) return Num::exponent;
        return std::nullopt;
      case Num::exponent:
        if (c == '+' || c == '-') return Num::sign;
        if (_digit(c)) return Num::any2;
        break;
      case Num::sign:
        if (_digit(c)) return Num::any2;
        break;
      case Num::any2:
        if (_digit(c)) return Num::any2;
        return std::nullopt;
    }
    *fails = true;
    return std::nullopt;
  }

  void _token_starts() {
    token_start_ = offset_;
    if (!replaced_.empty() && replaced_.back().next_token == UINT64_MAX) {
      replaced_.back().next_token = offset_;
    }
  }

  void _end_number(bool valid) {
    state_ = valid ? State::between : State::unchanged;
    if (!valid || !beyond_doubles(number_)) {
      out_ += number_;
    } else {
      // The replacement ends as the number did (integer, fraction or exponent), so that what
      // follows is scanned as after the number.
      const char* mask = num_state_ == Num::any2       ? "0e0"
                         : num_state_ == Num::decimal2 ? "0.0"
                                                       : "0";
      const size_t length = std::strlen(mask);
      out_.append(number_.size() - length, ' ');
      out_ += mask;
      replaced_.push_back({token_start_, UINT64_MAX, mask, number_});
      big_numbers.push_back({numbers_, std::move(number_)});
    }
    if (valid) ++numbers_;
    number_.clear();
  }

  void _refuse(const char* what) {
    pending_refusal_ = std::string("列表中的") + what + "过长 (第 " +
                       std::to_string(token_start_ + 1) + " 字节起, 上限 " +
                       std::to_string(LIST_MAX_TOKEN_BYTES) + " 字节)";
  }

  // One byte of the file; it stays unread (at_ unchanged) when it passes the length limit.
  void _step(char c) {
    switch (state_) {
      case State::between:
        if (c == '"') {
          state_ = State::text;
          _token_starts();
          token_length_ = 0;
        } else if (c == '-' || _digit(c)) {
          state_ = State::number;
          num_state_ = c == '-' ? Num::minus : c == '0' ? Num::zero : Num::any1;
          _token_starts();
          number_.assign(1, c);
          _consume();
          return;
        } else if (c == 't' || c == 'f' || c == 'n') {
          state_ = State::literal;
          literal_ = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '[' && c != ']' &&
                   c != '{' && c != '}' && c != ':' && c != ',') {
          state_ = State::unchanged;
        }
        break;
      case State::text:
      case State::text_escape:
        if (state_ == State::text && c == '"') {
          state_ = State::between;
          break;
        }
        if (++token_length_ > LIST_MAX_TOKEN_BYTES) return _refuse("文本");
        state_ = state_ == State::text && c == '\\' ? State::text_escape : State::text;
        break;
      case State::literal:
        if (c != literal_[0]) {
          state_ = State::unchanged;
        } else if (literal_.size() == 1) {
          state_ = State::between;
        } else {
          literal_.remove_prefix(1);
        }
        break;
      case State::number: {
        bool fails = false;
        if (const std::optional<Num> next = _number_step(num_state_, c, &fails)) {
          if (number_.size() >= LIST_MAX_TOKEN_BYTES) return _refuse("数字");
          num_state_ = *next;
          number_.push_back(c);
          _consume();
          return;
        }
        if (fails) {
          number_.push_back(c);
          _consume();
          _end_number(false);
          return;
        }
        _end_number(true);
        return;  // c is looked at again, between tokens
      }
      case State::unchanged:
        break;
    }
    out_.push_back(c);
    _consume();
  }

  void _consume() {
    ++at_;
    ++offset_;
  }

  RegularFile& file_;
  std::vector<char> raw_;
  size_t at_ = 0, end_ = 0;
  uint64_t offset_ = 0;     // in the file, of raw_[at_]
  uint64_t delivered_ = 0;  // bytes handed to nlohmann before out_
  std::string out_;
  State state_ = State::between;
  Num num_state_ = Num::any1;
  std::string number_;
  uint64_t numbers_ = 0;  // valid numbers so far
  std::deque<Replaced> replaced_;
  std::string_view literal_;
  uint64_t token_start_ = 0;
  size_t token_length_ = 0;
  std::string pending_refusal_;
};

// nlohmann's SAX events into the shape, each number by its literal: nlohmann gives it for a
// fraction or an exponent, an integer it reads exactly, and a replaced number's own text
// waits in the input.
class SaxAdapter {
 public:
  SaxAdapter(ListShape& shape, ListInput& input) : shape_(shape), input_(input) {}
  std::string error;

  bool null() { return shape_.other("null", "null"), true; }
  bool boolean(bool v) { return shape_.other(v ? "true" : "false", "a boolean"), true; }
  bool number_integer(nlohmann::json::number_integer_t v) {
    return _number(std::to_string(v)), true;
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return _number(std::to_string(v)), true;
  }
  bool number_float(nlohmann::json::number_float_t, const std::string& literal) {
    return _number(literal), true;
  }
  bool string(std::string& s) { return shape_.text(s), true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return shape_.start_container(true), true; }
  bool key(std::string& k) { return shape_.key(k), true; }
  bool end_object() { return shape_.end_container(), true; }
  bool start_array(std::size_t) { return shape_.start_container(false), true; }
  bool end_array() { return shape_.end_container(), true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    error = input_.file_error_text(ex.what(), position);
    return false;
  }

 private:
  void _number(const std::string& seen) {
    std::deque<ListInput::BigNumber>& big = input_.big_numbers;
    if (!big.empty() && big.front().index == numbers_) {
      shape_.other(canonical_number_text(big.front().literal), "a number");
      big.pop_front();
    } else {
      shape_.other(canonical_number_text(seen), "a number");
    }
    ++numbers_;
  }

  ListShape& shape_;
  ListInput& input_;
  uint64_t numbers_ = 0;
};

struct GiveUp {};  // thrown inside the fast path only

// The fast path, in chunks. It accepts only input that nlohmann accepts and gives up (GiveUp)
// on anything else, so nlohmann's parser decides every doubtful case.
class FastListParser {
 public:
  FastListParser(RegularFile& file, size_t chunk, ListShape& shape)
      : file_(file), chunk_(std::max<size_t>(chunk, 1)), shape_(shape) {
    buf_.resize(std::max<size_t>(chunk_, 16));
  }

  // Throws GiveUp, or std::runtime_error when the file cannot be read.
  void run() {
    std::vector<char> stack;  // '[' / '{' of the open containers
    enum class Next { value, key, after };
    Next next = Next::value;
    for (;;) {
      _skip_ws();
      if (next == Next::value) {
        const int c = _peek();
        if (c == '{' || c == '[') {
          ++pos_;
          shape_.start_container(c == '{');
          _skip_ws();
          if (_peek() == (c == '{' ? '}' : ']')) {
            ++pos_;
            shape_.end_container();
            next = Next::after;
          } else {
            if (stack.size() >= MAX_FAST_DEPTH) throw GiveUp{};
            stack.push_back(static_cast<char>(c));
            next = c == '{' ? Next::key : Next::value;
          }
        } else if (c == '"') {
          shape_.text(_string());
          next = Next::after;
        } else if (c == 't') {
          _literal("true");
          shape_.other("true", "a boolean");
          next = Next::after;
        } else if (c == 'f') {
          _literal("false");
          shape_.other("false", "a boolean");
          next = Next::after;
        } else if (c == 'n') {
          _literal("null");
          shape_.other("null", "null");
          next = Next::after;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          shape_.other(_number(), "a number");
          next = Next::after;
        } else {
          throw GiveUp{};  // every error is nlohmann's to describe
        }
      } else if (next == Next::key) {
        if (_peek() != '"') throw GiveUp{};
        shape_.key(_string());
        _skip_ws();
        if (_peek() != ':') throw GiveUp{};
        ++pos_;
        next = Next::value;
      } else {
        if (stack.empty()) {
          if (_peek() != -1) throw GiveUp{};
          return;
        }
        const int c = _peek();
        const char open = stack.back();
        if (c == ',') {
          ++pos_;
          next = open == '{' ? Next::key : Next::value;
        } else if (c == (open == '{' ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          shape_.end_container();
        } else {
          throw GiveUp{};
        }
      }
    }
  }

 private:
  // Keeps [keep, end_) and reads more behind it; returns how far the kept bytes moved.
  // False at the end of the file.
  bool _refill(size_t keep, size_t* moved) {
    if (eof_) return false;
    if (keep > 0) {
      std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
      end_ -= keep;
      pos_ = pos_ >= keep ? pos_ - keep : 0;
    }
    *moved = keep;
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const Result<size_t> read =
        file_.read(buf_.data() + end_, std::min(chunk_, buf_.size() - end_));
    if (!read.ok()) throw std::runtime_error(read.error().message());
    const size_t n = *read;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += n;
    return true;
  }

  // The byte at pos_, or -1 at the end of the file.
  int _peek() {
    size_t moved;
    while (pos_ >= end_) {
      if (!_refill(pos_, &moved)) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_]);
  }

  // Makes [at, at + n) available, keeping every byte from `keep` on; both move with the
  // bytes. False when the file ends before.
  bool _have(size_t& keep, size_t& at, size_t n) {
    size_t moved;
    while (end_ - at < n) {
      if (!_refill(keep, &moved)) return false;
      keep -= moved;
      at -= moved;
    }
    return true;
  }

  void _skip_ws() {
    for (;;) {
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
      }
      if (_peek() == -1) return;
    }
  }

  void _literal(std::string_view word) {
    size_t keep = pos_, at = pos_;
    if (!_have(keep, at, word.size()) ||
        std::memcmp(buf_.data() + at, word.data(), word.size()) != 0) {
      throw GiveUp{};
    }
    pos_ = at + word.size();
  }

  // A number's canonical text, by its exact value.
  std::string _number() {
    std::string num;
    auto digits = [&] {
      size_t n = 0;
      for (int c = _peek(); c >= '0' && c <= '9'; c = _peek(), ++n) {
        if (num.size() >= LIST_MAX_TOKEN_BYTES) throw GiveUp{};  // the full parser refuses it
        num.push_back(static_cast<char>(c));
        ++pos_;
      }
      return n;
    };
    if (_peek() == '-') {
      num.push_back('-');
      ++pos_;
    }
    const int lead = _peek();
    if (lead == '0') {
      num.push_back('0');
      ++pos_;
    } else if (lead < '1' || lead > '9' || digits() == 0) {
      throw GiveUp{};
    }
    if (_peek() == '.') {
      num.push_back('.');
      ++pos_;
      if (digits() == 0) throw GiveUp{};
    }
    if (const int e = _peek(); e == 'e' || e == 'E') {
      num.push_back(static_cast<char>(e));
      ++pos_;
      if (const int sign = _peek(); sign == '+' || sign == '-') {
        num.push_back(static_cast<char>(sign));
        ++pos_;
      }
      if (digits() == 0) throw GiveUp{};
    }
    if (num.size() > LIST_MAX_TOKEN_BYTES) throw GiveUp{};
    return canonical_number_text(num);
  }

  static int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at i (bytes available).
  uint32_t _u4(size_t i) const {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = _hex(buf_[i + k]);
      if (h < 0) throw GiveUp{};
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
  }

  // Length of the well-formed UTF-8 sequence at i (lead byte >= 0x80), 0 when ill-formed.
  // Bytes from `keep` on stay available.
  size_t _utf8_length(size_t& keep, size_t& i) {
    const auto b = static_cast<unsigned char>(buf_[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (!_have(keep, i, len)) return 0;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(buf_[i + k]);
      if (c < lo || c > hi) return 0;
      lo = 0x80;
      hi = 0xBF;
    }
    return len;
  }

  // The first byte from i on that is a quote, a backslash, a control or a non-ASCII byte.
  size_t _plain_run(size_t i) const {
    const char* p = buf_.data();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (i + 16 <= end_) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Signed compare: below 0x20 takes the controls and every byte from 0x80 on.
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                       _mm_cmplt_epi8(x, space));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += 16;
    }
#endif
    while (i < end_) {
      const auto b = static_cast<unsigned char>(p[i]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++i;
    }
    return i;
  }

  // The string at pos_ (its opening quote), decoded. The view lives until the next read.
  // One longer than the limit is left to the full parser, which refuses it.
  std::string_view _string() {
    size_t start = pos_ + 1;  // first byte of the content not yet in scratch_
    size_t i = start;
    size_t before = 0;  // bytes of the content before `start`
    bool escaped = false;
    scratch_.clear();
    for (;;) {
      i = _plain_run(i);
      if (before + (i - start) > LIST_MAX_TOKEN_BYTES) throw GiveUp{};
      if (i >= end_) {
        // The content read so far stays; `start` and `i` move with it.
        if (!_have(start, i, 1)) throw GiveUp{};
        continue;
      }
      const auto b = static_cast<unsigned char>(buf_[i]);
      if (b == '"') {
        pos_ = i + 1;
        if (!escaped) return std::string_view(buf_.data() + start, i - start);
        scratch_.append(buf_.data() + start, i - start);
        return scratch_;
      }
      if (b < 0x20) throw GiveUp{};
      if (b >= 0x80) {
        const size_t len = _utf8_length(start, i);
        if (len == 0) throw GiveUp{};
        i += len;
        continue;
      }
      // An escape: the content so far goes to scratch_, the escape is decoded after it.
      escaped = true;
      scratch_.append(buf_.data() + start, i - start);
      before += i - start;
      size_t keep = i, at = i;
      if (!_have(keep, at, 2)) throw GiveUp{};
      const char e = buf_[at + 1];
      size_t used = 2;
      switch (e) {
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u': {
          if (!_have(keep, at, 6)) throw GiveUp{};
          uint32_t cp = _u4(at + 2);
          used = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!_have(keep, at, 12) || buf_[at + 6] != '\\' || buf_[at + 7] != 'u') throw GiveUp{};
            const uint32_t lo = _u4(at + 8);
            if (lo < 0xDC00 || lo > 0xDFFF) throw GiveUp{};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            used = 12;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw GiveUp{};
          }
          append_utf8(scratch_, cp);
          break;
        }
        default:
          throw GiveUp{};
      }
      before += used;
      start = i = at + used;
    }
  }

  RegularFile& file_;
  size_t chunk_;
  ListShape& shape_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::string scratch_;
};

bool begins_with_bom(RegularFile& file) {
  unsigned char head[3];
  size_t got = 0;
  while (got < 3) {
    const Result<size_t> n = file.read(head + got, 3 - got);
    if (!n.ok()) throw std::runtime_error(n.error().message());
    if (*n == 0) break;
    got += *n;
  }
  if (Result<> back = file.rewind(); !back.ok()) throw std::runtime_error(back.error().message());
  return got == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
}

ListLoadResult load_open_list(RegularFile& file, DigestSet& out, ListParser parser,
                              size_t chunk_bytes) {
  ListLoadResult result;
  if (begins_with_bom(file)) {
    result.error = "UTF-8 byte-order mark is not allowed at the start of the file";
    return result;
  }
  ListShape shape(out, static_cast<size_t>(file.size()));

  if (parser != ListParser::full_only) {
    try {
      FastListParser(file, chunk_bytes, shape).run();
      result.ok = shape.finish(&result.error);
      return result;
    } catch (const GiveUp&) {
      result.fast_gave_up = true;
      if (parser == ListParser::fast_only) {
        shape.reset();
        result.error = "left to the full parser";
        return result;
      }
    }
    shape.reset();
    if (Result<> back = file.rewind(); !back.ok()) throw std::runtime_error(back.error().message());
  }

  ListInput input(file, chunk_bytes);
  std::istream in(&input);
  SaxAdapter sax(shape, input);
  const bool parsed = nlohmann::json::sax_parse(in, &sax);
  if (!input.read_error.empty()) {
    result.error = input.read_error;
  } else if (!input.refusal.empty()) {
    result.error = input.refusal;
  } else if (!parsed) {
    result.error = sax.error.empty() ? "invalid JSON" : sax.error;
  } else {
    result.ok = shape.finish(&result.error);
    return result;
  }
  shape.reset();
  return result;
}

}  // namespace

std::string canonical_number_text(std::string_view literal) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const bool negative = !literal.empty() && literal[0] == '-';
  if (negative) ++i;
  std::string digits;
  int64_t point = 0;  // how many of the digits stand before the decimal point
  for (; i < literal.size() && is_digit(literal[i]); ++i, ++point) digits.push_back(literal[i]);
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) digits.push_back(literal[i]);
  }
  bool exponent_negative = false;
  std::string_view exponent;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      exponent_negative = literal[i++] == '-';
    }
    exponent = literal.substr(i);
    exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size()));
  }
  const size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return "0";
  digits.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  digits.erase(digits.find_last_not_of('0') + 1);

  // The value is 0.<digits> times ten to the power (exponent + point); written as JavaScript
  // writes numbers, with every digit kept.
  std::string out = negative ? "-" : "";
  const int64_t k = static_cast<int64_t>(digits.size());
  auto scientific = [&](bool minus, const std::string& magnitude) {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += minus ? "e-" : "e+";
    return out + magnitude;
  };
  if (exponent.size() <= 17) {
    int64_t e = 0;
    for (char c : exponent) e = e * 10 + (c - '0');
    const int64_t n = (exponent_negative ? -e : e) + point;
    if (k <= n && n <= 21) return out + digits + std::string(static_cast<size_t>(n - k), '0');
    if (0 < n && n <= 21) {
      return out + digits.substr(0, static_cast<size_t>(n)) + "." +
             digits.substr(static_cast<size_t>(n));
    }
    if (-6 < n && n <= 0) return out + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    const int64_t shown = n - 1;
    return scientific(shown < 0, std::to_string(shown < 0 ? -shown : shown));
  }
  // An exponent of more digits than int64 holds dwarfs the shift by `point`: the sum keeps
  // the exponent's sign, and its magnitude is worked out on the digits.
  const int64_t shift = point - 1;
  std::string magnitude(exponent);
  uint64_t delta = static_cast<uint64_t>(shift < 0 ? -shift : shift);
  if ((shift < 0) != exponent_negative) {
    for (size_t d = magnitude.size(); d-- > 0 && delta > 0;) {
      int v = (magnitude[d] - '0') - static_cast<int>(delta % 10);
      delta /= 10;
      if (v < 0) {
        v += 10;
        ++delta;
      }
      magnitude[d] = static_cast<char>('0' + v);
    }
    magnitude.erase(0, magnitude.find_first_not_of('0'));
  } else {
    for (size_t d = magnitude.size(); d-- > 0 && delta > 0;) {
      const uint64_t v = static_cast<uint64_t>(magnitude[d] - '0') + delta;
      magnitude[d] = static_cast<char>('0' + v % 10);
      delta = v / 10;
    }
    if (delta > 0) magnitude.insert(0, std::to_string(delta));
  }
  return scientific(exponent_negative, magnitude);
}

ListLoadResult load_hash_list(const std::string& path, DigestSet& out, ListParser parser,
                              size_t chunk_bytes) {
  out.clear();
  ListLoadResult result;
  // The reader never blocks on a FIFO or a device in the list's place.
  try {
    Result<RegularFile> file = RegularFile::open(path);
    if (!file.ok() && is_not_regular(file.error())) {
      result.error = "cannot read " + path + ": not a regular file";
    } else if (!file.ok()) {
      result.error = file.error().message();
    } else {
      result = load_open_list(*file, out, parser, chunk_bytes);
    }
  } catch (const std::exception& e) {
    result = ListLoadResult{};
    result.error = e.what();
  }
  if (!result.ok) out.clear();
  return result;
}

}  // namespace qorva
