#include "engines/list_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace qorva {
namespace {

constexpr std::string_view FILE_HASHES = "file_hashes";
// The shortest line of an ordinary list: "<64 digits>", plus a separator.
constexpr size_t BYTES_PER_DIGEST_ENTRY = 67;
constexpr size_t MAX_RESERVE = size_t{1} << 24;
constexpr int MAX_FAST_DEPTH = 256;

std::string errno_text(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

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

// nlohmann's SAX events into the shape.
class SaxAdapter {
 public:
  explicit SaxAdapter(ListShape& shape) : shape_(shape) {}
  std::string error;

  bool null() { return shape_.other("null", "null"), true; }
  bool boolean(bool v) { return shape_.other(v ? "true" : "false", "a boolean"), true; }
  bool number_integer(nlohmann::json::number_integer_t v) {
    return shape_.other(std::to_string(v), "a number"), true;
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return shape_.other(std::to_string(v), "a number"), true;
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) {
    return shape_.other(canonical_number_text(v), "a number"), true;
  }
  bool string(std::string& s) { return shape_.text(s), true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return shape_.start_container(true), true; }
  bool key(std::string& k) { return shape_.key(k), true; }
  bool end_object() { return shape_.end_container(), true; }
  bool start_array(std::size_t) { return shape_.start_container(false), true; }
  bool end_array() { return shape_.end_container(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  ListShape& shape_;
};

// A read-only stream over a file descriptor that remembers a read failure.
class FdStreambuf : public std::streambuf {
 public:
  FdStreambuf(int fd, size_t size) : fd_(fd), buf_(std::max<size_t>(size, 4096)) {}
  int read_errno = 0;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_errno = errno;
      if (n <= 0) return traits_type::eof();
      setg(buf_.data(), buf_.data(), buf_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
};

struct GiveUp {};  // thrown inside the fast path only

// The fast path, in chunks. It accepts only input that nlohmann accepts and gives up (GiveUp)
// on anything else, so nlohmann's parser decides every doubtful case.
class FastListParser {
 public:
  FastListParser(int fd, const std::string& path, size_t chunk, ListShape& shape)
      : fd_(fd), path_(path), chunk_(std::max<size_t>(chunk, 1)), shape_(shape) {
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
    for (;;) {
      const size_t want = std::min(chunk_, buf_.size() - end_);
      ssize_t n = ::read(fd_, buf_.data() + end_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(errno_text("cannot read", path_, errno));
      if (n == 0) {
        eof_ = true;
        return false;
      }
      end_ += static_cast<size_t>(n);
      return true;
    }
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

  // A number's canonical text. Integers that fit 64 bits stay integers, as nlohmann keeps
  // them; anything that would overflow or underflow is left to nlohmann.
  std::string _number() {
    std::string num;
    auto digits = [&] {
      size_t n = 0;
      for (int c = _peek(); c >= '0' && c <= '9'; c = _peek(), ++n) {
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
    bool integral = true;
    if (_peek() == '.') {
      integral = false;
      num.push_back('.');
      ++pos_;
      if (digits() == 0) throw GiveUp{};
    }
    if (const int e = _peek(); e == 'e' || e == 'E') {
      integral = false;
      num.push_back(static_cast<char>(e));
      ++pos_;
      if (const int sign = _peek(); sign == '+' || sign == '-') {
        num.push_back(static_cast<char>(sign));
        ++pos_;
      }
      if (digits() == 0) throw GiveUp{};
    }
    const char* first = num.data();
    const char* last = num.data() + num.size();
    if (integral) {
      if (num[0] == '-') {
        int64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          return std::to_string(v);
        }
      } else {
        uint64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          return std::to_string(v);
        }
      }
    }
    double d;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) throw GiveUp{};
    return canonical_number_text(d);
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
  std::string_view _string() {
    size_t start = pos_ + 1;  // first byte of the content
    size_t i = start;
    bool escaped = false;
    scratch_.clear();
    for (;;) {
      i = _plain_run(i);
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
      start = i = at + used;
    }
  }

  int fd_;
  const std::string& path_;
  size_t chunk_;
  ListShape& shape_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::string scratch_;
};

bool begins_with_bom(int fd, const std::string& path) {
  unsigned char head[3];
  size_t got = 0;
  while (got < 3) {
    ssize_t n = ::pread(fd, head + got, 3 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(errno_text("cannot read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
}

ListLoadResult load_open_list(int fd, const std::string& path, DigestSet& out, ListParser parser,
                              size_t chunk_bytes) {
  ListLoadResult result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = errno_text("cannot read", path, errno);
    return result;
  }
  if (begins_with_bom(fd, path)) {
    result.error = "UTF-8 byte-order mark is not allowed at the start of the file";
    return result;
  }
  ListShape shape(out, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);

  if (parser != ListParser::full_only) {
    try {
      FastListParser(fd, path, chunk_bytes, shape).run();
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
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      result.error = errno_text("cannot read", path, errno);
      return result;
    }
  }

  FdStreambuf sb(fd, chunk_bytes);
  std::istream in(&sb);
  SaxAdapter sax(shape);
  const bool parsed = nlohmann::json::sax_parse(in, &sax);
  if (sb.read_errno != 0) {
    result.error = errno_text("cannot read", path, sb.read_errno);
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

std::string canonical_number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value)) {
    if (value >= -9223372036854775808.0 && value < 0) {
      return std::to_string(static_cast<long long>(value));
    }
    if (value >= 0 && value < 18446744073709551616.0) {
      return std::to_string(static_cast<unsigned long long>(value));
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

ListLoadResult load_hash_list(const std::string& path, DigestSet& out, ListParser parser,
                              size_t chunk_bytes) {
  out.clear();
  ListLoadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno_text("cannot open", path, errno);
    return result;
  }
  try {
    result = load_open_list(fd, path, out, parser, chunk_bytes);
  } catch (const std::exception& e) {
    out.clear();
    result = ListLoadResult{};
    result.error = e.what();
  }
  ::close(fd);
  if (!result.ok) out.clear();
  return result;
}

}  // namespace qorva
