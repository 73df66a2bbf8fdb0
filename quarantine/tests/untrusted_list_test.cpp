// The list file is outside input: whatever it names, the store moves or deletes only copies
// inside its own folder, and a list nested too deep to print is refused, not a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "testing/test_support.h"
#include "quarantine/quarantine_manager.h"

namespace fs = std::filesystem;

namespace qorva {
namespace {

// Captures the log lines written while it lives. The installed sink holds `this`, so the
// destructor must put the previous sink back before the members go. The lock lets lines arrive
// from other threads.
class Lines {
 public:
  Lines() {
    previous_ = set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { set_log_sink(previous_); }
  // Hands over the lines and leaves the list empty, so each call returns just what was logged
  // since the one before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// `path` is initialized from `made`, so `made` has to stay declared first.
struct Folder {
  testing::TempFolder made{"qorva-untrusted"};
  fs::path path = made.path();
};

// Makes the parent folders first, because an ofstream creates none. The temporary stream closes at
// the end of its statement, so a store opened next reads the whole text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds one list entry whose copy path is whatever the test chooses. The size of 4 fits both test
// contents, "keep" and "copy"; dump() escapes the backslashes of Windows paths.
std::string item_json(const std::string& id, const fs::path& original, const fs::path& copy) {
  nlohmann::ordered_json item{{"id", id},
                              {"name", original.filename().string()},
                              {"path", original.string()},
                              {"quarantined_path", copy.string()},
                              {"time", "2026-01-01 00:00:00"},
                              {"size", 4},
                              {"reason", "test"}};
  return item.dump();
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not searched.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

TEST(UntrustedList, CopiesOutsideTheFolderAreNeitherMovedNorDeleted) {
  Folder tmp;
  const fs::path q = tmp.path / "q";
  const fs::path victim = tmp.path / "home" / "important.doc";
  const fs::path own = q / "a.exe.vir";
  write(victim, "keep");
  write(own, "copy");
  // q_1 and q_2 both name the victim as their copy, giving the restore and the delete an item
  // each; q_3 names a real copy inside the folder.
  write(q / "quarantine_info.json",
        "[" + item_json("q_1", tmp.path / "restored" / "x.doc", victim) + "," +
            item_json("q_2", tmp.path / "home" / "y.doc", victim) + "," +
            item_json("q_3", tmp.path / "src" / "a.exe", own) + "]");
  Lines lines;
  QuarantineManager store(q.string());
  ASSERT_EQ(store.get_items().size(), 3u);
  // Drops anything logged while loading, so the two lines expected below can only come from the
  // two refusals.
  lines.take();

  EXPECT_FALSE(store.restore_file("q_1"));
  EXPECT_FALSE(store.delete_file("q_2"));
  const auto refused = lines.take();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_TRUE(starts_with(refused[0], "[隔离区] 恢复失败: ")) << refused[0];
  EXPECT_TRUE(starts_with(refused[1], "[隔离区] 删除失败: ")) << refused[1];
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(tmp.path / "restored" / "x.doc"));
  // A refused operation keeps its item in the list.
  EXPECT_EQ(store.get_items().size(), 3u);

  // Clearing drops every item but deletes only what is the store's own.
  store.clear_all();
  EXPECT_TRUE(store.get_items().empty());
  EXPECT_TRUE(fs::exists(victim));
  // Proves that clearing does delete, so the victim did not survive merely because nothing was
  // removed.
  EXPECT_FALSE(fs::exists(own));
}

TEST(UntrustedList, AListNestedTooDeepStartsTheStoreEmpty) {
  Folder tmp;
  const fs::path q = tmp.path / "q";
  // The brackets balance, 300000 opened and 300000 closed, so the text is well-formed JSON and the
  // refusal is about depth, not syntax.
  const size_t depth = 300000;
  const std::string deep = "[{\"id\": " + std::string(depth, '[') + std::string(depth, ']') + "}]";
  write(q / "quarantine_info.json", deep);
  Lines lines;
  QuarantineManager store(q.string());
  EXPECT_TRUE(store.get_items().empty());
  const auto logged = lines.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(starts_with(logged[0], "[隔离区] 加载信息失败: ")) << logged[0];
  // The file stays until the next change.
  std::ifstream in(q / "quarantine_info.json", std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  // Comparing every byte shows that the failed load did not overwrite the file with an empty list.
  EXPECT_EQ(kept.str(), deep);
}

}  // namespace
}  // namespace qorva
