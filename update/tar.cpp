/*
 * Builds and parses the 512-byte headers that stand before the members of a bundle. file_header
 * fills a zeroed block field by field and computes the checksum last, because the sum covers the
 * other bytes. read_header checks the format mark and that sum before it reads the other fields,
 * and stops at the first fault. Both use checksum_of, so writer and reader agree on the sum.
 */
#include "update/tar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qorva::tar {
namespace {

// Field offsets and lengths of the ustar header.
constexpr size_t NAME = 0, NAME_LEN = 100;
constexpr size_t MODE = 100, UID = 108, GID = 116, ID_LEN = 8;
constexpr size_t SIZE = 124, SIZE_LEN = 12;
constexpr size_t MTIME = 136, MTIME_LEN = 12;
constexpr size_t CHECKSUM = 148, CHECKSUM_LEN = 8;
constexpr size_t TYPE = 156;
constexpr size_t MAGIC = 257;  // "ustar\0" then "00"
constexpr size_t PREFIX = 345, PREFIX_LEN = 155;

// The value must fit in len - 1 octal digits: the 12-byte size field holds at most 8^11 - 1, one
// byte under 8 GiB. A size of 11 becomes "00000000013".
void put_octal(Block& b, size_t at, size_t len, uint64_t value) {
  // len - 1 digits and a NUL.
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(len - 1),
                static_cast<unsigned long long>(value));
  std::memcpy(b.data() + at, text, len - 1);
  b[at + len - 1] = '\0';
}

// Octal digits, optionally led by spaces and ended by NULs or spaces; nothing else (no base-256
// form, which a bundle never needs).
bool get_octal(const Block& b, size_t at, size_t len, uint64_t& value) {
  size_t i = 0;
  while (i < len && b[at + i] == ' ') ++i;
  const size_t first = i;
  value = 0;
  for (; i < len && b[at + i] >= '0' && b[at + i] <= '7'; ++i) {
    // Below 2^60, eight times the value plus a digit still fits in 64 bits.
    if (value >> 60) return false;
    value = value * 8 + static_cast<uint64_t>(b[at + i] - '0');
  }
  // A field without a digit is a fault, not a zero.
  if (i == first) return false;
  for (; i < len; ++i) {
    if (b[at + i] != '\0' && b[at + i] != ' ') return false;
  }
  return true;
}

uint64_t checksum_of(const Block& b) {
  uint64_t sum = 0;
  for (size_t i = 0; i < BLOCK; ++i) {
    const bool in_field = i >= CHECKSUM && i < CHECKSUM + CHECKSUM_LEN;
    // The field holds the sum itself, so it counts as eight spaces. Bytes are taken unsigned, or
    // 0xff would count as -1 where char is signed.
    sum += in_field ? uint64_t{' '} : static_cast<unsigned char>(b[i]);
  }
  return sum;
}

}  // namespace

Block file_header(std::string_view name, uint64_t size, int64_t mtime) {
  Block b{};
  std::memcpy(b.data() + NAME, name.data(), std::min(name.size(), NAME_LEN));
  put_octal(b, MODE, ID_LEN, 0644);
  put_octal(b, UID, ID_LEN, 0);
  put_octal(b, GID, ID_LEN, 0);
  put_octal(b, SIZE, SIZE_LEN, size);
  // A negative time becomes 0; cast as it is, it would need more digits than the field has.
  put_octal(b, MTIME, MTIME_LEN, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  b[TYPE] = '0';
  std::memcpy(b.data() + MAGIC,
              "ustar\0"
              "00",
              8);
  // The checksum: six digits, a NUL and a space.
  char text[8];
  // The sum is at most 504 * 255 + 8 * 32 = 128776, which fits in six octal digits (262143).
  std::snprintf(text, sizeof text, "%06llo", static_cast<unsigned long long>(checksum_of(b)));
  std::memcpy(b.data() + CHECKSUM, text, 6);
  b[CHECKSUM + 6] = '\0';
  b[CHECKSUM + 7] = ' ';
  return b;
}

bool is_zero_block(const char* block) {
  return std::all_of(block, block + BLOCK, [](char c) { return c == '\0'; });
}

HeaderFault read_header(const Block& b, Header& out) {
  if (std::memcmp(b.data() + MAGIC,
                  "ustar\0"
                  "00",
                  8) != 0)
    return HeaderFault::not_ustar;
  uint64_t stored = 0;
  if (!get_octal(b, CHECKSUM, CHECKSUM_LEN, stored) || stored != checksum_of(b)) {
    return HeaderFault::bad_checksum;
  }
  if (!get_octal(b, SIZE, SIZE_LEN, out.size)) return HeaderFault::bad_field;
  // A prefix would be the front part of a name split over two fields.
  if (b[PREFIX] != '\0') return HeaderFault::long_name;
  (void)PREFIX_LEN;
  const char* name = b.data() + NAME;
  // A name of exactly 100 bytes has no NUL; find then returns the end of the field.
  out.name.assign(name, static_cast<size_t>(std::find(name, name + NAME_LEN, '\0') - name));
  switch (b[TYPE]) {
    case '0':
    case '\0':
      out.kind = Kind::regular;
      break;
    case '1':
    case '2':
      out.kind = Kind::link;
      break;
    case '3':
    case '4':
    case '6':
      out.kind = Kind::device;
      break;
    case '5':
      out.kind = Kind::folder;
      break;
    case 'x':
    case 'g':
    case 'L':
    case 'K':
      out.kind = Kind::extended;
      break;
    default:
      out.kind = Kind::other;
  }
  return HeaderFault::none;
}

}  // namespace qorva::tar
