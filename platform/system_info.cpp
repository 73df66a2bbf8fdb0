// The texts of the Linux mount table and memory figures, parsed apart from reading them: the
// partition seam (QORVA_MOUNTINFO) reads the same form on every system.
#include "platform/system_info.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/text.h"

namespace qorva {

namespace {

// Hands out the lines of a text one by one; the last may lack its newline.
class LineReader {
 public:
  // Keeps only a view, so the text must outlive the reader and the lines it hands out.
  explicit LineReader(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    // Without a final newline this lands one past the size, which the test at the top of next()
    // allows for. A final newline adds no empty line, but blank lines in between are handed out.
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Mount points escape blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // A first digit of at most 3 keeps the value within a byte: \040 is 4 * 8 = 32, a space, and
      // \377 is 255. Any other backslash stays as it is, and decoded characters are not scanned
      // again.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> read_system_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copies to the end of the stream without asking for a size first, as files under /proc report a
  // size of 0. An empty file gives an empty string, not an absent one.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::vector<Partition> parse_mountinfo(std::string_view text,
                                       bool (*is_removable)(std::string_view, std::string_view),
                                       std::string_view sys_root) {
  std::vector<Partition> out;
  // Holds indexes into `out`, which stay valid when the vector grows.
  std::map<std::string, size_t> by_mount_point;
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    const auto f = split_on_spaces(line);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The search starts at 6 because the optional fields vary in number. In "36 35 98:0 / /mnt rw
    // master:1 - ext3 /dev/sda1 rw" the dash is field 7, the type field 8 and the source field 9.
    // A line without a dash, or without both fields after it, is skipped.
    if (f.size() < 7 || dash + 2 >= f.size()) continue;

    Partition p;
    p.mount_point = unescape_octal(f[4]);
    p.opts = std::string(f[5]);
    p.fstype = std::string(f[dash + 1]);
    p.device = unescape_octal(f[dash + 2]);
    if (is_removable && is_removable(f[2], sys_root)) p.opts += ",removable";

    if (auto it = by_mount_point.find(p.mount_point); it != by_mount_point.end()) {
      // The later mount takes the earlier one's slot, so the list keeps the order in which mount
      // points first appeared.
      out[it->second] = std::move(p);
    } else {
      // Must come before the push_back: it needs the mount point before `p` is moved from, and the
      // size before it grows.
      by_mount_point.emplace(p.mount_point, out.size());
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total, available;
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    // from_chars accepts no leading blanks, so the padding before the number has to go.
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A wanted line with a bad number voids the whole result, while lines with other keys are
    // passed over.
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    const std::string_view unit = std::string_view(ptr, rest.data() + rest.size() - ptr);
    const uint64_t scale = unit.find("kB") != std::string_view::npos ? 1024 : 1;
    // Tested by division before multiplying, since the product would wrap silently. 2048 kB
    // becomes 2097152.
    if (value > UINT64_MAX / scale) return std::nullopt;
    (key == "MemTotal" ? total : available) = value * scale;
  }
  // A zero total would divide by zero below, and more available than total would wrap the unsigned
  // subtraction. With 8000 and 2000, used is 6000 and percent 75.
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  MemoryFigures m;
  m.total = *total;
  m.available = *available;
  m.used = m.total - m.available;
  m.percent = static_cast<double>(m.used) * 100.0 / static_cast<double>(m.total);
  return m;
}

bool is_pseudo_file_system(std::string_view fstype) {
  // Built once, on the first call; the views point at literals, which last as long as the program.
  // Names must match exactly, and tmpfs is not listed, so it counts as a real file system.
  static const std::set<std::string_view> PSEUDO = {
      "proc",      "sysfs",   "devtmpfs",    "devpts",   "cgroup",    "cgroup2",    "securityfs",
      "debugfs",   "tracefs", "pstore",      "bpf",      "configfs",  "fusectl",    "mqueue",
      "hugetlbfs", "autofs",  "binfmt_misc", "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs"};
  return PSEUDO.count(fstype) != 0;
}

}  // namespace qorva
