#include "common/user_texts.h"

#include <gtest/gtest.h>

namespace qorva {
namespace {

// Every text in both languages, its values filled in: the Chinese exactly as the programs have
// always said it.
TEST(UserTexts, EachTextInBothLanguages) {
  struct Case {
    UserText text;
    std::initializer_list<std::string_view> values;
    const char* zh;
    const char* en;
  };
  const Case cases[] = {
      {UserText::threat_blocked,
       {"C:\\a\\b.exe"},
       "发现一项危险已自动阻止：\nC:\\a\\b.exe",
       "A threat was found and blocked automatically:\nC:\\a\\b.exe"},
      {UserText::installer_ended, {}, "进程已终止", "A Windows Installer process was ended"},
      {UserText::no_way_in,
       {"C:\\a\\qorva-page-1.url"},
       "QORVA 正在后台防护，但无法打开它的窗口（没有网页视图、Edge 或默认浏览器）。"
       "请用浏览器打开此文件中的地址: C:\\a\\qorva-page-1.url",
       "QORVA is protecting in the background, but its window could not be opened (no web view, "
       "Edge or default browser). Open the address in this file in a browser: "
       "C:\\a\\qorva-page-1.url"},
      {UserText::choose_scan_folder, {}, "选择要扫描的文件夹", "Choose a folder to scan"},
      {UserText::choose_file, {}, "选择要检测的文件", "Choose a file to check"},
      {UserText::junk_started,
       {},
       "我们正在后台清理垃圾，清理完成会提醒您，请耐心等待！",
       "Cleaning up junk files in the background. You will be told when it is done."},
      {UserText::junk_done,
       {"1.5 KB"},
       "垃圾清理完成，共清理了：1.5 KB",
       "Junk cleanup finished, 1.5 KB cleaned up"},
      {UserText::junk_nothing,
       {},
       "垃圾清理完成，没有发现可清理的垃圾文件",
       "Junk cleanup finished, no junk files were found"},
      {UserText::memory_started, {}, "正在清理内存...", "Cleaning memory..."},
      {UserText::memory_started_plain,
       {},
       "正在后台清理内存，请稍候...",
       "Cleaning memory in the background, please wait..."},
      {UserText::memory_done, {}, "内存清理完成", "Memory cleanup finished"},
      {UserText::memory_freed, {"2.0 MB"}, "，释放了：2.0 MB", ", 2.0 MB freed"},
      {UserText::memory_usage,
       {"4.0 GB", "16.00 GB", "25"},
       "当前使用: 4.0 GB / 16.00 GB (25%)",
       "In use: 4.0 GB / 16.00 GB (25%)"},
      {UserText::cleaning_error, {"disk {}"}, "清理错误：disk {}", "Cleanup error: disk {}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_text(Language::zh, c.text, c.values), c.zh);
    EXPECT_EQ(user_text(Language::en, c.text, c.values), c.en);
  }
  // A value missing leaves its place as it stands; a spare one is dropped.
  EXPECT_EQ(user_text(Language::en, UserText::memory_usage, {"1 B"}), "In use: 1 B / {} ({}%)");
  EXPECT_EQ(user_text(Language::zh, UserText::installer_ended, {"x"}), "进程已终止");
}

TEST(UserTexts, TheSavedSettingAndTheLocaleChooseTheLanguage) {
  EXPECT_EQ(language_of("en"), Language::en);
  for (const char* other : {"zh", "", "EN", "fr", "en-GB"}) {
    EXPECT_EQ(language_of(other), Language::zh) << other;
  }
  EXPECT_STREQ(language_code(Language::en), "en");
  EXPECT_STREQ(language_code(Language::zh), "zh");

  struct Locale {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language want;
  };
  const Locale cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Language::en},
      {nullptr, nullptr, nullptr, "C", Language::en},
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", Language::zh},
      {nullptr, nullptr, nullptr, "zh_TW", Language::zh},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", Language::en},
      {nullptr, nullptr, "zh_CN.UTF-8", "en_US.UTF-8", Language::zh},
      {nullptr, "C", "zh_CN.UTF-8", "zh_CN.UTF-8", Language::en},
      {nullptr, "", "", "zh_CN.UTF-8", Language::zh},
      {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", Language::zh},
      {"en:zh_CN", nullptr, nullptr, "zh_CN.UTF-8", Language::en},
      // The C locale translates nothing, whatever LANGUAGE prefers.
      {"zh_CN", nullptr, nullptr, "C.UTF-8", Language::en},
      {"zh_CN", nullptr, nullptr, nullptr, Language::en},
  };
  for (const Locale& c : cases) {
    EXPECT_EQ(language_of_locale(c.language, c.lc_all, c.lc_messages, c.lang), c.want)
        << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
        << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace qorva
