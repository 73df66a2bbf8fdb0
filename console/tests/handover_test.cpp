// The hand-over line between two starts of the console, and the command line that makes it:
// what a later start sends is read back whole, and any other shape is refused.
#include "console/handover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/console_options.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string ROOT = "C:\\";
const std::string ODD_NAME = "病毒 样本";  // Windows names are UTF-16: UTF-8 on our side
#else
const std::string ROOT = "/";
const std::string ODD_NAME = "\xff\xfe";  // Linux names are bytes
#endif

TEST(HandOver, EveryRequestReadsBackAsSent) {
  const std::vector<HandOver> requests = {
      {HandOver::Ask::present, "", {}},
      {HandOver::Ask::present, "launcher-1_TIME42", {}},
      {HandOver::Ask::background, "", {}},
      // Any bytes: spaces, a leading dash, a quote, a line break and, on Linux, bytes that are no
      // UTF-8.
      {HandOver::Ask::scan, "t", {ROOT + "a b", ROOT + "-rf", ROOT + "q\"\n", ROOT + ODD_NAME}},
  };
  for (const HandOver& r : requests) {
    const std::string line = handover_request(r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    std::string why;
    auto back = parse_handover(line, &why);
    ASSERT_TRUE(back) << line << ": " << why;
    EXPECT_EQ(back->ask, r.ask);
    EXPECT_EQ(back->activation_token, r.activation_token);
    EXPECT_EQ(back->paths, r.paths);
  }
}

TEST(HandOver, AnyOtherShapeIsRefused) {
  const std::string hex_root = ROOT == "/" ? "2f" : "433a5c";
  const std::vector<std::string> lines = {
      "",
      "not json",
      "[]",
      R"({"activation_token":"t"})",
      R"({"command":1})",
      R"({"command":"open"})",
      R"({"command":"present","extra":true})",
      R"({"command":"present","activation_token":7})",
      R"({"command":"present","activation_token":")" + std::string(2000, 'a') + R"("})",
      R"({"command":"present","paths":[")" + hex_root + R"("]})",
      R"({"command":"scan"})",
      R"({"command":"scan","paths":[]})",
      R"({"command":"scan","paths":")" + hex_root + R"("})",
      R"({"command":"scan","paths":[47]})",
      R"({"command":"scan","paths":["2"]})",
      R"({"command":"scan","paths":["zz"]})",
      R"({"command":"scan","paths":["2f00"]})",      // a NUL
      R"({"command":"scan","paths":["612f62"]})",    // "a/b": not absolute
      R"({"command":"scan","paths":["2e2e2f78"]})",  // "../x"
  };
  for (const std::string& line : lines) {
    std::string why;
    EXPECT_FALSE(parse_handover(line, &why)) << line;
    EXPECT_FALSE(why.empty()) << line;
  }
  // Past the caps.
  HandOver many{HandOver::Ask::scan, "", std::vector<std::string>(HANDOVER_MAX_PATHS + 1, ROOT)};
  EXPECT_FALSE(parse_handover(handover_request(many)));
  HandOver long_one{HandOver::Ask::scan, "", {ROOT + std::string(HANDOVER_MAX_PATH_BYTES, 'x')}};
  EXPECT_FALSE(parse_handover(handover_request(long_one)));
}

TEST(ConsoleOptions, PathsAfterScanAreDataMadeAbsoluteAndRefusedWhenMissing) {
  qorva::testing::TempFolder dir("qorva-options");
  qorva::testing::write_file(dir.path() / "-x y" / "f.exe", "z");
  qorva::testing::write_file(dir.path() / "--background", "z");
  qorva::testing::LogCapture log;
  const std::string base = dir.path().string();
  auto parsed = parse_console_options(
      {"--scan", "-x y", "--background", "missing", (dir.path() / "-x y" / "f.exe").string()},
      base);
  EXPECT_FALSE(parsed.exit);
  EXPECT_TRUE(parsed.options.scan);
  EXPECT_FALSE(parsed.options.background);  // a path here, not the option
  EXPECT_EQ(parsed.options.scan_paths,
            (std::vector<std::string>{(dir.path() / "-x y").string(),
                                      (dir.path() / "--background").string(),
                                      (dir.path() / "-x y" / "f.exe").string()}));
  EXPECT_EQ(log.take(), std::vector<std::string>{"[扫描] 路径不存在: missing"});

  parsed = parse_console_options({"--scan", "gone"}, base);
  EXPECT_EQ(parsed.exit, 2);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"[扫描] 路径不存在: gone", "[扫描] 没有可扫描的路径"}));

  parsed = parse_console_options({"--background", "--later"}, base);
  EXPECT_FALSE(parsed.exit);
  EXPECT_TRUE(parsed.options.background);
  EXPECT_FALSE(parsed.options.scan);
  EXPECT_EQ(log.take(), std::vector<std::string>{"[系统] 未知的命令行参数, 已忽略: --later"});
}

}  // namespace
}  // namespace qorva
