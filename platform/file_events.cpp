// What the file event roads share: the scope's variable and its limits, the answer of an exec
// request, the Downloads entry of user-dirs.dirs.
#include "platform/file_events.h"

#include <cstdlib>

#include "platform/file_events_detail.h"
#include "platform/system_info.h"

namespace qorva {

namespace {

#ifdef _WIN32
constexpr char LIST_SEPARATOR = ';';
#else
constexpr char LIST_SEPARATOR = ':';
#endif

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The path without separators at its end ("/" and "C:\\" stay themselves).
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && is_separator(path.back())) {
    // The separator after a drive colon is part of the root: "C:\" without it would mean the
    // current folder on that drive.
    if (path.size() >= 2 && path[path.size() - 2] == ':') break;
    path.remove_suffix(1);
  }
  return path;
}

}  // namespace

// Compares text only: after trimming, the folder must be a prefix of the path that ends at a name
// boundary. "/a/b" lies within "/a", while "/ab" does not, since the character after the prefix is
// 'b'. An empty folder holds nothing.
bool path_within(std::string_view path, std::string_view folder) {
  path = trimmed(path);
  folder = trimmed(folder);
  if (folder.empty() || path.size() < folder.size()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size()) return true;
  // A root keeps its separator after trimming, so for "/" and "/etc" the boundary is the folder's
  // own last character; path[1] is already 'e'.
  return is_separator(folder.back()) || is_separator(path[folder.size()]);
}

std::optional<std::vector<std::string>> parse_watch_scope(const char* value) {
  // Unset and empty must stay apart: null gives no scope, hence no limit, while "" gives an empty
  // list, which lets no folder through.
  if (!value) return std::nullopt;
  std::vector<std::string> folders;
  std::string_view rest = value;
  while (true) {
    const size_t at = rest.find(LIST_SEPARATOR);
    const std::string_view item = rest.substr(0, at);
    if (!item.empty()) folders.emplace_back(item);
    // Tested after the item is taken, so the last item, which has no separator behind it, is kept.
    // On Linux "/a::/b" gives "/a" and "/b".
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return folders;
}

std::optional<std::vector<std::string>> watch_scope_from_env() {
  return parse_watch_scope(std::getenv("QORVA_WATCH_SCOPE"));
}

// Builds a list in which no folder lies within another, so a tree is not named twice. With folders
// "/home" and "/srv/x" and the scope "/home/u" and "/srv", the result is "/home/u" and "/srv/x".
std::vector<std::string> scoped_folders(const std::vector<std::string>& folders,
                                        const std::optional<std::vector<std::string>>& scope) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& given) {
    const std::string folder(trimmed(given));
    for (const std::string& have : out) {
      // Covers exact duplicates too, as a folder is within itself. Returning here also means the
      // erase below runs only for a folder that is really added.
      if (path_within(folder, have)) return;
    }
    // A folder that holds one already taken takes its place.
    std::erase_if(out, [&folder](const std::string& have) { return path_within(have, folder); });
    out.push_back(folder);
  };
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    if (!scope) {
      add(folder);
      continue;
    }
    // No early exit, because one wide folder may hold several scope folders and each has to be
    // added. An empty scope adds nothing.
    for (const std::string& allowed : *scope) {
      if (path_within(folder, allowed)) {
        add(folder);
      } else if (path_within(allowed, folder)) {
        // The requested folder is wider than the scope, so the watch narrows to the allowed part.
        add(allowed);
      }
    }
  }
  return out;
}

