#pragma once
// The user's own lists: folders and file extensions that nothing of QORVA's looks into, and files
// the user allowed by their SHA-256. Kept in the settings file under "lists".
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"

namespace qorva {

inline constexpr const char* LISTS_MEMBER = "lists";

struct AllowedFile {
  Sha256Digest sha256{};
  std::string name;  // the file's path when it was allowed, for the page
  std::string time;  // when it was allowed, "YYYY-MM-DD HH:MM:SS" local time
};

struct UserLists {
  std::vector<std::string> folders;     // absolute paths, as the user gave them
  std::vector<std::string> extensions;  // lower case, without the leading dot
  std::vector<AllowedFile> allowed;

  // {"excluded_folders": [...], "excluded_extensions": [...], "allowed_files": [{"sha256",
  // "name", "time"}, ...]}, digests in upper-case hex.
  nlohmann::ordered_json to_json() const;
  std::vector<Sha256Digest> allowed_digests() const;
  bool empty() const { return folders.empty() && extensions.empty() && allowed.empty(); }
};

// The lists in `record` (the value of LISTS_MEMBER). Each entry that is not valid is left out and
// described in `dropped`; a member that is not a list drops as a whole. Nothing at all reads as
// empty lists.
UserLists user_lists_of(const nlohmann::ordered_json& record, std::vector<std::string>& dropped);

// An extension as kept: without one leading dot, ASCII lower case; nothing for an empty one or
// one holding a separator or a control character.
std::optional<std::string> normal_extension(std::string_view text);
// A folder the user may exclude: an absolute path of valid text with no control character.
bool valid_excluded_folder(std::string_view path);
// The digest of 64 hex digits of either case.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

// Whether `path` is `folder` or lies below it, component by component on the native form (so
// "/home/a" holds "/home/a/x" but not "/home/ab"), names compared as the file systems do (case
// ignored on Windows). Nothing is resolved; a relative path is never below an absolute one.
bool folder_holds(std::string_view folder, std::string_view path);
// The two name one folder by that rule ("/a/b/" and "/a//b" do).
bool same_folder(std::string_view a, std::string_view b);

// What the scans and the protections leave alone: the user's excluded folders and extensions,
// and folders that are always excluded (QORVA's quarantine folder). An empty set excludes
// nothing.
class Exclusions {
 public:
  Exclusions() = default;
  Exclusions(const UserLists& lists, const std::vector<std::string>& always_folders);

  // The folder (or file) at `path` is one of the excluded folders or lies below one.
  bool excludes_folder(std::string_view path) const;
  // The name (or path) ends with ".<ext>" of an excluded extension, case ignored.
  bool excludes_extension(std::string_view name) const;
  bool excludes_file(std::string_view path) const {
    return excludes_extension(path) || excludes_folder(path);
  }
  bool empty() const { return folders_.empty() && extensions_.empty(); }
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> suffixes_;  // ".<ext>"
  std::vector<std::string> extensions_;
};

// The user's exclusions with QORVA's quarantine folder (quarantine_path()), as every scan and
// protection applies them.
Exclusions exclusions_of(const UserLists& lists);

}  // namespace qorva
