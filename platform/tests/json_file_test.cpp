#include "platform/json_file.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(read_json_file(write("bom.json", with_bom)).ok());
  EXPECT_FALSE(read_ordered_json_file(write("bom.json", with_bom)).ok());
  EXPECT_FALSE(parse_json_text(with_bom).ok());
  const Result<nlohmann::ordered_json> ordered = parse_ordered_json_text(with_bom);
  ASSERT_FALSE(ordered.ok());
  EXPECT_TRUE(ordered.error().is(std::errc::invalid_argument));
  EXPECT_EQ(ordered.error().message(),
            "UTF-8 byte-order mark is not allowed at the start of the file");
  EXPECT_EQ(nlohmann::json::parse(with_bom)["a"], 1);  // what we guard against
}

TEST_F(JsonFile, ReadsAndFails) {
  const Result<nlohmann::json> read =
      read_json_file(write("ok.json", " {\"b\":[1,\"\xE4\xB8\xAD\"],\"a\":null}\n"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, nlohmann::json::parse(R"({"a":null,"b":[1,"中"]})"));
  const auto ordered = read_ordered_json_file(write("o.json", R"({"z":1,"a":2})"));
  ASSERT_TRUE(ordered.ok()) << ordered.error().message();
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
  EXPECT_FALSE(read_json_file(dir_ / "missing.json").ok());
  // What the parser refuses is a fault of the content, in the parser's words.
  for (const char* bytes : {"{\"a\":", "", "\xEF\xBB[]"}) {
    const Result<nlohmann::json> bad = read_json_file(write("bad.json", bytes));
    ASSERT_FALSE(bad.ok()) << bytes;
    EXPECT_TRUE(bad.error().is(std::errc::invalid_argument)) << bytes;
    EXPECT_NE(bad.error().message().find("parse error"), std::string::npos)
        << bad.error().message();
  }
}

// The texts that end up in the log lines of whoever loads a file.
TEST_F(JsonFile, ReadFailuresNameThePathAndTheCause) {
  const std::string folder = dir_.path().string();
  const Result<std::string> of_folder = read_text_file(folder);
  ASSERT_FALSE(of_folder.ok()) << "a folder was read";
  EXPECT_TRUE(of_folder.error().is(std::errc::is_a_directory));
  EXPECT_EQ(of_folder.error().message(), "cannot read " + folder + ": Is a directory");
  const std::string missing = dir_ / "missing.json";
  const Result<std::string> of_missing = read_text_file(missing);
  ASSERT_FALSE(of_missing.ok()) << "a missing file was read";
  EXPECT_EQ(of_missing.error().message().rfind("cannot read " + missing + ": ", 0), 0u)
      << of_missing.error().message();
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  const Result<std::string> of_device = read_text_file(device);
  ASSERT_FALSE(of_device.ok()) << "a device was read";
  EXPECT_EQ(of_device.error().message(), "cannot read " + device + ": not a regular file");
}

}  // namespace
}  // namespace qorva
