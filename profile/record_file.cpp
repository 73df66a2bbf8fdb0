#include "profile/record_file.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/file_chunks.h"
#include "platform/file_fault.h"
#include "platform/file_ops.h"
#include "platform/folder.h"
#include "platform/install_paths.h"
#include "platform/json_file.h"
#include "platform/time_text.h"
#include "platform/tree_ops.h"

namespace qorva {

RecordRead read_record_file(const std::string& path) {
  RecordRead out;
  // The open never blocks and keeps nothing but a regular file open.
  Result<RegularFile> opened = RegularFile::open(path);
  if (!opened.ok()) {
    if (is_not_regular(opened.error())) {
      out.outcome = RecordRead::Outcome::not_a_file;
    } else {
      // A link that leads nowhere stands at the name too: it is no missing file.
      out.outcome =
          name_taken(path) ? RecordRead::Outcome::unreadable : RecordRead::Outcome::missing;
      out.detail = opened.error().message();
    }
    return out;
  }
  RegularFile& file = *opened;
  out.size = file.size();
  if (out.size > RECORD_MAX_BYTES) {
    out.outcome = RecordRead::Outcome::too_large;
    return out;
  }
  std::string text(static_cast<size_t>(out.size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    Result<size_t> n = file.read(text.data() + done, text.size() - done);
    if (!n.ok()) {
      out.outcome = RecordRead::Outcome::unreadable;
      out.detail = n.error().message();
      return out;
    }
    if (*n == 0) break;
    done += *n;
  }
  text.resize(done);
  if (text.empty()) {
    out.outcome = RecordRead::Outcome::empty;
    return out;
  }
  Result<> shallow = refuse_deep_json(text);
  Result<nlohmann::ordered_json> parsed = shallow.ok()
                                              ? parse_ordered_json_text(text)
                                              : Result<nlohmann::ordered_json>(shallow.error());
  if (!parsed.ok()) {
    out.outcome = RecordRead::Outcome::malformed;
    out.detail = parsed.error().message();
    return out;
  }
  if (!parsed->is_object()) {
    out.outcome = RecordRead::Outcome::not_a_record;
    return out;
  }
  out.outcome = RecordRead::Outcome::read;
  out.value = std::move(*parsed);
  return out;
}

namespace {

constexpr const char* STAMP_FORMAT = "%Y%m%d-%H%M%S";
constexpr std::string_view STAMP_FORM = "dddddddd-dddddd";

// A name this code gave a kept-aside copy: the prefix, a stamp, and for the second and later
// copies of one second "-<n>". Ordered by stamp, then n: oldest first.
struct AsideName {
  std::string name;
  std::string stamp;
  unsigned long n = 1;
  bool operator<(const AsideName& o) const { return std::tie(stamp, n) < std::tie(o.stamp, o.n); }
};

std::optional<AsideName> parse_aside_name(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() < prefix.size() + STAMP_FORM.size()) return {};
  const std::string_view stamp = std::string_view(name).substr(prefix.size(), STAMP_FORM.size());
  for (size_t i = 0; i < STAMP_FORM.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (STAMP_FORM[i] == 'd' ? !digit : stamp[i] != STAMP_FORM[i]) return {};
  }
  AsideName out{name, std::string(stamp)};
  const std::string_view rest = std::string_view(name).substr(prefix.size() + STAMP_FORM.size());
  if (rest.empty()) return out;
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-') return {};
  out.n = 0;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return {};
    out.n = out.n * 10 + static_cast<unsigned long>(c - '0');
  }
  return out;
}

// The kept-aside copies in the folder, oldest first.
std::vector<AsideName> kept_aside(const Folder& folder, std::string_view prefix) {
  std::vector<AsideName> names;
  if (!folder.is_open()) return names;
  if (auto entries = tools::list_folder(folder)) {
    for (const auto& entry : *entries) {
      if (entry.kind == tools::EntryKind::folder) continue;
      if (auto parsed = parse_aside_name(entry.name, prefix)) names.push_back(std::move(*parsed));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::string> keep_record_aside(const std::string& path) {
  const std::string folder = parent_folder(path);
  const std::string prefix = file_name_of(path) + ".bad-";
  const std::string stamp = local_time_text(STAMP_FORMAT);
  // After every copy of the same second, so the order of the names stays that of the copies.
  unsigned long n = 0;
  for (const auto& kept : kept_aside(Folder::open(folder), prefix)) {
    if (kept.stamp == stamp) n = std::max(n, kept.n);
  }
  std::string aside = join_path(folder, prefix + stamp);
  if (n > 0) aside += "-" + std::to_string(n + 1);
  if (Result<> moved = move_no_replace(path, aside); !moved.ok()) return moved.error();
  // The copy just made is among them, the newest; only older ones go.
  const Folder open = Folder::open(folder);
  const std::vector<AsideName> names = kept_aside(open, prefix);
  for (size_t i = 0; i + RECORD_MAX_KEPT_ASIDE < names.size(); ++i) {
    tools::delete_entry(open, names[i].name);
  }
  return aside;
}

}  // namespace qorva
