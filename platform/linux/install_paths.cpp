#include "platform/install_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qorva {

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string install_root() {
  if (const char* env = std::getenv("QORVA_INSTALL_ROOT"); env && *env) return env;
  std::string exe = executable_path();
  size_t pos = exe.rfind('/');
  return pos == std::string::npos ? std::string(".") : exe.substr(0, pos == 0 ? 1 : pos);
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string profile_folder() {
  if (const char* env = std::getenv("USERPROFILE")) return env;
  if (const char* home = std::getenv("HOME")) return home;
  return "/";
}

InstallPaths InstallPaths::under(std::string_view root) {
  InstallPaths p;
  p.root = std::string(root);
  p.html = join_path(root, "UI/index.html");
  p.icon = join_path(root, "talvoLOGO.ico");
  p.model = join_path(root, "Engine/Brelm Model.onnx");
  p.config = join_path(root, "Engine/Brelm Model setup.json");
  p.virus_db = join_path(root, "Engine/virus/virus-SHA-256/black/QORVA Security-virus.json");
  p.white_db = join_path(root, "Engine/virus/virus-SHA-256/white/QORVA Security-white.json");
  p.junk_cleaner = join_path(root, "QORVA-垃圾清理");
  p.memory_cleaner = join_path(root, "QORVA-内存清理");
  return p;
}

namespace {
const InstallPaths& installed() {
  static const InstallPaths paths = InstallPaths::under(install_root());
  return paths;
}
}  // namespace

const std::string& HTML_PATH() {
  return installed().html;
}
const std::string& ICON_PATH() {
  return installed().icon;
}
const std::string& MODEL_PATH() {
  return installed().model;
}
const std::string& CONFIG_PATH() {
  return installed().config;
}
const std::string& VIRUS_DB_PATH() {
  return installed().virus_db;
}
const std::string& WHITE_DB_PATH() {
  return installed().white_db;
}
const std::string& JUNK_CLEANER_PATH() {
  return installed().junk_cleaner;
}
const std::string& MEMORY_CLEANER_PATH() {
  return installed().memory_cleaner;
}

const std::string& QUARANTINE_PATH() {
  static const std::string path = join_path(profile_folder(), "QORVA_Quarantine");
  return path;
}

}  // namespace qorva
