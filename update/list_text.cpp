#include "update/list_text.h"

#include <algorithm>
#include <cstring>

namespace qorva {
namespace {

constexpr size_t BUFFER_BYTES = size_t{1} << 20;
constexpr char DIGITS[] = "0123456789ABCDEF";

Error malformed(const std::string& what) {
  return Error(std::make_error_code(std::errc::invalid_argument),
               "not a list in the bundle's form: " + what);
}

bool upper_hex(const char* p) {
  for (size_t i = 0; i < 64; ++i) {
    const char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

uint64_t list_text_size(uint64_t n) {
  const uint64_t frame = LIST_TEXT_HEAD.size() + LIST_TEXT_TAIL.size();
  return n == 0 ? frame : frame + n * LIST_TEXT_LINE - 1;
}

ListTextWriter::ListTextWriter(uint64_t count, TextSink sink)
    : count_(count), sink_(std::move(sink)) {
  buffer_.reserve(BUFFER_BYTES + LIST_TEXT_LINE);
  buffer_.append(LIST_TEXT_HEAD);
}

Result<> ListTextWriter::_flush() {
  if (buffer_.empty()) return {};
  Result<> r = sink_(buffer_);
  buffer_.clear();
  return r;
}

Result<> ListTextWriter::add_hex(const char* hex) {
  if (written_ == count_) return malformed("more digests than announced");
  ++written_;
  const size_t at = buffer_.size();
  const bool last = written_ == count_;
  buffer_.resize(at + (last ? LIST_TEXT_LINE - 1 : LIST_TEXT_LINE));
  char* p = buffer_.data() + at;
  p[0] = '"';
  std::memcpy(p + 1, hex, 64);
  p[65] = '"';
  if (last) {
    p[66] = '\n';
  } else {
    p[66] = ',';
    p[67] = '\n';
  }
  if (buffer_.size() >= BUFFER_BYTES) return _flush();
  return {};
}

Result<> ListTextWriter::add(const Sha256Digest& digest) {
  char hex[64];
  for (size_t i = 0; i < 32; ++i) {
    hex[2 * i] = DIGITS[digest[i] >> 4];
    hex[2 * i + 1] = DIGITS[digest[i] & 15];
  }
  return add_hex(hex);
}

Result<> ListTextWriter::finish() {
  if (written_ != count_) return malformed("fewer digests than announced");
  buffer_.append(LIST_TEXT_TAIL);
  return _flush();
}

Result<> ListTextReader::_entry(const char* p, size_t n, bool* last) {
  (void)n;
  if (p[0] != '"' || p[65] != '"' || !upper_hex(p + 1))
    return malformed("a line that is no digest");
  if (count_ > 0 && std::memcmp(previous_, p + 1, 64) >= 0) {
    return malformed("digests out of order or repeated");
  }
  std::memcpy(previous_, p + 1, 64);
  ++count_;
  *last = p[66] == '\n';
  visit_(p + 1);
  return {};
}

Result<> ListTextReader::feed(const char* data, size_t size) {
  // Consumes the whole units at the start of [p, p + n): the head, a line, the tail.
  auto units = [&](const char* p, size_t n, size_t& used) -> Result<> {
    used = 0;
    for (;;) {
      const char* u = p + used;
      const size_t left = n - used;
      if (left == 0) return {};
      if (ended_) return malformed("text after the end");
      if (!head_done_) {
        if (left < LIST_TEXT_HEAD.size()) return {};
        if (std::memcmp(u, LIST_TEXT_HEAD.data(), LIST_TEXT_HEAD.size()) != 0) {
          return malformed("another beginning");
        }
        head_done_ = true;
        used += LIST_TEXT_HEAD.size();
        continue;
      }
      if (tail_next_ || (count_ == 0 && u[0] == ']')) {
        if (left < LIST_TEXT_TAIL.size()) return {};
        if (std::memcmp(u, LIST_TEXT_TAIL.data(), LIST_TEXT_TAIL.size()) != 0) {
          return malformed("another end");
        }
        ended_ = true;
        used += LIST_TEXT_TAIL.size();
        continue;
      }
      if (left < LIST_TEXT_LINE - 1) return {};
      if (u[66] == ',' && left < LIST_TEXT_LINE) return {};
      if (u[66] != '\n' && (u[66] != ',' || u[67] != '\n')) return malformed("a line's end");
      bool last = false;
      if (Result<> r = _entry(u, left, &last); !r.ok()) return r;
      tail_next_ = last;
      used += last ? LIST_TEXT_LINE - 1 : LIST_TEXT_LINE;
    }
  };
  while (size > 0) {
    size_t used = 0;
    if (!pending_.empty() || size < LIST_TEXT_LINE) {
      const size_t take =
          std::min(size, LIST_TEXT_LINE - std::min(pending_.size(), LIST_TEXT_LINE));
      pending_.append(data, take);
      data += take;
      size -= take;
      if (Result<> r = units(pending_.data(), pending_.size(), used); !r.ok()) return r;
      pending_.erase(0, used);
      if (take == 0 && used == 0) return malformed("a line too long");
    } else {
      if (Result<> r = units(data, size, used); !r.ok()) return r;
      data += used;
      size -= used;
      if (used == 0) {
        pending_.append(data, size);
        return {};
      }
    }
  }
  return {};
}

Result<> ListTextReader::finish() {
  if (!pending_.empty()) {
    return malformed("the text ends inside a line");
  }
  if (!ended_) return malformed("the text ends before its end");
  return {};
}

}  // namespace qorva
