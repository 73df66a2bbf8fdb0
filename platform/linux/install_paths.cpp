/*
 * Works out where the program is installed and where its settings and content live, from
 * environment variables, /proc and the session's base folders. The paths are only put together as
 * text: no folder is created or checked for existence. When the session gives no base folder, the
 * per-user functions return an empty string, which callers must handle.
 */
#include "platform/install_paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "platform/session_entries.h"

namespace qorva {

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string install_root() {
  if (const char* env = std::getenv("QORVA_INSTALL_ROOT"); env && *env) return env;
  std::string exe = executable_path();
  size_t pos = exe.rfind('/');
  // "/opt/qorva/app" gives "/opt/qorva", "/app" keeps its slash and gives "/", and an unreadable
  // link gives ".".
  return pos == std::string::npos ? std::string(".") : exe.substr(0, pos == 0 ? 1 : pos);
}

std::string join_path(std::string_view base, std::string_view name) {
  // An empty base would yield a relative path, which is why the per-user functions test for it
  // first.
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string file_name_of(std::string_view path) {
  const size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool in_operating_system_folders(std::string_view path) {
  constexpr std::array<std::string_view, 7> SYSTEM_FOLDERS = {
      "/usr/", "/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};
  // Has to come before the list, where "/usr/" would match too. The trailing slashes keep
  // "/usrdata/x" from counting as "/usr/".
  if (path.starts_with("/usr/local/")) return false;
  return std::any_of(SYSTEM_FOLDERS.begin(), SYSTEM_FOLDERS.end(),
                     [&](std::string_view folder) { return path.starts_with(folder); });
}

std::optional<std::string> default_system_root() {
  return std::nullopt;
}

std::string profile_folder() {
  if (const char* env = std::getenv("USERPROFILE")) return env;
  if (const char* home = std::getenv("HOME")) return home;
  return "/";
}

std::string user_settings_folder() {
  // The same configuration folder the session's entries live in.
  const std::string config = SessionPlaces::of_user().config_home;
  return config.empty() ? std::string() : join_path(config, "qorva");
}

std::string machine_content_folder() {
  if (const char* env = std::getenv("QORVA_MACHINE_CONTENT"); env && *env) return env;
  return "/var/lib/qorva/content";
}

std::string user_content_folder() {
  const std::string data = user_data_folder();
  return data.empty() ? std::string() : join_path(data, "content");
}

std::string user_data_folder() {
  const std::string data = SessionPlaces::of_user().data_home;
  return data.empty() ? std::string() : join_path(data, "qorva");
}

}  // namespace qorva
