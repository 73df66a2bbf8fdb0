#include "engines/features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "engines/tests/ai_fixtures.h"
#include "platform/digest.h"

namespace qorva {
namespace {

using testing_ai::TempDir;
using testing_ai::write_file;

// Pieces that matter to the UTF-8 rules: run characters, breakers, well-formed characters of
// every length, and every kind of ill-formed sequence.
const std::vector<std::string> TOKENS = {
    "a",
    "Z",
    "7",
    "_",
    "-",
    ".",
    "/",
    ":",
    "abcd",
    "x86_64",
    " ",
    "\n",
    "\t",
    "!",
    "\x7f",
    "\xC3\xA9",          // é
    "\xE4\xB8\xAD",      // 中
    "\xF0\x9F\x98\x80",  // an emoji
    "\xEF\xBF\xBD",      // U+FFFD itself
    "\x80",
    "\xBF",  // lone continuations
    "\xC0\xAF",
    "\xC1\xBF",
    "\xE0\x80\xAF",
    "\xF0\x80\x80\xAF",  // overlong
    "\xED\xA0\x80",
    "\xED\xBF\xBF",  // surrogates
    "\xF4\x90\x80\x80",
    "\xF5\x80\x80\x80",
    "\xFF",
    "\xFE",  // above U+10FFFF, never bytes
    "\xE4\xB8",
    "\xF0\x9F\x98",
    "\xC3",
    "\xF0\x9F",  // truncated
    "\xE0\xA0",
    "\xF4\x8F\xBF",  // truncated at the edge ranges
    "\xC2\x80",
    "\xDF\xBF",
    "\xE0\xA0\x80",
    "\xED\x9F\xBF",  // the edges that are
    "\xF0\x90\x80\x80",
    "\xF4\x8F\xBF\xBF",  // well-formed
    "\xE0\x9F\xBF",
    "\xF0\x8F\xBF\xBF",
    "\xF4\x90\x80",
    "\xED\xA0",  // and just outside
};

std::string random_text(std::mt19937_64& rng, size_t size) {
  std::uniform_int_distribution<size_t> pick(0, TOKENS.size() - 1);
  std::string s;
  while (s.size() < size) s += TOKENS[pick(rng)];
  return s;
}

std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// A file starting "MZ" whose header offset is `offset`, with "PE\0\0" and `sections` written
// there when they fit.
std::string pe_file(size_t size, uint32_t offset, uint16_t sections, std::mt19937_64& rng) {
  std::string s = random_text(rng, size);
  s.resize(size);
  s[0] = 'M';
  s[1] = 'Z';
  std::memcpy(&s[60], &offset, 4);
  const char sig[8] = {'P',
                       'E',
                       0,
                       0,
                       0x64,
                       static_cast<char>(0x86),
                       static_cast<char>(sections & 0xFF),
                       static_cast<char>(sections >> 8)};
  for (size_t i = 0; i < 8 && offset + i < size; ++i) s[offset + i] = sig[i];
  return s;
}

std::vector<nlohmann::json> reference(size_t n, const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {
      QORVA_PYTHON,
      testing_ai::host_path(testing_ai::source_path("engines/tests/features_reference.py")),
      std::to_string(n)};
  for (const std::string& path : paths) argv.push_back(testing_ai::host_path(path));
  std::istringstream out(testing_ai::run_capture(argv));
  std::vector<nlohmann::json> result;
  for (std::string line; std::getline(out, line);) result.push_back(nlohmann::json::parse(line));
  return result;
}

// The builder fed in pieces of random sizes, the scalar counter forced or not.
std::optional<std::vector<double>> build_in_pieces(const std::string& data, size_t n,
                                                   std::mt19937_64& rng, bool scalar) {
  FeatureBuilder b(n);
  b.force_scalar(scalar);
  std::uniform_int_distribution<size_t> piece(1, 5000);
  for (size_t at = 0; at < data.size();) {
    const size_t k = std::min(piece(rng), data.size() - at);
    b.update(reinterpret_cast<const uint8_t*>(data.data()) + at, k);
    at += k;
  }
  return b.finish();
}

void expect_same(const std::optional<std::vector<double>>& got, const nlohmann::json& want,
                 const std::string& what) {
  if (want.is_null()) {
    EXPECT_FALSE(got.has_value()) << what;
    return;
  }
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(got->size(), want.size()) << what;
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i], want[i].get<double>()) << what << " at position " << i;
  }
}

