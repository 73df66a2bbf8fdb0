#include "engines/file_facts.h"

#include <gtest/gtest.h>

#include "engines/features.h"
#include "engines/tests/hash_fixtures.h"

namespace qorva {
namespace {

using namespace hash_testing;

std::string pe_like(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  if (size >= 2) {
    s[0] = 'M';
    s[1] = 'Z';
  }
  // Printable runs across the 8192-byte read edges, and a UTF-8 sequence cut by one.
  for (size_t at = 8190; at + 8 < size; at += 8192)
    s.replace(at - 3, 6,
              "ab\xE4\xB8\xAD"
              "c");
  return s;
}

// The one read gives the same digest as the lists' own hashing and the same vector as the
// detector's builder reading the file alone.
TEST(FileFacts, OneReadGivesTheDigestAndTheVector) {
  TempFolder dir;
  for (size_t size : {size_t{0}, size_t{1023}, size_t{1024}, size_t{8192}, size_t{40000}}) {
    SCOPED_TRACE(size);
    const std::string path = write_file(dir.file("f" + std::to_string(size)), pe_like(size));
    for (const std::optional<size_t> n : {std::optional<size_t>(), std::optional<size_t>(0),
                                          std::optional<size_t>(261), std::optional<size_t>(300)}) {
      const FileFacts facts = read_file_facts(path, n);
      EXPECT_EQ(facts.sha256, sha256_file(path));
      if (!n) {
        EXPECT_FALSE(facts.features);
      } else {
        const auto alone = extract_file_features(path, *n);
        EXPECT_EQ(facts.features, alone);
        EXPECT_EQ(facts.features.has_value(), size >= 1024);
      }
    }
  }
}

TEST(FileFacts, UnreadablePathsGiveNothing) {
  TempFolder dir;
  for (const std::string& path : {dir.file("missing"), dir.path().string()}) {
    const FileFacts facts = read_file_facts(path, 261);
    EXPECT_FALSE(facts.sha256);
    EXPECT_FALSE(facts.features);
  }
}

}  // namespace
}  // namespace qorva
