#pragma once
// std::filesystem paths from and to our UTF-8 texts. A path built from a narrow std::string
// takes its bytes in the C library's code page on Windows, whatever the program's code page,
// so every conversion goes through char8_t, which is UTF-8 on both systems.
#include <filesystem>
#include <string>
#include <string_view>

namespace qorva {

inline std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qorva
