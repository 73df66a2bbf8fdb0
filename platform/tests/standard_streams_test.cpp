#include "platform/standard_streams.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/log.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

// What a console is given: the text's UTF-16, ill-formed bytes dropped.
TEST(StandardStreams, AConsoleIsGivenTheTextsUnits) {
  struct Case {
    std::string text;
    std::u16string units;
  };
  const Case cases[] = {
      {"plain\n", u"plain\n"},
      {"[拦截] 已终止恶意进程: a.exe\n", u"[拦截] 已终止恶意进程: a.exe\n"},
      {"\U0001F388 balloon", u"\U0001F388 balloon"},
      {"bad \xFF\xC0 bytes", u"bad  bytes"},
      {"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(console_units(c.text), c.units) << c.text;
}

// A stream that is no console gets the bytes as written: no code page, no line-end change. A
// console handle is not to be had here (the test's output is a pipe or a file), so the road a
// console takes is seen only by its choice.
TEST(StandardStreams, AnythingButAConsoleGetsTheBytes) {
  prepare_standard_streams();
  EXPECT_EQ(stream_road(stdout), StreamRoad::bytes);
  EXPECT_EQ(stream_road(stderr),
            error_output_is_terminal() ? StreamRoad::console_text : StreamRoad::bytes);
  testing::TempFolder dir("qorva-streams");
  const std::string path = dir / "out";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(stream_road(file), StreamRoad::bytes);
  const std::string text = "病毒库匹配 \xFF\r\nline\n";
  write_standard(file, text);
  write_stream(file, "through the log\n");  // the writer prepare_standard_streams made current
  std::fclose(file);
  EXPECT_EQ(testing::read_file(path), text + "through the log\n");
}

}  // namespace
}  // namespace qorva
