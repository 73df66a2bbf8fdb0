/*
 * Checks how a file's verdict is reached and worded, first the small rules alone, then detect_file
 * with lists, model or neither. Fixture writes one file for each outcome and its load builds lists
 * from their digests, so a file's place in the lists decides which step answers. expect_steps then
 * compares the whole DetectResult, so a right verdict from the wrong step still fails. Fixture
 * must be constructed before load, which reads the files back to hash them.
 */
#include "engines/verdict.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "engines/tests/hash_fixtures.h"

namespace qorva {
namespace {

using namespace hash_testing;

TEST(Verdict, RulesAndWords) {
  struct MsiCase {
    const char* path;
    bool msi;
  };
  // The rule looks at the end of the name alone: ".msi" with nothing before it counts, while "msi"
  // without the dot and "a.msi.exe" do not.
  for (const MsiCase& c : std::vector<MsiCase>{{"a.msi", true},
                                               {"C:\\x\\SETUP.MSI", true},
                                               {"/x/y.Msi", true},
                                               {".msi", true},
                                               {"a.msi.exe", false},
                                               {"a.msix", false},
                                               {"a_msi", false},
                                               {"msi", false},
                                               {"", false}}) {
    EXPECT_EQ(is_msi_file(c.path), c.msi) << c.path;
  }
  // No score is no threat, and exactly 0.5 is none either, as the comparison is strict.
  EXPECT_FALSE(is_ai_threat(std::nullopt));
  EXPECT_FALSE(is_ai_threat(0.5));
  EXPECT_TRUE(is_ai_threat(0.5000001));
  EXPECT_FALSE(is_ai_threat(0.0));
  EXPECT_EQ(ai_threat_label(0.73), "AI检测 (分数: 0.7300)");
  // The text is rounded to four decimals, so a score below the threshold can read 0.5000.
  // Decisions must use the number, never the label.
  EXPECT_EQ(ai_threat_label(0.49996), "AI检测 (分数: 0.5000)");
  // Compares the dumped text, which fixes the order of the keys and requires an absent reason to
  // appear as null instead of being left out.
  EXPECT_EQ(to_json(DetectResult{false, 0.25, "AI检测分数: 0.2500", "dangerous", std::nullopt,
                                 "heuristic"})
                .dump(),
            R"({"safe":false,"score":0.25,"message":"AI检测分数: 0.2500","state":"dangerous",)"
            R"("reason":null,"engine":"heuristic"})");
}

std::string bytes(size_t size, bool pe) {
  std::string s(size, 'q');
  // Replaces the first two characters, so the length stays as asked for sizes of 2 or more.
  if (pe) s.replace(0, 2, "MZ");
  return s;
}

struct Fixture {
  TempFolder dir;
  // white_msi is on the white list, black and black_msi on the black list, listed_both on both.
  // The others are on neither.
  std::string white_msi, black, black_msi, plain, pe, small, listed_both, fifo;
  LogCapture log;

  Fixture() {
    white_msi = write_file(dir.file("white.MSI"), bytes(2000, false) + "w");
    // The short suffix gives the file its own digest. Without it black.exe would equal tool.exe
    // byte for byte, and the black list would catch the file meant for the model.
    black = write_file(dir.file("black.exe"), bytes(2000, true) + "b");
    black_msi = write_file(dir.file("black.msi"), bytes(2000, false) + "bm");
    listed_both = write_file(dir.file("both.exe"), bytes(2000, true) + "both");
    plain = write_file(dir.file("plain.txt"), bytes(2000, false));
    pe = write_file(dir.file("tool.exe"), bytes(2000, true));
    // With 1023 bytes the file is too short for a feature vector, while the 2000-byte files get a
    // score.
    small = write_file(dir.file("small.exe"), bytes(1023, true));
#ifdef _WIN32
    fifo = "NUL";  // no FIFO in a folder on Windows: a device is the thing that is no file
#else
    fifo = dir.file("pipe.exe");
    // EXPECT rather than ASSERT, because a fatal assertion contains a return that a constructor
    // does not allow.
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // must not block the check
#endif
  }

