#pragma once
// Files only this user may read, for secrets a run hands to the user's other programs (the
// page's address with its token).
#include <string>

namespace qorva {

// Writes text to a new file that only this user may read or change, never through a link that
// stands at the path (a file left there by an earlier process is replaced). Throws
// std::system_error naming the path and the cause.
void write_private_file(const std::string& path, const std::string& text);

// A private file that lives as long as the run that wrote it: removed when the object goes, and
// when the process is ended from outside (Linux: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl+C,
// Ctrl+Break, the closing of its console, log-off, shut-down). One at a time.
class PrivateRunFile {
 public:
  // Writes "<stem>-<process id><extension>" in the user's private folder: on Linux the runtime
  // folder (XDG_RUNTIME_DIR) when only this user may enter it, else a new folder of its own in
  // the temporary folder, removed with the file; on Windows the user's local application-data
  // folder (LOCALAPPDATA when set, else the known folder). Throws std::system_error.
  PrivateRunFile(const std::string& stem, const std::string& extension, const std::string& text);
  ~PrivateRunFile();
  PrivateRunFile(const PrivateRunFile&) = delete;
  PrivateRunFile& operator=(const PrivateRunFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string made_folder_;  // a folder made for the file alone; empty when none
};

}  // namespace qorva
