// qorva-scan as a process, on a temporary install folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engines/features.h"
#include "engines/tests/hash_fixtures.h"
#include "platform/install_paths.h"

namespace qorva {
namespace {

using namespace hash_testing;

const std::string SCAN = std::string(QORVA_DEMO_DIR) + "/qorva-scan";

struct Result {
  int status = -1;
  std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class QorvaScan : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = InstallPaths::under((dir_.path() / "install").string());
    black_ = write_file(dir_.file("black.exe"), "MZ" + std::string(2000, 'b'));
    white_ = write_file(dir_.file("white.msi"), std::string(2000, 'w'));
    plain_ = write_file(dir_.file("plain.txt"), std::string(2000, 'p'));
    pe_ = write_file(dir_.file("tool.exe"), "MZ" + std::string(2000, 't'));
    write_file(paths_.virus_db, "{\"file_hashes\":[\"" + hex_upper(*sha256_file(black_)) + "\"]}");
    write_file(paths_.white_db, "[\"" + hex_upper(*sha256_file(white_)) + "\"]");
  }

  void install_model(size_t features) {
    const std::string model = make_model(dir_, "pe", 0.2, 0.53);
    fs::copy_file(model, paths_.model, fs::copy_options::overwrite_existing);
    fs::copy_file(feature_list(dir_, features), paths_.config,
                  fs::copy_options::overwrite_existing);
  }

  Result scan(const std::vector<std::string>& args) {
    testing::ProgramRun run;
    run.program = SCAN;
    run.args = args;
    run.env = {{"QORVA_INSTALL_ROOT", paths_.root}};
    run.out_file = dir_.file("stdout");
    run.err_file = dir_.file("stderr");
    const auto result = testing::run_program(run);
    return {result.exited ? result.status : -1, testing::read_file(run.out_file),
            testing::read_file(run.err_file)};
  }

  TempFolder dir_;
  InstallPaths paths_;
  std::string black_, white_, plain_, pe_;
};

TEST_F(QorvaScan, UsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"--json"},
                                                                {"--bogus", plain_},
                                                                {"-x", plain_},
                                                                {"--features"},
                                                                {"--features", plain_, pe_},
                                                                {"--features", "--json", plain_}}) {
    const Result r = scan(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: qorva-scan"), std::string::npos);
  }
}

TEST_F(QorvaScan, VerdictLinesAndExitStatus) {
  const Result r = scan({black_, white_, dir_.file("gone.MSI"), plain_, dir_.file("gone")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 black_ + ": 病毒库匹配", white_ + ": 白名单文件",
                                 dir_.file("gone.MSI") + ": MSI文件 (直接判毒)",
                                 plain_ + ": AI引擎未启用", dir_.file("gone") + ": AI引擎未启用"}));
  // The engines' lines go to standard error, never into the results.
  EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{
                                 "[病毒库] 已加载 1 个病毒特征", "[白名单] 已加载 1 个白名单特征",
                                 "[AI引擎] 模型文件不存在: " + paths_.model}));

  EXPECT_EQ(scan({white_, plain_}).status, 0);
  // After "--" every argument is a file.
  const Result dashed = scan({"--", "--json"});
  EXPECT_EQ(dashed.status, 0);
  EXPECT_EQ(dashed.out, "--json: AI引擎未启用\n");
}

TEST_F(QorvaScan, JsonLinesWithTheModel) {
  install_model(261);
  const std::string odd = write_file(dir_.file("bad\xFFname.exe"), "MZ" + std::string(2000, 'o'));
  const Result r = scan({"--json", plain_, pe_, black_, odd});
  EXPECT_EQ(r.status, 1);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  EXPECT_EQ(lines[0].rfind("{\"path\":", 0), 0u);  // keys in their order
  const auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "safe", "score", "message"}));
  struct Expected {
    std::string path;
    bool safe;
    double score;
    std::string message;
  };
  const std::vector<Expected> expected = {
      {plain_, true, 0.2f, "AI检测分数: 0.2000"},
      {pe_, false, 0.2f + 0.53f, "AI检测分数: 0.7300"},
      {black_, false, 1.0, "病毒库匹配"},
      {dir_.file("bad\xEF\xBF\xBDname.exe"), false, 0.2f + 0.53f, "AI检测分数: 0.7300"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["path"], expected[i].path);
    EXPECT_EQ(j["safe"], expected[i].safe);
    EXPECT_DOUBLE_EQ(j["score"].get<double>(), expected[i].score);
    EXPECT_EQ(j["message"], expected[i].message);
  }
  EXPECT_NE(r.err.find("[AI引擎] 模型加载成功"), std::string::npos) << r.err;
  EXPECT_EQ(scan({"--json", plain_}).status, 0);
}

TEST_F(QorvaScan, FeaturesAtFullPrecision) {
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  content.replace(0, 2, "MZ");
  const std::string file = write_file(dir_.file("f.bin"), content);
  const std::string small = write_file(dir_.file("small.bin"), std::string(1023, 'x'));

  // The feature list alone decides the length; no model is installed here.
  write_file(paths_.config, testing::read_file(feature_list(dir_, 300)));
  Result r = scan({"--features", file});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto printed = nlohmann::json::parse(r.out);
  const auto expected = extract_file_features(file, 300);
  ASSERT_TRUE(expected);
  ASSERT_EQ(printed.size(), 300u);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(printed[i].get<double>(), (*expected)[i]) << "position " << i;  // bit for bit
  }
  EXPECT_EQ(scan({"--features", small}).out, "null\n");
  EXPECT_EQ(scan({"--features", dir_.file("missing")}).out, "null\n");
  // A feature list without a length: no vector at all. No feature list: an empty one.
  write_file(paths_.config, "5");
  EXPECT_EQ(scan({"--features", file}).out, "null\n");
  fs::remove(paths_.config);
  EXPECT_EQ(scan({"--features", file}).out, "[]\n");
}

}  // namespace
}  // namespace qorva