  // Lists as given, and a detector from the model (none: a missing model file).
  void load(EngineSet& engines, const std::string& model) {
    // Dereferences the result directly, so the file must exist and be readable; the constructor
    // has written each one used here.
    auto digest = [](const std::string& path) { return hex_upper(*sha256_file(path)); };
    const std::string black_list = write_file(
        dir.file("black.json"), R"({"file_hashes":[")" + digest(black) + R"(",")" +
                                    digest(black_msi) + R"(",")" + digest(listed_both) + R"("]})");
    const std::string white_list =
        write_file(dir.file("white.json"), R"({"file_hashes":[")" + digest(white_msi) + R"(",")" +
                                               digest(listed_both) + R"("]})");
    init_databases(engines, black_list, white_list);
    // An empty model name becomes a path where nothing exists. The detector object is still made
    // but is not ready, which differs from an EngineSet with no detector.
    init_ai_detector(engines, model.empty() ? dir.file("no-model.onnx") : model,
                     feature_list(dir, 261));
  }
};

struct StepCase {
  const char* what;
  std::string path;
  DetectResult expected;
};

void expect_steps(const EngineSet& engines, const std::vector<StepCase>& cases) {
  for (const StepCase& c : cases) {
    // One call per case, with each field compared separately and labelled by what, so that a
    // failure names both the step and the field.
    const DetectResult r = detect_file(engines, c.path);
    EXPECT_EQ(r.safe, c.expected.safe) << c.what;
    EXPECT_DOUBLE_EQ(r.score, c.expected.score) << c.what;
    EXPECT_EQ(r.message, c.expected.message) << c.what;
    EXPECT_EQ(r.state, c.expected.state) << c.what;
    EXPECT_EQ(r.reason, c.expected.reason) << c.what;
    EXPECT_EQ(r.engine, c.expected.engine) << c.what;
  }
}

TEST(Verdict, DetectFileStepsWithTheModel) {
  Fixture f;
  // PE files score 0.2 + 0.53 = 0.73, others 0.2.
  const std::string model = make_model(f.dir, "pe", 0.2, 0.53);
  EngineSet engines;
  f.load(engines, model);
  // Fatal, because without a ready model the rows that expect a score would fail for a reason
  // unrelated to the order of steps.
  ASSERT_TRUE(engines.ai_detector->is_ready());
  // Added in float, as the model computes. EXPECT_DOUBLE_EQ allows only a few units in the last
  // place of a double, and the double 0.73 lies much further from the float sum.
  const float pe_score = 0.2f + 0.53f;
  // Files that qualify for two steps prove the order: listed_both must stop at the white list, and
  // black_msi at the .msi rule although its digest is black-listed. The missing .msi file is still
  // dangerous because that rule needs the name alone, whereas the missing .exe ends as
  // not_checked.
  const std::vector<StepCase> cases = {
      {"white list before the .msi rule",
       f.white_msi,
       {true, 0, "白名单文件", "safe", {}, "white_list"}},
      {"white list before the black list",
       f.listed_both,
       {true, 0, "白名单文件", "safe", {}, "white_list"}},
      {".msi rule before the black list",
       f.black_msi,
       {false, 1.0, "MSI文件 (直接判毒)", "dangerous", {}, "msi"}},
      {"missing .msi file",
       f.dir.file("gone.msi"),
       {false, 1.0, "MSI文件 (直接判毒)", "dangerous", {}, "msi"}},
      {"black list, without the threat label's suffix",
       f.black,
       {false, 1.0, "病毒库匹配", "dangerous", {}, "hash_db"}},
      {"model score above the threshold",
       f.pe,
       {false, pe_score, "AI检测分数: 0.7300", "dangerous", {}, "heuristic"}},
      {"model score below", f.plain, {true, 0.2f, "AI检测分数: 0.2000", "safe", {}, "heuristic"}},
      {"too short for a vector", f.small, {true, 0, "检测失败", "lists_only", "too_small", {}}},
      {"missing file", f.dir.file("gone.exe"), {true, 0, "检测失败", "not_checked", "missing", {}}},
      {"a folder", f.dir.path().string(), {true, 0, "检测失败", "not_checked", "not_a_file", {}}},
      {"a FIFO", f.fifo, {true, 0, "检测失败", "not_checked", "not_a_file", {}}},
  };
  expect_steps(engines, cases);
  // The one-read score is the detector's own.
  EXPECT_DOUBLE_EQ(*engines.ai_detector->predict_file(f.pe), detect_file(engines, f.pe).score);
  EXPECT_TRUE(f.log.lines().size() >= 3u);
  // Counted after the earlier checks, so the comparison below covers exactly one more detect_file
  // call.
  const size_t lines = f.log.lines().size();
  detect_file(engines, f.pe);
  EXPECT_EQ(f.log.lines().size(), lines);  // the check logs nothing
}

