/*
 * Checks that the JSON readers refuse a byte-order mark, keep member order where promised, and
 * report failures by the right exception type. Each test writes its input bytes into a temporary
 * folder of its own and reads them back.
 */
#include "common/json_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace qorva {
namespace {

// Creates a fresh folder before each test and removes it with its contents afterwards, so file
// names may repeat between tests.
class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorva-json-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(JsonFile, ByteOrderMarkIsAFailure) {
  // nlohmann's own parser would skip the mark; ours must not.
  const std::string with_bom = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_THROW(read_json_file(write("bom.json", with_bom)), std::runtime_error);
  EXPECT_THROW(read_ordered_json_file(write("bom.json", with_bom)), std::runtime_error);
  EXPECT_THROW(parse_json_text(with_bom), std::runtime_error);
  EXPECT_THROW(parse_ordered_json_text(with_bom), std::runtime_error);
  EXPECT_EQ(nlohmann::json::parse(with_bom)["a"], 1);  // what we guard against
}

TEST_F(JsonFile, ReadsAndFails) {
  // The members stand in another order on purpose: plain json objects compare equal whatever order
  // the text had.
  EXPECT_EQ(read_json_file(write("ok.json", " {\"b\":[1,\"\xE4\xB8\xAD\"],\"a\":null}\n")),
            nlohmann::json::parse(R"({"a":null,"b":[1,"中"]})"));
  const auto ordered = read_ordered_json_file(write("o.json", R"({"z":1,"a":2})"));
  // Plain json would sort the keys and give "a" first.
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2})");
  EXPECT_THROW(read_json_file((dir_ / "missing.json").string()), std::runtime_error);
  EXPECT_THROW(read_json_file(write("bad.json", "{\"a\":")), nlohmann::json::exception);
  EXPECT_THROW(read_json_file(write("empty.json", "")), nlohmann::json::exception);
  // Two of the mark's three bytes are no mark, so the failure comes from the parser, as its
  // exception type shows.
  EXPECT_THROW(read_json_file(write("half-bom.json", "\xEF\xBB[]")), nlohmann::json::exception);
}

}  // namespace
}  // namespace qorva
