#include "console/session_switches.h"

#include "common/log.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"

namespace qorva {
namespace {

std::string label_of(SessionEntry entry) {
  return entry == SessionEntry::start_at_sign_in ? "开机启动项" : "右键菜单项";
}

std::string places_text(const SessionEntries& entries, SessionEntry entry) {
  std::string text;
  for (const std::string& place : entries.places(entry)) text += (text.empty() ? "" : ", ") + place;
  return text;
}

}  // namespace

std::unique_ptr<SessionSwitches> SessionSwitches::for_this_install() {
  // The install's console where there is one (QORVA_INSTALL_ROOT may name another folder than
  // the running program's), else the running program.
  const InstallPaths install = InstallPaths::under(install_root());
  const std::string program = path_exists(install.console) ? install.console : executable_path();
  return std::make_unique<SessionSwitches>(SessionEntries(program, install.icon));
}

std::optional<SessionEntry> SessionSwitches::entry_of(std::string_view key) {
  if (key == "s_boot") return SessionEntry::start_at_sign_in;
  if (key == "s_menu") return SessionEntry::scan_with;
  return std::nullopt;
}

bool SessionSwitches::set(SessionEntry entry, bool on) const {
  const EntryState before = entries_.state(entry);
  if (!on && before == EntryState::foreign) {
    // Someone else's: it was never shown on, and it is not ours to remove.
    log_line("设置", label_of(entry) + "不属于本程序, 已保留: " + places_text(entries_, entry));
    return false;
  }
  if (const Result<> done = entries_.set(entry, on); !done.ok()) {
    log_line("设置", label_of(entry) + (on ? "写入失败: " : "移除失败: ") + done.error().message());
  }
  return is_on(entry);
}

nlohmann::ordered_json SessionSwitches::states() const {
  return {{"s_boot", is_on(SessionEntry::start_at_sign_in)},
          {"s_menu", is_on(SessionEntry::scan_with)}};
}

}  // namespace qorva