TEST(Verdict, DetectFileThresholdIsStrictlyBelowHalf) {
  Fixture f;
  struct ScoreCase {
    double score;
    bool safe;
    const char* message;
  };
  // The three messages read the same, so only safe separates the rows. At exactly 0.5 this check
  // says dangerous while is_ai_threat says no threat; the two rules differ at that one value.
  for (const ScoreCase& c : std::vector<ScoreCase>{{0.5, false, "AI检测分数: 0.5000"},
                                                   {0.49996, true, "AI检测分数: 0.5000"},
                                                   {0.50004, false, "AI检测分数: 0.5000"}}) {
    EngineSet engines;
    // Slope 0 takes the file's features out of the score, so plain.txt gets c.score itself.
    f.load(engines, make_model(f.dir, "constant", c.score, 0.0));
    const DetectResult r = detect_file(engines, f.plain);
    EXPECT_EQ(r.safe, c.safe) << c.score;
    EXPECT_EQ(r.message, c.message) << c.score;
    // The model holds its numbers as 32-bit floats, so 0.49996 comes back as the nearest float and
    // the expected value needs the same rounding.
    EXPECT_DOUBLE_EQ(r.score, static_cast<float>(c.score));
    // The scan's rule counts exactly 0.5 as no threat.
    EXPECT_EQ(is_ai_threat(r.score), c.score > 0.5);
  }
}

TEST(Verdict, DetectFileWithoutEngines) {
  Fixture f;
  {
    EngineSet engines;
    f.load(engines, "");  // no model file
    ASSERT_FALSE(engines.ai_detector->is_ready());
    // The lists still decide without a model. A file on neither is lists_only with model_off,
    // since the lists did look at it.
    expect_steps(
        engines,
        {{"no model", f.pe, {true, 0, "AI引擎未启用", "lists_only", "model_off", {}}},
         {"still the black list", f.black, {false, 1.0, "病毒库匹配", "dangerous", {}, "hash_db"}},
         {"still the white list", f.white_msi, {true, 0, "白名单文件", "safe", {}, "white_list"}}});
  }
  {
    // No engine made yet: every engine skipped, the .msi rule alone stands.
    EngineSet engines;
    // The files are on disk but load was never called, so no list knows them: the black-listed
    // file is not_checked, and the white-listed .msi file falls to the .msi rule.
    expect_steps(
        engines,
        {{"no engines", f.black, {true, 0, "AI引擎未启用", "not_checked", "no_engines", {}}},
         {"no engines, .msi",
          f.white_msi,
          {false, 1.0, "MSI文件 (直接判毒)", "dangerous", {}, "msi"}}});
  }
  {
    // Lists that did not load are skipped, even though their files name the digests.
    EngineSet engines;
    // Neither file exists, so both database objects are made but not loaded. The result must equal
    // that of an empty EngineSet: no_engines, not lists_only.
    init_databases(engines, f.dir.file("none.json"), f.dir.file("none2.json"));
    expect_steps(
        engines,
        {{"unloaded lists", f.black, {true, 0, "AI引擎未启用", "not_checked", "no_engines", {}}}});
  }
}

}  // namespace
}  // namespace qorva
