/*
 * Builds detectors from generated fixture models and feature lists in a temporary folder, then
 * checks readiness, feature counts, vectors, scores and log lines. Loading happens in the
 * constructor, so a test that checks load messages starts its LogCapture before it builds the
 * detector. The feature list sets the length of the vector handed to the model, and a missing
 * score is an empty optional, not an exception. Scores are mostly compared exactly, with the
 * serial results serving as the reference for the threaded ones.
 */
#include "engines/ai_detector.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "engines/check.h"
#include "engines/tests/ai_fixtures.h"

namespace qorva {
namespace {

using testing_ai::LogCapture;
using testing_ai::make_feature_list;
using testing_ai::make_model;
using testing_ai::TempDir;
using testing_ai::write_file;

std::string sample(const TempDir& dir, const std::string& name, size_t size, char fill = 'x') {
  const std::string path = dir.file(name);
  write_file(path, std::string(size, fill));
  return path;
}

// What each output form of a model turns into.
TEST(AIDetector, OutputRulesOfEachModelForm) {
  TempDir dir;
  const std::string config = make_feature_list(dir, 300);
  // 2048 bytes is above the 1024-byte minimum, so an empty score in the table comes from the
  // model's form and not from the file's size.
  const std::string file = sample(dir, "file", 2048);
  // Scores are compared exactly: 0.7f widened is about 0.699999988, which is not equal to the
  // double 0.7, hence the cast in the expected values.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"pair", static_cast<double>(0.7f)},  // the 32-bit value, widened
      {"one_by_one", 0.0},
      {"single", 0.0},
      {"zipmap", 0.0},
      {"rank0", std::nullopt},
      {"refuse_empty", static_cast<double>(0.7f)},  // fine with 300 features
      // Every numeric element type of the second output is converted.
      {"float16", 0.75},
      {"bfloat16", 0.75},
      {"uint8", 1.0},
      {"int8", -3.0},
      {"uint16", 1.0},
      {"int16", 2.0},
      {"uint32", 1.0},
      {"uint64", 1.0},
      {"bool", 1.0},
      // A model without inputs loads; it cannot be given the vector, so it scores nothing.
      {"no_input", std::nullopt},
  };
  for (const auto& [kind, want] : cases) {
    AIDetector d(make_model(dir, kind), config);
    // Readiness is required for the rows without a score too, which shows that they fail when
    // scoring and not when loading.
    ASSERT_TRUE(d.is_ready()) << kind;
    EXPECT_EQ(d.predict_file(file), want) << kind;
  }
}

TEST(AIDetector, WithoutFeatureListTheModelGetsAnEmptyVector) {
  TempDir dir;
  const std::string file = sample(dir, "file", 2048);
  LogCapture log;
  AIDetector refusing(make_model(dir, "refuse_empty"), dir.file("missing.json"));
  AIDetector accepting(make_model(dir, "pair"), dir.file("missing.json"));
  EXPECT_EQ(refusing.feature_count(), 0u);
  // Compared with an optional, this demands a vector that is present and empty; an empty optional
  // would not be equal to it.
  EXPECT_EQ(refusing.extract_features(file), std::vector<double>{});
  EXPECT_EQ(refusing.predict_file(file), std::nullopt);
  EXPECT_EQ(accepting.predict_file(file), static_cast<double>(0.7f));
  // A missing list is silent; only the two model loads speak.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[AI引擎] 模型加载成功", "[AI引擎] 模型加载成功"}));
}

TEST(AIDetector, MinimumFileSize) {
  TempDir dir;
  AIDetector d(make_model(dir, "pair"), make_feature_list(dir, 261));
  // The limit is inclusive: 1023 bytes give no score and 1024 do. A missing path and a folder also
  // end in an empty optional.
  EXPECT_EQ(d.predict_file(sample(dir, "short", 1023)), std::nullopt);
  EXPECT_EQ(d.predict_file(sample(dir, "enough", 1024)), static_cast<double>(0.7f));
  EXPECT_EQ(d.predict_file(dir.file("missing")), std::nullopt);
  EXPECT_EQ(d.predict_file(dir.path().string()), std::nullopt);
}

TEST(AIDetector, FeatureListShapes) {
  TempDir dir;
  const std::string file = sample(dir, "file", 2048);
  struct Case {
    std::string name, content;
    size_t count;
    bool vectors;  // whether vectors are built at all
    std::string log;
  };
  // A count of 0 has two meanings here. Valid JSON that is a number, null or true yields no vector
  // at all, while text that fails to parse leaves an empty list, from which an empty vector is
  // still built. The text case holds 8 bytes but 4 characters: a, b and two of three bytes each.
  const std::vector<Case> cases = {
      {"array", R"(["a","b","c","d","e"])", 5, true, "[AI引擎] 已加载配置文件，特征数: 5"},
      {"empty_array", "[]", 0, true, "[AI引擎] 已加载配置文件，特征数: 0"},
      {"object", R"({"a":1,"b":2,"c":3})", 3, true, "[AI引擎] 已加载配置文件，特征数: 3"},
      // Characters, not bytes: two of them take three bytes each.
      {"text", "\"ab\xE4\xB8\xAD\xE6\x96\x87\"", 4, true, "[AI引擎] 已加载配置文件，特征数: 4"},
      {"number", "7", 0, false, "[AI引擎] 加载配置文件失败: "},
      {"null", "null", 0, false, "[AI引擎] 加载配置文件失败: "},
      {"true", "true", 0, false, "[AI引擎] 加载配置文件失败: "},
      {"bom", "\xEF\xBB\xBF[\"a\"]", 0, true, "[AI引擎] 加载配置文件失败: "},
      {"invalid", "[\"a\",", 0, true, "[AI引擎] 加载配置文件失败: "},
  };
  // The model is absent on purpose: each detector then logs exactly two lines, the list's first
  // and the model's second, so lines[0] is the one about the list.
  const std::string model = dir.file("absent.onnx");
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name + ".json");
    write_file(path, c.content);
    LogCapture log;
    AIDetector d(model, path);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0].substr(0, c.log.size()), c.log) << c.name << ": " << lines[0];
    // An expected line ending in a space is only the fixed prefix of a failure; the error text
    // after it must not be empty.
    if (c.log.back() == ' ') {
      EXPECT_GT(lines[0].size(), c.log.size()) << c.name;  // with the error's description
    }
    EXPECT_EQ(d.feature_count(), c.count) << c.name;
    const auto v = d.extract_features(file);
    EXPECT_EQ(v.has_value(), c.vectors) << c.name;
    if (v) {
      EXPECT_EQ(v->size(), c.count) << c.name;
    }
  }
}

