#include "profile/record_log.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "profile/record_file.h"

namespace qorva {
namespace {

constexpr const char* TAG = "历史";
constexpr size_t BLOCK = 64 * 1024;
// A line longer than this is no record of ours: it is skipped without being held whole.
constexpr size_t MAX_LINE = 1024 * 1024;

std::optional<nlohmann::ordered_json> record_of(std::string_view line) {
  nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The complete lines of a file, last first. The piece after the last newline (empty, or the
// torn end of a crash) is no line.
class BackwardLines {
 public:
  explicit BackwardLines(const std::string& path) {
    Result<RegularFile> opened = RegularFile::open(path);
    if (!opened.ok()) return;
    file_.emplace(std::move(opened).value());
    pos_ = file_->size();
  }
  bool opened() const { return file_.has_value(); }

  // The next line back; false at the start of the file or when it cannot be read.
  bool next(std::string& line) {
    if (!file_) return false;
    for (;;) {
      const size_t nl = tail_.rfind('\n');
      if (nl != std::string::npos) {
        std::string piece = tail_.substr(nl + 1);
        tail_.resize(nl);
        const bool skip = !past_end_ || oversized_;
        past_end_ = true;
        oversized_ = false;
        if (skip || piece.empty()) continue;
        line = std::move(piece);
        return true;
      }
      if (tail_.size() > MAX_LINE) {
        tail_.clear();
        oversized_ = true;
      }
      if (pos_ == 0) {
        // The file's first line has no newline before it.
        const bool give = past_end_ && !oversized_ && !tail_.empty();
        line = std::move(tail_);
        tail_.clear();
        file_.reset();
        return give;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK, pos_));
      pos_ -= n;
      std::string block(n, '\0');
      size_t got = 0;
      if (file_->seek(pos_).ok()) {
        while (got < n) {
          const Result<size_t> r = file_->read(block.data() + got, n - got);
          if (!r.ok() || *r == 0) break;
          got += *r;
        }
      }
      if (got != n) {
        file_.reset();
        return false;
      }
      tail_.insert(0, block);
    }
  }

 private:
  std::optional<RegularFile> file_;
  uint64_t pos_ = 0;
  std::string tail_;
  bool past_end_ = false;   // the piece after the last newline was passed
  bool oversized_ = false;  // the piece being gathered is too long to be a record
};

}  // namespace

RecordLog::RecordLog(std::string folder, std::string file_name, std::string what,
                     RecordLogLimits limits)
    : folder_(std::move(folder)),
      file_name_(std::move(file_name)),
      what_(std::move(what)),
      limits_(limits) {}

std::string RecordLog::path() const {
  return folder_.empty() ? std::string() : join_path(folder_, file_name_);
}

std::vector<std::string> RecordLog::files() const {
  std::vector<std::string> out;
  if (folder_.empty()) return out;
  out.push_back(path());
  for (size_t i = 1; i <= limits_.kept_files; ++i) out.push_back(path() + "." + std::to_string(i));
  return out;
}

void RecordLog::_prepare_locked() {
  if (prepared_) return;
  prepared_ = true;
  const std::string file = path();
  const PathInfo info = path_info(file);
  if (info.kind == PathKind::missing) return;
  bool sound = info.kind == PathKind::regular;
  if (sound && info.size > 0) {
    // The file must end in a newline or in a torn line after one that is a record.
    BackwardLines lines(file);
    std::string last;
    sound = lines.opened();
    if (sound && lines.next(last)) sound = record_of(last).has_value();
    Result<RegularFile> opened = RegularFile::open(file);
    if (sound && opened.ok()) {
      char end = '\n';
      sound = opened->seek(info.size - 1).ok() && opened->read(&end, 1).ok();
      needs_newline_ = end != '\n';
      // A file of one torn piece with no record before it is a file a crash cut short.
      if (needs_newline_ && last.empty() && info.size > MAX_LINE) sound = false;
    }
  }
  if (sound) {
    size_ = info.size;
    return;
  }
  Result<std::string> aside = keep_record_aside(file);
  if (aside.ok()) {
    log_line(TAG, what_ + "文件已损坏, 已移至 " + *aside + ", 新建: " + file);
  } else {
    log_line(TAG, what_ + "文件已损坏且无法移开: " + aside.error().message());
  }
  needs_newline_ = false;
  size_ = 0;
}

bool RecordLog::_rotate_locked() {
  const std::vector<std::string> names = files();
  // The oldest goes, each other moves one place older, the current one becomes ".1".
  if (name_taken(names.back())) {
    if (Result<> gone = remove_file(names.back()); !gone.ok()) {
      log_line(TAG, what_ + "轮换失败: " + gone.error().message());
      return false;
    }
  }
  for (size_t i = names.size() - 1; i > 0; --i) {
    if (!name_taken(names[i - 1])) continue;
    if (Result<> moved = move_no_replace(names[i - 1], names[i]); !moved.ok()) {
      log_line(TAG, what_ + "轮换失败: " + moved.error().message());
      return false;
    }
  }
  size_ = 0;
  needs_newline_ = false;
  return true;
}

bool RecordLog::append(const nlohmann::ordered_json& record) {
  if (folder_.empty()) return false;
  std::string line =
      record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  const bool made = !path_exists(folder_);
  if (Result<> done = create_folders(folder_); !done.ok()) {
    log_line(TAG, what_ + "保存失败: " + done.error().message());
    return false;
  }
  if (made) make_private_folder(folder_);
  _prepare_locked();
  if (size_ > 0 && size_ + line.size() + (needs_newline_ ? 1 : 0) > limits_.max_bytes) {
    if (limits_.kept_files == 0) {
      // Nothing old is kept: the file starts again.
      if (Result<> gone = remove_file(path()); !gone.ok()) {
        log_line(TAG, what_ + "轮换失败: " + gone.error().message());
        return false;
      }
      size_ = 0;
    } else if (!_rotate_locked()) {
      return false;
    }
    needs_newline_ = false;
  }
  if (needs_newline_) line.insert(0, "\n");
  if (Result<> done = append_to_file(path(), line); !done.ok()) {
    log_line(TAG, what_ + "保存失败: " + done.error().message());
    return false;
  }
  size_ += line.size();
  needs_newline_ = false;
  return true;
}

void RecordLog::visit_newest(const std::function<bool(const nlohmann::ordered_json&)>& visit,
                             const Filter& keep) const {
  std::lock_guard lock(mutex_);
  for (const std::string& file : files()) {
    if (!name_taken(file)) continue;
    BackwardLines lines(file);
    std::string line;
    while (lines.next(line)) {
      std::optional<nlohmann::ordered_json> record = record_of(line);
      if (!record || (keep && !keep(*record))) continue;
      if (!visit(*record)) return;
    }
  }
}

RecordLog::Page RecordLog::newest(size_t offset, size_t count, const Filter& keep) const {
  Page page;
  size_t seen = 0;
  visit_newest(
      [&](const nlohmann::ordered_json& record) {
        if (seen++ < offset) return true;
        if (page.records.size() == count) {
          page.more = true;
          return false;
        }
        page.records.push_back(record);
        return true;
      },
      keep);
  return page;
}

}  // namespace qorva
