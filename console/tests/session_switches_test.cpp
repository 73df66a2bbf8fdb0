// s_boot and s_menu over entries in folders of the test's own: each switch reports what stands
// there, and what it cannot do, or must not, it says in a line.
#include "console/session_switches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qorva {
namespace {

using testing::TempFolder;

TEST(SessionSwitches, EachSwitchShowsWhatStandsThereAndSaysWhatItCouldNotDo) {
  struct Case {
    std::string key;
    std::string planted;  // "", "folder" or "foreign"
    bool asked;
    bool shown;
    std::string line;  // the line written, if any
  };
  const std::vector<Case> cases = {
      {"s_boot", "", true, true, ""},
      {"s_menu", "", true, true, ""},
      {"s_boot", "", false, false, ""},
      {"s_boot", "folder", true, false, "[设置] 开机启动项写入失败: "},
      {"s_menu", "folder", true, false, "[设置] 右键菜单项写入失败: "},
      {"s_boot", "foreign", false, false, "[设置] 开机启动项不属于本程序, 已保留: "},
      {"s_menu", "foreign", false, false, "[设置] 右键菜单项不属于本程序, 已保留: "},
      {"s_menu", "foreign", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.planted + (c.asked ? " on" : " off"));
    TempFolder tmp("switches");
    const SessionPlaces places{
        .config_home = tmp / "config", .data_home = tmp / "data", .registry_root = {}};
    const SessionEntries entries(tmp / "QORVA", "", places);
    const SessionSwitches switches(entries);
    const SessionEntry entry = *SessionSwitches::entry_of(c.key);
    const std::string file = entries.places(entry).front();
    if (c.planted == "folder") testing::make_folders(file + "/x");
    if (c.planted == "foreign") testing::write_file(file, "[Desktop Entry]\nExec=other\n");
    testing::LogCapture log;
    EXPECT_EQ(switches.set(entry, c.asked), c.shown);
    EXPECT_EQ(switches.states()[c.key], c.shown);
    const std::vector<std::string> lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.front().substr(0, c.line.size()), c.line);
      EXPECT_NE(lines.front().find(file), std::string::npos) << lines.front();
    }
    if (c.planted == "foreign" && !c.asked) {
      EXPECT_EQ(testing::read_file(file), "[Desktop Entry]\nExec=other\n");
    }
  }
  EXPECT_FALSE(SessionSwitches::entry_of("s_ai"));
}

}  // namespace
}  // namespace qorva