// A FIFO, a device or a folder in the place of the model or its feature list fails the load
// at once (a FIFO must not hang it).
TEST(AIDetector, AFifoOrDeviceInPlaceOfAFileFailsItsLoadAtOnce) {
  TempDir dir;
  const std::string folder = dir.file("folder");
  std::filesystem::create_directories(folder);
#ifdef _WIN32
  // No FIFO in a folder on Windows, and its devices (NUL) do not exist as files there.
  const std::vector<std::string> not_files{folder};
#else
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait forever;
  // /dev/zero opens at once but has no end to read to.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> not_files{fifo, "/dev/zero", folder};
#endif
  const std::string model = make_model(dir, "pair");
  const std::string config = make_feature_list(dir, 300);
  struct Case {
    std::string model, config, line;
  };
  std::vector<Case> cases;
  // Each path stands once for the model and once for the list, with the other file valid, so the
  // expected line names the part that failed.
  for (const std::string& path : not_files) {
    cases.push_back({path, config, "[AI引擎] 初始化失败: "});
    cases.push_back({model, path, "[AI引擎] 加载配置文件失败: "});
  }
  for (const Case& c : cases) {
    LogCapture log;
    auto loaded = std::async(std::launch::async, [&] {
      AIDetector d(c.model, c.config);
      return d.is_ready();
    });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.model;
    const auto lines = log.lines();
    // Searches all lines because a bad model's failure comes after the line of the list that did
    // load.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
        << c.model << " " << c.config;
    if (c.model != model) {
      EXPECT_FALSE(loaded.get());
    }
  }
}

TEST(AIDetector, ModelLoading) {
  TempDir dir;
  const std::string config = make_feature_list(dir, 300);
  {
    // A capture per block keeps back() tied to the detector built in that block.
    LogCapture log;
    const std::string missing = dir.file("no model.onnx");
    AIDetector d(missing, config);
    EXPECT_FALSE(d.is_ready());
    EXPECT_FALSE(d.is_loaded);
    EXPECT_FALSE(d.session);
    EXPECT_EQ(log.lines().back(), "[AI引擎] 模型文件不存在: " + missing);
    EXPECT_EQ(d.predict_file(sample(dir, "f", 2048)), std::nullopt);
  }
  {
    LogCapture log;
    // The file exists, so the load gets past the missing-file check and fails on the content; only
    // the prefix of that message is fixed.
    write_file(dir.file("garbage.onnx"), "this is not a model");
    AIDetector d(dir.file("garbage.onnx"), config);
    EXPECT_FALSE(d.is_ready());
    EXPECT_FALSE(d.is_loaded);
    EXPECT_FALSE(d.input_names);
    const std::string prefix = "[AI引擎] 初始化失败: ";
    EXPECT_EQ(log.lines().back().substr(0, prefix.size()), prefix);
  }
  {
    LogCapture log;
    AIDetector d(make_model(dir, "pair"), config);
    EXPECT_TRUE(d.is_ready());
    EXPECT_TRUE(d.is_loaded);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[AI引擎] 已加载配置文件，特征数: 300",
                                                     "[AI引擎] 模型加载成功"}));
    EXPECT_EQ(d.input_names, std::vector<std::string>{"features"});
    EXPECT_EQ(d.output_names, (std::vector<std::string>{"label", "probabilities"}));
  }
}

