// The process check and the threat response, run by the monitor's checks, one process each.
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "common/user_texts.h"
#include "defense/active_defense_monitor.h"
#include "engines/check.h"
#include "engines/verdict.h"
#include "platform/file_chunks.h"
#include "platform/install_paths.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

namespace {

void write_line(const std::string& text) {
  log_line("进程防护", text);
}

}  // namespace

void ActiveDefenseMonitor::_scan_single_file(const std::string& file_path, int pid) {
  if (!file_path.empty() && entry_facts(file_path).kind == EntryFacts::Kind::missing) return;
  if (!enabled_) return;
  // What the process runs is read through the process, while that is still what the path
  // names; otherwise (the process has ended, say) the path is read.
  std::optional<ProcessImage> image;
  try {
    image = processes_.open_image(pid);
  } catch (const std::exception&) {
  }
  if (image && image->path != file_path) image.reset();
  std::string name = file_name_of(file_path);
  if (name.empty()) {
    // No path to name it by: the process's own name stands for it.
    try {
      name = processes_.describe(pid, false).name;
    } catch (const ProcessError&) {
    }
  }
  _check_executable(file_path, name, pid, image ? &image->file : nullptr);
}

std::string ActiveDefenseMonitor::_executable_key(const std::string& file_path,
                                                  const RegularFile* image) {
  // An executable without a path is known by its file alone.
  if (!file_path.empty() || !image) return file_path;
  return "\n" + std::to_string(image->identity().volume) + ":" +
         std::to_string(image->identity().file);
}

void ActiveDefenseMonitor::_check_executable(const std::string& file_path, const std::string& name,
                                             int pid, RegularFile* image) {
  const std::string busy = _executable_key(file_path, image);
  {
    std::lock_guard lock(scan_lock_);
    if (!scanning_files_.insert(busy).second) return;  // a check of it is under way
  }
  struct Leave {
    ActiveDefenseMonitor& self;
    const std::string& key;
    ~Leave() {
      std::lock_guard lock(self.scan_lock_);
      self.scanning_files_.erase(key);
    }
  } leave{*this, busy};

  try {
    _terminate_msiexec();
    CheckInput input;
    input.path = file_path;
    input.file = image;
    const CheckResult result = check(engines_, input, PROCESS_ORDER);
    if (result.state == CheckState::white) {
      write_line(
          (result.engine == ENGINE_USER_ALLOW ? "用户允许的文件跳过: " : "白名单文件跳过: ") +
          name);
      return;
    }
    if (result.state != CheckState::threat) return;
    if (result.engine == ENGINE_MSI) write_line("MSI文件直接判毒: " + name);
    // Our own programs are known by the identity of what was read (the image where there is
    // one), and the quarantine takes that very file.
    std::optional<FileIdentity> identity = result.identity;
    if (!identity && image) identity = image->identity();
    if (_spares_own_program(pid, file_path.empty() ? name : file_path, identity, result.label))
      return;
    _handle_threat(file_path, result.label, result.engine, pid, result.score, result.checked(),
                   name);
  } catch (const std::exception&) {
    // a failed check ends in silence
  }
}

// Lets exceptions from opening or ending the process through to _handle_threat, which logs them. A
// process still running 100 ms after the request is killed.
void ActiveDefenseMonitor::_end_process(int pid) {
  auto handle = processes_.open(pid);
  handle->terminate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (handle->is_running()) handle->kill();
}

void ActiveDefenseMonitor::_handle_threat(const std::string& file_path,
                                          const std::string& threat_name, const std::string& engine,
                                          int pid, std::optional<double> score,
                                          const std::optional<CheckedFile>& checked,
                                          const std::string& shown_name) {
  try {
    std::string name = file_path.empty() ? shown_name : file_name_of(file_path);
    try {
      _end_process(pid);
      write_line("已终止进程: " + name + " (PID: " + std::to_string(pid) + ")");
    } catch (const std::exception& e) {
      write_line(std::string("终止进程失败: ") + e.what());
    }

    bool quarantined = false;
    if (file_path.empty()) {
      // Ended all the same; there is no name to move the file by.
      write_line("无法隔离: " + name + " (程序的路径过长，系统无法给出)");
    } else if (QuarantineManager* store = store_.get()) {
      quarantined = store->add_file_copy(file_path, threat_name, checked).ok;
    }
    if (quarantined && notify_) {
      try {
        notify_("QORVA Security",
                user_text(language_.load(), UserText::threat_blocked, {file_path}), icon_path_);
      } catch (const std::exception&) {
        // a balloon that cannot be shown is the notifier's matter; the line follows
      }
    }
    _log("[拦截] 已终止恶意进程: " + name + " - " + threat_name + " (引擎: " + engine + ")");
    std::function<void(const Interception&)> told;
    {
      std::lock_guard lock(callback_mutex_);
      told = interception_callback_;
    }
    if (told) {
      Interception stopped{file_path, threat_name, engine, score, quarantined};
      if (checked) stopped.sha256 = checked->sha256;
      told(stopped);
    }
  } catch (const std::exception& e) {
    write_line(std::string("处理威胁失败: ") + e.what());
  }
}

}  // namespace qorva
