#include "common/user_texts.h"

#include <array>
#include <cstdlib>

namespace qorva {
namespace {

struct Entry {
  UserText text;
  const char* zh;
  const char* en;
};

// The Chinese column is the programs' own wording, word for word; English follows it.
constexpr std::array<Entry, 19> TEXTS{{
    {UserText::threat_blocked, "发现一项危险已自动阻止：\n{}",
     "A threat was found and blocked automatically:\n{}"},
    {UserText::installer_ended, "进程已终止", "A Windows Installer process was ended"},
    {UserText::no_way_in,
     "QORVA 正在后台防护，但无法打开它的窗口（没有网页视图、Edge 或默认浏览器）。"
     "请用浏览器打开此文件中的地址: {}",
     "QORVA is protecting in the background, but its window could not be opened (no web view, "
     "Edge or default browser). Open the address in this file in a browser: {}"},
    {UserText::choose_scan_folder, "选择要扫描的文件夹", "Choose a folder to scan"},
    {UserText::choose_file, "选择要检测的文件", "Choose a file to check"},
    {UserText::junk_started, "我们正在后台清理垃圾，清理完成会提醒您，请耐心等待！",
     "Cleaning up junk files in the background. You will be told when it is done."},
    {UserText::junk_done, "垃圾清理完成，共清理了：{}", "Junk cleanup finished, {} cleaned up"},
    {UserText::junk_nothing, "垃圾清理完成，没有发现可清理的垃圾文件",
     "Junk cleanup finished, no junk files were found"},
    {UserText::junk_thumbnail_cache, "缩略图缓存：{}", "Thumbnail cache: {}"},
    {UserText::junk_trash, "回收站：{}", "Trash: {}"},
    {UserText::junk_old_temp, "七天未用的临时文件：{}", "Temporary files unused for 7 days: {}"},
    {UserText::memory_started, "正在清理内存...", "Cleaning memory..."},
    {UserText::memory_started_plain, "正在后台清理内存，请稍候...",
     "Cleaning memory in the background, please wait..."},
    {UserText::memory_done, "内存清理完成", "Memory cleanup finished"},
    {UserText::memory_freed, "，释放了：{}", ", {} freed"},
    {UserText::memory_freed_unknown, "，释放量无法读取", ", how much was freed cannot be read"},
    {UserText::elevation_failed,
     "无法获得管理员权限，未进行清理（已取消、被拒绝，或没有可用的身份验证程序）。请以管理员身份运"
     "行此工具。",
     "Could not get administrator rights, so nothing was cleaned (cancelled, refused, or no "
     "authentication agent). Run the tool as an administrator."},
    {UserText::memory_usage, "当前使用: {} / {} ({}%)", "In use: {} / {} ({}%)"},
    {UserText::cleaning_error, "清理错误：{}", "Cleanup error: {}"},
}};

bool set(const char* value) {
  return value && *value;
}

}  // namespace

Language language_of(std::string_view setting) {
  return setting == "en" ? Language::en : Language::zh;
}

const char* language_code(Language language) {
  return language == Language::en ? "en" : "zh";
}

Language language_of_locale(const char* language, const char* lc_all, const char* lc_messages,
                            const char* lang) {
  // LANGUAGE is a list of preferences, but the C and POSIX locales switch message translation
  // off whatever it says.
  const char* locale = set(lc_all) ? lc_all : set(lc_messages) ? lc_messages : lang;
  const std::string_view name = set(locale) ? locale : "";
  const bool plain = name.empty() || name == "C" || name.starts_with("C.") || name == "POSIX";
  std::string_view first = name;
  if (set(language) && !plain)
    first = std::string_view(language).substr(0, std::string_view(language).find(':'));
  return first.starts_with("zh") ? Language::zh : Language::en;
}

Language locale_language() {
  return language_of_locale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                            std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

std::string user_text(Language language, UserText text,
                      std::initializer_list<std::string_view> values) {
  std::string_view pattern;
  for (const Entry& e : TEXTS) {
    if (e.text == text) pattern = language == Language::en ? e.en : e.zh;
  }
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && next != values.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace qorva