TEST(AIDetector, DisablingStopsScoring) {
  TempDir dir;
  AIDetector d(make_model(dir, "pair"), make_feature_list(dir, 300));
  const std::string file = sample(dir, "f", 2048);
  // Starts after the load, so the final check sees just the two switch lines; it also shows that
  // enabling again logs no new model load.
  LogCapture log;
  d.set_enabled(false);
  EXPECT_FALSE(d.is_ready());
  EXPECT_EQ(d.predict_file(file), std::nullopt);
  d.set_enabled(true);
  EXPECT_TRUE(d.is_ready());
  EXPECT_EQ(d.predict_file(file), static_cast<double>(0.7f));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[AI引擎] 已禁用", "[AI引擎] 已启用"}));
}

TEST(AIDetector, InitPutsTheFinishedDetectorInTheSet) {
  TempDir dir;
  EngineSet engines;
  EXPECT_FALSE(engines.ai_detector);
  init_ai_detector(engines, make_model(dir, "pair"), make_feature_list(dir, 300));
  ASSERT_TRUE(engines.ai_detector);
  EXPECT_TRUE(engines.ai_detector->is_ready());
}

// The demo install's model and samples, made by the committed scripts: the test threat scores
// above the threshold, the ordinary files far below, and a model with too few features fails.
TEST(AIDetector, DemoModelFlagsTheTestThreat) {
  TempDir dir;
  // Must run before the detector is built: the script writes both the feature list and the samples
  // that are used below.
  testing_ai::run_capture(
      {QORVA_PYTHON, testing_ai::host_path(testing_ai::source_path("data/make_demo_files.py")),
       testing_ai::host_path(dir.path().string())});
  const std::string model = make_model(dir, "demo");
  AIDetector d(model, dir.file("Engine/Brelm Model setup.json"));
  ASSERT_TRUE(d.is_ready());
  EXPECT_EQ(d.feature_count(), 300u);
  const auto threat = d.predict_file(dir.file("samples/qorva-test-threat.exe"));
  ASSERT_TRUE(threat);
  EXPECT_GT(*threat, 0.9);
  for (const char* harmless : {"samples/ordinary.txt", "samples/black-listed.txt"}) {
    const auto score = d.predict_file(dir.file(harmless));
    ASSERT_TRUE(score) << harmless;
    EXPECT_LT(*score, 0.05) << harmless;
  }
  // The same model with a list of 100 names gets a vector of the wrong length, so even the threat
  // has no score.
  AIDetector too_few(model, make_feature_list(dir, 100));
  EXPECT_EQ(too_few.predict_file(dir.file("samples/qorva-test-threat.exe")), std::nullopt);
}

// Eight threads on the one session give each file the score one thread gives it.
TEST(AIDetector, ConcurrentScoresEqualSerialOnes) {
  TempDir dir;
  AIDetector d(make_model(dir, "demo"), make_feature_list(dir, 300));
  ASSERT_TRUE(d.is_ready());
  // A fixed seed with plain modulo gives the same files on every run.
  std::mt19937_64 rng(5);
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    // Sizes run from 1024 to 9023 bytes, so no file falls under the minimum.
    std::string data(1024 + rng() % 8000, '\0');
    // Between 16 and 255 distinct byte values, which is roughly 4 to 8 bits of entropy per byte.
    const int alphabet = 16 + static_cast<int>(rng() % 240);  // varies the entropy
    for (auto& c : data) c = static_cast<char>(rng() % alphabet);
    if (i % 2 == 0) data[0] = 'M', data[1] = 'Z';
    files.push_back(dir.file("f" + std::to_string(i)));
    write_file(files.back(), data);
  }
  // Filled before the first thread starts; every file must have a score here, so an empty result
  // from a thread counts as a mismatch.
  std::map<std::string, double> serial;
  for (const auto& f : files) {
    const auto s = d.predict_file(f);
    ASSERT_TRUE(s) << f;
    serial[f] = *s;
  }
  // Sized up front, so each thread appends only to its own inner vector and no lock is needed.
  std::vector<std::vector<std::optional<double>>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < files.size(); ++i) {
          // Starting each thread at a different file makes them score different inputs at the same
          // time, which would expose results mixed up between calls.
          got[t].push_back(d.predict_file(files[(i + t) % files.size()]));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(got[t].size(), files.size() * 10);
    for (size_t k = 0; k < got[t].size(); ++k) {
      // Repeats the order in which the thread pushed its results: with 24 files, result 44 of
      // thread 7 is index 20 of its second round, so file (20 + 7) % 24 = 3.
      const std::string& f = files[(k % files.size() + t) % files.size()];
      EXPECT_EQ(got[t][k], serial[f]) << "thread " << t << " " << f;
    }
  }
}

}  // namespace
}  // namespace qorva