// Goes through the text line by line and lets each assignment overwrite or clear the result of
// earlier ones. Comment lines fall out because they do not start with the key.
std::optional<std::string> parse_user_dirs_download(std::string_view text, std::string_view home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text is shortened before any continue below, which is what makes the loop end; a last
    // line without a newline uses up the rest.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
    if (line.substr(0, KEY.size()) != KEY) continue;
    line.remove_prefix(KEY.size());
    // Trailing blanks and the '\r' of a CRLF line must go first, or the closing quote would not be
    // the last character.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // The file writes the value quoted, with \" \\ \$ \` escaped; a bare value is taken too.
    std::string value;
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      line = line.substr(1, line.size() - 2);
      for (size_t i = 0; i < line.size(); ++i) {
        // Skips the backslash and keeps the character after it, so \" becomes a plain quote. A
        // backslash at the very end has nothing to escape and stays.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
    } else {
      value = std::string(line);
    }
    constexpr std::string_view HOME = "$HOME";
    // The name must end after "$HOME" or go on with '/', so "$HOMER/x" is not expanded; it then
    // fails the absolute path test and clears the result.
    if (value.compare(0, HOME.size(), HOME) == 0 &&
        (value.size() == HOME.size() || value[HOME.size()] == '/')) {
      if (home.empty() || home.front() != '/') {
        // Without an absolute home the line cannot be resolved, and it still overrides an earlier
        // one.
        found.reset();
        continue;
      }
      value = std::string(trimmed(home)) + value.substr(HOME.size());
      // "$HOME/" with home "/home/u" becomes "/home/u/" and loses its last separator here.
      if (value.size() > 1 && value.back() == '/') value.pop_back();
      found = value;
    } else if (!value.empty() && value.front() == '/') {
      found = value;
    } else {
      found.reset();  // the last line that sets it decides, as the shell would
    }
  }
  return found;
}

namespace file_events_detail {

FileEvent problem(std::string path, std::string text) {
  FileEvent e;
  e.kind = FileEventKind::problem;
  e.path = std::move(path);
  e.problem = std::move(text);
  return e;
}

std::vector<FileEvent> out_of_scope(const std::vector<std::string>& folders,
                                    const std::optional<std::vector<std::string>>& scope) {
  std::vector<FileEvent> out;
  if (!scope) return out;
  for (const std::string& folder : folders) {
    // Each folder is put to the scope alone; together with the others, one covered by another
    // folder would be hard to tell from one the scope dropped. A partly allowed folder gives a
    // result and so no problem event.
    if (!folder.empty() && scoped_folders({folder}, scope).empty()) {
      out.push_back(problem(folder, "not watched, outside QORVA_WATCH_SCOPE: " + folder));
    }
  }
  return out;
}

}  // namespace file_events_detail

bool left_out_file_system(std::string_view fstype) {
  // Files on another machine are that machine's to check, and a slow server would hold up
  // every answer; FUSE file systems are served by a process that may itself be waiting.
  static constexpr std::string_view NETWORK[] = {"nfs",    "nfs4", "cifs", "smb3", "smbfs",
                                                 "ncpfs",  "afs",  "9p",   "ceph", "glusterfs",
                                                 "lustre", "gfs2", "ocfs2"};
  for (std::string_view n : NETWORK) {
    if (fstype == n) return true;
  }
  // The dot limits the prefix match to subtypes such as "fuse.sshfs"; other names that merely
  // begin with "fuse" go on to the pseudo file system test.
  if (fstype == "fuse" || fstype.substr(0, 5) == "fuse.") return true;
  return is_pseudo_file_system(fstype);
}

ExecRequest::ExecRequest(std::shared_ptr<Channel> channel, intptr_t native, RegularFile file)
    : channel_(std::move(channel)), native_(native), file_(std::move(file)) {}

// Runs before the members are destroyed, so the channel and the file are still there for the
// answer. After an earlier allow or deny the channel refuses this one, and the first decision
// stands.
ExecRequest::~ExecRequest() {
  _answer(true);
}

// The channel decides which answer is first; no flag is kept here, so a channel that allowed its
// pending requests by itself is seen correctly. Without a channel nothing is sent and the result
// is false.
bool ExecRequest::_answer(bool allow) {
  return channel_ && channel_->answer(native_, allow);
}

// A request without a channel counts as answered, since nobody is waiting for it.
bool ExecRequest::answered() const {
  return !channel_ || !channel_->pending(native_);
}

}  // namespace qorva
