/*
 * Checks SHA-256 and MD5 against fixed digests, written in upper-case hex, and checks the hex
 * parser and the file hasher against the in-memory `sha256`. Incremental hashing goes through a
 * `Sha256` object: `update` any number of times, then `finish` once. The last test repeats both
 * hashes on eight threads and compares the results only after joining them.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace qorva {
namespace {

TEST(Digest, Sha256Vectors) {
  EXPECT_EQ(hex_upper(sha256("")),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(hex_upper(sha256("abc")),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // These 56 bytes leave no room in the 64-byte block for the padding byte and the 8-byte length,
  // so padding spills into a second block.
  EXPECT_EQ(hex_upper(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
  // A million 'a' fed in uneven pieces: the incremental state carries across them.
  Sha256 h;
  // 997 is no multiple of the 64-byte block, so input is left over between calls: 1003 full
  // pieces, then one of 9 bytes.
  const std::string piece(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = std::min(left, piece.size());
    h.update(piece.data(), n);
    // An empty update must leave the state unchanged.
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
  // In order: a lower-case digit, 63 digits, 65 digits, a leading space at the right length, a
  // non-hex last character, and nothing.
  for (const std::string& bad : {lower, abc.substr(1), abc + "0", " " + abc.substr(1),
                                 abc.substr(0, 63) + "G", std::string()}) {
    EXPECT_FALSE(parse_sha256_upper_hex(bad)) << bad;
  }

  testing::TempFolder dir("qorva-digest");
  const std::string content(3 * 8192 + 5, 'x');
  testing::write_file(dir / "f", content);
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "f"), sha256(content));
  EXPECT_EQ(sha256_file(dir / "empty"), sha256(""));
  // An unreadable path gives no digest, unlike the empty file above, which has one.
  EXPECT_FALSE(sha256_file(dir / "missing"));
  EXPECT_FALSE(sha256_file(dir.path().string()));  // a folder is no file to read
}

// Every instance keeps its own state: hashes running side by side on many threads neither mix
// their inputs nor share a half-done result.
TEST(Digest, ThreadsHashSideBySide) {
  struct Input {
    std::string text, sha256_hex, md5_hex;
  };
  const std::vector<Input> inputs{
      {std::string(1000000, 'a'),
       "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0",
       "7707D6AE4E027C70EEA2A935C2296F21"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "900150983CD24FB0D6963F7D28E17F72"}};
  // One slot per thread, so the counts need no lock; they are read after the joins.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      const Input& in = inputs[t % inputs.size()];
      for (int round = 0; round < 20; ++round) {
        Sha256 h;
        // The long text takes 244 updates, the last of 3943 bytes; "abc" takes one.
        for (size_t at = 0; at < in.text.size(); at += 4099) {
          h.update(in.text.data() + at, std::min<size_t>(4099, in.text.size() - at));
        }
        if (hex_upper(h.finish()) != in.sha256_hex) ++wrong[t];
        if (hex_upper(md5(in.text.data(), in.text.size())) != in.md5_hex) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace qorva
