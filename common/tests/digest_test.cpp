/*
 * Checks the digests against known vectors, the hex parser against malformed texts, and the file
 * digest against the in-memory one. Expected values are written as upper-case hex, so the vector
 * tests also exercise the hex writer.
 */
#include "common/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace qorva {
namespace {

TEST(Digest, Sha256Vectors) {
  EXPECT_EQ(hex_upper(sha256("")),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(hex_upper(sha256("abc")),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(hex_upper(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
  // A million 'a' fed in uneven pieces: the incremental state carries across them.
  Sha256 h;
  // 997 is no multiple of SHA-256's 64-byte block, so pieces end at changing places inside a
  // block. 1003 full pieces make 999991 bytes and the last one holds 9.
  const std::string piece(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = std::min(left, piece.size());
    h.update(piece.data(), n);
    // An empty update must leave the state as it was.
    h.update(piece.data(), 0);
    left -= n;
  }
  EXPECT_EQ(hex_upper(h.finish()),
            "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

TEST(Digest, Md5Vectors) {
  struct Case {
    std::string text, hex;
  };
  for (const Case& c : std::vector<Case>{
           {"", "D41D8CD98F00B204E9800998ECF8427E"},
           {"abc", "900150983CD24FB0D6963F7D28E17F72"},
           {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57EDF4A22BE3C955AC49DA2E2107B67A"}}) {
    EXPECT_EQ(hex_upper(md5(c.text.data(), c.text.size())), c.hex) << c.text;
  }
}

TEST(Digest, HexTextAndFiles) {
  const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_EQ(parse_sha256_upper_hex(abc), sha256("abc"));
  std::string lower = abc;
  lower[0] = 'b';
  // In turn: a lower-case digit, 63 characters, 65 characters, a leading space at the right
  // length, a letter just past F, and nothing.
  for (const std::string& bad : {lower, abc.substr(1), abc + "0", " " + abc.substr(1),
                                 abc.substr(0, 63) + "G", std::string()}) {
    EXPECT_FALSE(parse_sha256_upper_hex(bad)) << bad;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "qorva-digest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const std::filesystem::path dir = pattern;
  // Three full 8192-byte chunks and a short one of 5 bytes.
  std::string content(3 * 8192 + 5, 'x');
  std::ofstream(dir / "f", std::ios::binary) << content;
  // The temporary stream closes at the end of the statement, which leaves an empty file behind.
  std::ofstream(dir / "empty", std::ios::binary);
  EXPECT_EQ(sha256_file((dir / "f").string()), sha256(content));
  EXPECT_EQ(sha256_file((dir / "empty").string()), sha256(""));
  EXPECT_FALSE(sha256_file((dir / "missing").string()));
  EXPECT_FALSE(sha256_file(dir.string()));  // a folder opens but cannot be read
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qorva
