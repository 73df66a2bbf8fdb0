/*
 * Writes, changes and checks digest lists in their one fixed text form. The writer gathers lines
 * in a buffer and hands them to a sink; it needs the final count up front, because the last line
 * has no comma. The merge reads an old list chunk by chunk, weaves in sorted additions and
 * removals, and passes the result to a writer, which it also finishes. The reader takes pieces cut
 * anywhere, joins split lines in a pending buffer and checks form and order as it goes. Both
 * writer and reader need their finish call to find a text that stops too soon.
 */
#include "update/list_text.h"

#include <algorithm>
#include <cstring>

namespace qorva {
namespace {

constexpr size_t BUFFER_BYTES = size_t{1} << 20;
// In ASCII the digits sort before the capital letters, so comparing this text gives the same order
// as comparing the digest bytes.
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

// The head is 17 bytes and the tail 3. Two digests take 20 + 2 * 68 - 1 = 155 bytes, the 1 being
// the comma the last line lacks.
uint64_t list_text_size(uint64_t n) {
  const uint64_t frame = LIST_TEXT_HEAD.size() + LIST_TEXT_TAIL.size();
  return n == 0 ? frame : frame + n * LIST_TEXT_LINE - 1;
}

ListTextWriter::ListTextWriter(uint64_t count, TextSink sink)
    : count_(count), sink_(std::move(sink)) {
  // Room for one line past the limit, since add_hex flushes only after it has appended.
  buffer_.reserve(BUFFER_BYTES + LIST_TEXT_LINE);
  buffer_.append(LIST_TEXT_HEAD);
}

// The sink gets a view of the buffer, which is cleared right after, so it must use or copy the
// bytes before it returns. They are dropped on failure too: a failed write can't be taken up
// again.
Result<> ListTextWriter::_flush() {
  if (buffer_.empty()) return {};
  Result<> r = sink_(buffer_);
  buffer_.clear();
  return r;
}

// The digits are copied unchecked. The line that reaches `count_` is 67 bytes long and ends in a
// newline where the others have their comma.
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

Result<> ListTextWriter::add_lines(const char* lines, size_t n) {
  if (n == 0) return {};
  // `written_` never passes `count_`, so the subtraction can't wrap, as written_ + n could.
  if (n > count_ - written_) return malformed("more digests than announced");
  written_ += n;
  const size_t bytes = n * LIST_TEXT_LINE;
  // The list's last line ends without its comma.
  const size_t whole = written_ == count_ ? bytes - 2 : bytes;
  // What is buffered must reach the sink before a large block that goes there directly, or the
  // lines would change places.
  if (buffer_.size() + whole > BUFFER_BYTES) {
    if (Result<> r = _flush(); !r.ok()) return r;
  }
  if (whole >= BUFFER_BYTES) {
    if (Result<> r = sink_(std::string_view(lines, whole)); !r.ok()) return r;
  } else {
    buffer_.append(lines, whole);
  }
  // Two bytes, comma and newline, were left off the last line; only the newline comes back. The
  // caller's lines stay unchanged.
  if (whole != bytes) buffer_.push_back('\n');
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

namespace {

// Each line gets its comma, the last one too, because add_lines expects whole lines and drops the
// final comma itself.
std::string hex_lines(const std::vector<Sha256Digest>& digests) {
  std::string out(digests.size() * LIST_TEXT_LINE, '\0');
  for (size_t i = 0; i < digests.size(); ++i) {
    char* p = out.data() + i * LIST_TEXT_LINE;
    p[0] = '"';
    for (size_t b = 0; b < 32; ++b) {
      p[1 + 2 * b] = DIGITS[digests[i][b] >> 4];
      p[2 + 2 * b] = DIGITS[digests[i][b] & 15];
    }
    p[65] = '"';
    p[66] = ',';
    p[67] = '\n';
  }
  return out;
}

int compare_line(const char* a, const char* b) {
  return std::memcmp(a + 1, b + 1, 64);
}

}  // namespace

Result<> merge_list_text(const ReadPiece& before, uint64_t size,
                         const std::vector<Sha256Digest>& added,
                         const std::vector<Sha256Digest>& removed, ListTextWriter& writer) {
  const uint64_t frame = LIST_TEXT_HEAD.size() + LIST_TEXT_TAIL.size();
  // Inverts list_text_size: 155 bytes give (155 - 20 + 1) / 68 = 2 lines, while 156 leaves a
  // remainder of 1 and is refused before anything is read.
  if (size < frame || (size != frame && (size - frame + 1) % LIST_TEXT_LINE != 0)) {
    return malformed("a size no list of this form has");
  }
  const uint64_t lines = size == frame ? 0 : (size - frame + 1) / LIST_TEXT_LINE;
  // `before` may return less than asked, so this repeats until n bytes are there; a piece of 0
  // bytes means the text has ended.
  auto read_exact = [&](char* into, size_t n) -> Result<> {
    for (size_t got = 0; got < n;) {
      Result<size_t> r = before(into + got, n - got);
      if (!r.ok()) return r.error();
      if (*r == 0) return malformed("the list ends early");
      got += *r;
    }
    return {};
  };
  char head[LIST_TEXT_HEAD.size()];
  if (Result<> r = read_exact(head, sizeof head); !r.ok()) return r;
  if (std::string_view(head, sizeof head) != LIST_TEXT_HEAD) return malformed("another beginning");

  const std::string add = hex_lines(added), remove = hex_lines(removed);
  // Positions in `added` and `removed`. They live outside the chunk loop, so a change beyond one
  // chunk waits for the next.
  size_t ai = 0, ri = 0;
  const auto add_at = [&](size_t i) { return add.data() + i * LIST_TEXT_LINE; };
  const auto remove_at = [&](size_t i) { return remove.data() + i * LIST_TEXT_LINE; };

  constexpr size_t CHUNK_LINES = 65536;
  std::vector<char> chunk(CHUNK_LINES * LIST_TEXT_LINE);
  for (uint64_t done = 0; done < lines;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK_LINES, lines - done));
    const bool last = done + n == lines;
    // The last line of the list has no comma: read so, then given one like the rest.
    if (Result<> r = read_exact(chunk.data(), n * LIST_TEXT_LINE - (last ? 1 : 0)); !r.ok()) {
      return r;
    }
    if (last) {
      char* end = chunk.data() + n * LIST_TEXT_LINE;
      // One byte less was read, so the last line's newline sits where the comma belongs.
      if (end[-2] != '\n') return malformed("the last line's end");
      end[-2] = ',';
      end[-1] = '\n';
    }
    for (size_t i = 0; i < n; ++i) {
      const char* l = chunk.data() + i * LIST_TEXT_LINE;
      if (l[0] != '"' || l[65] != '"' || l[66] != ',' || l[67] != '\n') {
        return malformed("a line that is no digest");
      }
    }
    // Runs of lines up to each change pass whole; a change is found by bisection in the chunk.
    size_t at = 0;
    for (;;) {
      const bool more_added = ai < added.size(), more_removed = ri < removed.size();
      if (!more_added && !more_removed) break;
      // The smaller change goes first; on a tie the addition does. A digest in both lists
      // therefore fails: as already there if the old list has it, otherwise as missing when its
      // removal comes up.
      const bool is_remove =
          more_removed && (!more_added || compare_line(remove_at(ri), add_at(ai)) < 0);
      const char* change = is_remove ? remove_at(ri) : add_at(ai);
      size_t lo = at, hi = n;
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (compare_line(chunk.data() + mid * LIST_TEXT_LINE, change) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (Result<> r = writer.add_lines(chunk.data() + at * LIST_TEXT_LINE, lo - at); !r.ok()) {
        return r;
      }
      at = lo;
      // Past this chunk: the change belongs to a later one (or, in the last, after every line).
      if (at == n && !last) break;
      const bool same = at < n && compare_line(chunk.data() + at * LIST_TEXT_LINE, change) == 0;
      if (is_remove) {
        if (!same) return malformed("a digest to remove is not in the list");
        ++ri;
        // Stepping over the line is the removal: it is never handed to the writer.
        ++at;
      } else {
        if (same) return malformed("a digest to add is in the list already");
        if (Result<> r = writer.add_lines(change, 1); !r.ok()) return r;
        ++ai;
      }
    }
    if (Result<> r = writer.add_lines(chunk.data() + at * LIST_TEXT_LINE, n - at); !r.ok()) {
      return r;
    }
    done += n;
  }
  // Changes are left here only when the old list had no lines, since the last chunk uses up the
  // rest. Then a removal can't match, and the additions are the whole list.
  if (ri < removed.size()) return malformed("a digest to remove is not in the list");
  if (ai < added.size()) {
    if (Result<> r = writer.add_lines(add_at(ai), added.size() - ai); !r.ok()) return r;
  }
  char tail[LIST_TEXT_TAIL.size()];
  if (Result<> r = read_exact(tail, sizeof tail); !r.ok()) return r;
  if (std::string_view(tail, sizeof tail) != LIST_TEXT_TAIL) return malformed("another end");
  // Fails when the merged lines don't add up to the count the writer was made for.
  return writer.finish();
}

// The caller makes sure that at least 67 bytes are there. `previous_` keeps a copy of the digits,
// because the text they came from may be gone by the next line.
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
  // The pointer leads into the caller's piece or into `pending_`, so the visitor must copy digits
  // it wants to keep.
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
      // The tail follows the line without a comma. In an empty list no such line comes, so a ']'
      // right after the head also starts it.
      if (tail_next_ || (count_ == 0 && u[0] == ']')) {
        if (left < LIST_TEXT_TAIL.size()) return {};
        if (std::memcmp(u, LIST_TEXT_TAIL.data(), LIST_TEXT_TAIL.size()) != 0) {
          return malformed("another end");
        }
        ended_ = true;
        used += LIST_TEXT_TAIL.size();
        continue;
      }
      // 67 bytes are enough for the last line; a comma at 66 means that the newline after it is
      // needed too.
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
    // Leftover text goes first, filled up to 68 bytes, which is as long as the longest unit. With
    // 50 bytes pending and 100 arriving, 18 complete the line, the next 68 are read in place and
    // 14 become pending.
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
  // Empty input ends up here, as does a text cut exactly between two lines.
  if (!ended_) return malformed("the text ends before its end");
  return {};
}

}  // namespace qorva
