/*
 * Turns the arguments into options in two passes that share one index: switches up to the first
 * `--scan`, then paths. Each path is made absolute before its kind is looked up, and only files
 * and folders are kept.
 */
#include "console/console_options.h"

#include <filesystem>
#include <system_error>

#include "common/fs_path.h"
#include "common/log.h"
#include "platform/file_ops.h"

namespace qorva {

namespace {

// Empty text means no absolute path could be made; the caller counts that as missing. With folder
// C:/work, a/b.exe becomes a path under C:/work.
std::string absolute_against(const std::string& path, const std::string& folder) {
  try {
    const std::filesystem::path p = fs_path(path);
    if (p.is_absolute()) return path;
    if (!folder.empty()) return path_text(fs_path(folder) / p);
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(p, ec);
    return ec ? std::string() : path_text(full);
  } catch (...) {
    return {};  // a Windows name that is no UTF-8
  }
}

}  // namespace

ParsedConsoleOptions parse_console_options(const std::vector<std::string>& args,
                                           const std::string& folder) {
  ParsedConsoleOptions parsed;
  ConsoleOptions& o = parsed.options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--background") {
      o.background = true;
    } else if (args[i] == "--scan") {
      o.scan = true;
      // Steps past the switch itself, or the second loop would take it for a path.
      ++i;
      break;
    } else {
      log_line("系统", "未知的命令行参数, 已忽略: " + args[i]);
    }
  }
  if (!o.scan) return parsed;
  for (; i < args.size(); ++i) {
    // Joined to the folder, an empty argument would name the folder itself and have it scanned
    // whole.
    if (args[i].empty()) continue;
    const std::string full = absolute_against(args[i], folder);
    const PathKind kind = full.empty() ? PathKind::missing : path_info(full).kind;
    if (kind == PathKind::missing) {
      log_line("扫描", "路径不存在: " + args[i]);
    } else if (kind == PathKind::other) {
      log_line("扫描", "不是文件或文件夹: " + args[i]);
    } else {
      o.scan_paths.push_back(full);
    }
  }
  if (o.scan_paths.empty()) {
    log_line("扫描", "没有可扫描的路径");
    parsed.exit = 2;
  }
  return parsed;
}

}  // namespace qorva
