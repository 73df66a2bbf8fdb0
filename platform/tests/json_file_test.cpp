#include "platform/json_file.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "testing/test_support.h"

namespace qorva {
namespace {

class JsonFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    return qorva::testing::write_file(dir_ / name, bytes);
  }
  qorva::testing::TempFolder dir_{"qorva-json"};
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
  EXPECT_EQ(read_json_file(write("ok.json", " {\"b\":[1,\"\xE4\xB8\xAD\"],\"a\":null}\n")),
            nlohmann::json::parse(R"({"a":null,"b":[1,"中"]})"));
  const auto ordered = read_ordered_json_file(write("o.json", R"({"z":1,"a":2})"));
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2})");
  EXPECT_THROW(read_json_file(dir_ / "missing.json"), std::runtime_error);
  EXPECT_THROW(read_json_file(write("bad.json", "{\"a\":")), nlohmann::json::exception);
  EXPECT_THROW(read_json_file(write("empty.json", "")), nlohmann::json::exception);
  EXPECT_THROW(read_json_file(write("half-bom.json", "\xEF\xBB[]")), nlohmann::json::exception);
}

// The texts that end up in the log lines of whoever loads a file.
TEST_F(JsonFile, ReadFailuresNameThePathAndTheCause) {
  const std::string folder = dir_.path().string();
  try {
    read_text_file(folder);
    ADD_FAILURE() << "a folder was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_EQ(std::string(e.what()), "cannot read " + folder + ": Is a directory");
  }
  const std::string missing = dir_ / "missing.json";
  try {
    read_text_file(missing);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read " + missing + ": ", 0), 0u) << e.what();
  }
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  try {
    read_text_file(device);
    ADD_FAILURE() << "a device was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + device + ": not a regular file");
  }
}

}  // namespace
}  // namespace qorva