// Files that exercise every row of the layout and every UTF-8 rule, against the reference.
TEST(Features, MatchTheReferenceOnRandomAndAdversarialFiles) {
  TempDir dir;
  std::mt19937_64 rng(20261220);
  std::vector<std::pair<std::string, std::string>> files = {
      {"random_bytes", random_bytes(rng, 70000)},
      {"mixed_text", random_text(rng, 300000)},  // crosses the 256 KiB read chunks
      {"short_text", random_text(rng, 1500)},
      {"cut_by_the_end", std::string(1500, 'a') + "\xE4\xB8"},
      {"four_byte_cut_by_the_end", std::string(1500, 'b') + " abcd\xF0\x9F\x98"},
      {"one_below_minimum", std::string(1023, 'x')},
      {"minimum", std::string(1024, 'x')},
      {"one_mebibyte", std::string(1048576, 'q')},
      {"empty", ""},
      {"mz_offset_past_end", pe_file(2000, 100000, 3, rng)},
      {"mz_offset_huge", pe_file(2000, 0xFFFFFFFF, 3, rng)},
      {"pe_3_sections", pe_file(3000, 0x80, 3, rng)},
      {"pe_25_sections", pe_file(3000, 0x80, 25, rng)},
      {"pe_header_after_the_head", pe_file(20000, 10000, 7, rng)},
      {"pe_header_at_a_chunk_edge", pe_file(300000, 262144 - 5, 9, rng)},
      {"pe_count_cut_by_the_end", pe_file(3000, 3000 - 7, 9, rng)},
      {"pe_count_just_inside", pe_file(3000, 3000 - 8, 9, rng)},
      {"pe_signature_cut_by_the_end", pe_file(3000, 3000 - 2, 9, rng)},
      {"pe_offset_inside_dos_header", pe_file(3000, 4, 9, rng)},
      {"not_pe_but_signature",
       [&] {
         std::string s = pe_file(3000, 0x80, 9, rng);
         s[0] = 'N';
         return s;
       }()},
  };
  std::vector<std::string> paths;
  for (const auto& [name, data] : files) {
    paths.push_back(dir.file(name));
    write_file(paths.back(), data);
  }
  for (size_t n : {0, 5, 256, 261, 277, 300}) {
    const auto want = reference(n, paths);
    ASSERT_EQ(want.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string what = files[i].first + " N=" + std::to_string(n);
      expect_same(extract_file_features(paths[i], n), want[i], what + " (file)");
      expect_same(build_in_pieces(files[i].second, n, rng, true), want[i], what + " (scalar)");
      expect_same(build_in_pieces(files[i].second, n, rng, false), want[i], what + " (pieces)");
    }
  }
}

TEST(Features, KnownValuesOfTheLayout) {
  TempDir dir;
  std::mt19937_64 rng(7);
  struct Case {
    std::string name, data;
    size_t position;
    double value;
  };
  const std::vector<Case> cases = {
      {"one_mebibyte_size", std::string(1048576, 'q'), 256, 0.01},
      {"pe_3_sections", pe_file(3000, 0x80, 3, rng), 259, 0.15},
      {"pe_25_sections", pe_file(3000, 0x80, 25, rng), 259, 1.0},
      {"mz_offset_past_end", pe_file(2000, 100000, 3, rng), 259, 0.0},
      {"mz_offset_past_end_flag", pe_file(2000, 100000, 3, rng), 258, 1.0},
      {"uniform_head_entropy",
       [] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += static_cast<char>(i & 0xFF);
         return s;
       }(),
       257, 1.0},
  };
  for (const auto& c : cases) {
    write_file(dir.file(c.name), c.data);
    const auto v = extract_file_features(dir.file(c.name), 261);
    ASSERT_TRUE(v) << c.name;
    EXPECT_DOUBLE_EQ((*v)[c.position], c.value) << c.name;
  }
}

TEST(Features, FillRepeatsTheHeadDigest) {
  TempDir dir;
  const std::string data(2000, 'k');
  write_file(dir.file("f"), data);
  const auto v = extract_file_features(dir.file("f"), 300);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 300u);
  const Md5Digest d = md5(data.data(), data.size());
  for (size_t j = 0; j < 39; ++j) EXPECT_EQ((*v)[261 + j], d[j % 16] / 255.0) << j;
  const auto short_v = extract_file_features(dir.file("f"), 256);
  ASSERT_TRUE(short_v);
  EXPECT_EQ(*short_v, std::vector<double>(v->begin(), v->begin() + 256));
}

TEST(Features, UnreadableFilesHaveNoVector) {
  TempDir dir;
  EXPECT_FALSE(extract_file_features(dir.file("missing"), 300));
  EXPECT_FALSE(extract_file_features(dir.path().string(), 300));  // a folder
}

uint64_t count_runs(const std::string& text, bool scalar) {
  PrintableRunCounter c;
  c.force_scalar(scalar);
  c.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return c.finish();
}

TEST(PrintableRuns, CountsMaximalRunsOfTheDecodedText) {
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "word ";
    return s;
  }();
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"abc abc abcd", 1},
      {"ab\xFF"
       "cd",
       1},  // the dropped byte joins the halves
      {"ab\xC3\xA9"
       "cd",
       0},  // a well-formed character breaks
      {"ab\xE4\xB8"
       "cd",
       1},  // a truncated sequence is dropped
      {"ab\xED\xA0\x80"
       "cd",
       1},  // a surrogate is ill-formed
      {"ab\xF4\x90\x80\x80"
       "cd",
       1},  // so is anything above U+10FFFF
      {"ab\xE0\x80\xAF"
       "cd",
       1},  // and an overlong form
      {"ab\xE0\x80\xC3\x80"
       "cd",
       0},  // a failed sequence leaves no narrowed range behind for the next one
      {"abcd-efgh/ij:kl.mn_op", 1},
      {"abcd!efgh", 2},
      {many, 250},
      {"", 0},
      {"abc", 0},
  };
  for (const auto& [text, runs] : cases) {
    EXPECT_EQ(count_runs(text, true), runs) << "scalar: " << text;
    EXPECT_EQ(count_runs(text, false), runs) << "default: " << text;
  }
}

// The vectorised path against the scalar oracle, on random and adversarial buffers fed in
// random chunk sizes (so sequences and runs straddle every kind of edge).
TEST(PrintableRuns, VectorisedPathEqualsScalar) {
  if (!PrintableRunCounter::vectorised_available()) GTEST_SKIP() << "no AVX2/BMI2 here";
  std::mt19937_64 rng(99);
  std::vector<std::string> buffers;
  for (int i = 0; i < 60; ++i) buffers.push_back(random_text(rng, 1 + rng() % 20000));
  for (int i = 0; i < 10; ++i) buffers.push_back(random_bytes(rng, 1 + rng() % 20000));
  // Every token at every offset around the 32- and 64-byte edges, inside a long run.
  for (const auto& t : TOKENS) {
    for (size_t off = 24; off < 136; ++off) {
      buffers.push_back(std::string(off, 'a') + t + std::string(80, 'b'));
    }
  }
  // A piece that ends inside or right after a sequence, with continuation bytes lying beyond
  // its end in memory: nothing past the end may be looked at.
  for (const auto& t : TOKENS) {
    for (size_t off = 0; off < 140; ++off) {
      const std::string piece = std::string(off, 'a') + t;
      std::string memory = piece + std::string(8, '\x80');
      PrintableRunCounter c;
      c.feed(reinterpret_cast<const uint8_t*>(memory.data()), piece.size());
      c.feed(reinterpret_cast<const uint8_t*>("bbbb"), 4);
      ASSERT_EQ(c.finish(), count_runs(piece + "bbbb", true))
          << off << " + token of " << t.size() << " bytes";
    }
  }
  std::string all_ascii_runs;
  for (int i = 0; i < 5000; ++i) all_ascii_runs += (rng() % 5 == 0) ? ' ' : 'x';
  buffers.push_back(all_ascii_runs);

  for (const auto& buf : buffers) {
    const uint64_t want = count_runs(buf, true);
    for (int round = 0; round < 3; ++round) {
      PrintableRunCounter c;
      const size_t max_piece = round == 0 ? 7 : round == 1 ? 100 : 100000;
      std::uniform_int_distribution<size_t> piece(1, max_piece);
      for (size_t at = 0; at < buf.size();) {
        const size_t k = std::min(piece(rng), buf.size() - at);
        c.feed(reinterpret_cast<const uint8_t*>(buf.data()) + at, k);
        at += k;
      }
      ASSERT_EQ(c.finish(), want) << "buffer of " << buf.size() << " bytes, round " << round;
    }
  }
}

}  // namespace
}  // namespace qorva
