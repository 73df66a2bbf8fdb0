// One list, many writers and many items: two stores on one folder (two consoles, a console
// and a tool) never drop each other's records, every item has an id of its own, an old list
// with repeated ids is mended when it is loaded, a killed write leaves no temporary for ever,
// and a batch saves the list a bounded number of times.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_ops.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using nlohmann::ordered_json;
using testing::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

const std::string INFO = QUARANTINE_INFO_NAME;

// A text member of a record the store wrote.
std::string text(const ordered_json& item, const char* key) {
  return item.at(key).get<std::string>();
}

bool exists(const std::string& path) {
  return testing::exists(path);
}

std::vector<std::string> ids_of(const std::vector<ordered_json>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(text(item, "id"));
  return ids;
}

bool all_unique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) == values.end();
}

// `count` files named by `prefix` in a folder of their own; their paths.
std::vector<std::string> make_files(const TempFolder& tmp, const std::string& prefix, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(write_file(tmp / ("src/" + prefix + std::to_string(i) + ".exe"),
                               prefix + std::to_string(i)));
  }
  return paths;
}

// Every file is listed once, its copy holds it, and the list file is what a new store reads.
void expect_all_listed(const std::string& q, const std::vector<std::string>& paths) {
  LogCapture quiet;
  const QuarantineManager again(q);
  const auto items = again.get_items();
  ASSERT_EQ(items.size(), paths.size());
  EXPECT_TRUE(all_unique(ids_of(items)));
  std::set<std::string> listed;
  for (const auto& item : items) {
    listed.insert(text(item, "path"));
    EXPECT_TRUE(exists(text(item, "quarantined_path"))) << text(item, "quarantined_path");
  }
  EXPECT_EQ(listed, std::set<std::string>(paths.begin(), paths.end()));
  for (const std::string& path : paths) EXPECT_FALSE(exists(path)) << path;
}

TEST(QuarantineSharedList, TwoStoresOnOneFolderKeepEveryRecord) {
  TempFolder tmp;
  const std::string q = tmp / "q";
  const auto first = make_files(tmp, "a", 40), second = make_files(tmp, "b", 40);
  LogCapture quiet;
  QuarantineManager one(q), two(q);
  {
    std::jthread a([&] {
      for (const auto& path : first) EXPECT_TRUE(one.add_file_copy(path, "t"));
    });
    std::jthread b([&] {
      for (const auto& path : second) EXPECT_TRUE(two.add_file_copy(path, "t"));
    });
  }
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  expect_all_listed(q, all);
  // Each store shows what the file holds, the other's records too.
  EXPECT_EQ(one.get_items().size(), all.size());
  EXPECT_EQ(two.get_items(), one.get_items());
  // And each acts on the other's: one restores what two took.
  const auto items = one.get_items();
  const auto of_two = std::find_if(items.begin(), items.end(), [&](const ordered_json& item) {
    return text(item, "path") == second[7];
  });
  ASSERT_NE(of_two, items.end());
  ASSERT_TRUE(one.restore_file(text(*of_two, "id")));
  EXPECT_EQ(read_file(second[7]), "b7");
  EXPECT_EQ(two.get_items().size(), all.size() - 1);
}

#ifndef _WIN32
// The same with two processes, as two consoles of one user are.
TEST(QuarantineSharedList, TwoProcessesOnOneFolderKeepEveryRecord) {
  TempFolder tmp;
  const std::string q = tmp / "q";
  const auto first = make_files(tmp, "a", 40), second = make_files(tmp, "b", 40);
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (const auto* paths : {&first, &second}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_log_sink([](std::string_view) {});
      QuarantineManager store(q);
      int failed = 0;
      for (const auto& path : *paths) failed += store.add_file_copy(path, "t") ? 0 : 1;
      ::_exit(failed);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  expect_all_listed(q, all);
}
#endif

// Files of different names quarantined within one second each get an id of their own, so a
// restore or a delete acts on the row the user chose.
TEST(QuarantineSharedList, IdsAreUniqueForABurstAndActOnTheirOwnItem) {
  TempFolder tmp;
  const auto paths = make_files(tmp, "f", 12);
  LogCapture quiet;
  testing::RecordingPage page;
  QuarantineManager store(tmp / "q", &page);
  for (const auto& path : paths) ASSERT_TRUE(store.add_file_copy(path, "t"));
  const auto items = store.get_items();
  ASSERT_TRUE(all_unique(ids_of(items)));
  ASSERT_TRUE(store.restore_file(text(items[5], "id")));
  EXPECT_EQ(read_file(paths[5]), "f5");
  ASSERT_TRUE(store.delete_file(text(items[9], "id")));
  EXPECT_FALSE(exists(text(items[9], "quarantined_path")));
  for (int i : {0, 4, 6, 8, 10, 11}) EXPECT_TRUE(exists(text(items[i], "quarantined_path"))) << i;
  // The page is told to drop those rows and no other.
  const auto calls = page.calls();
  ASSERT_EQ(calls.size(), 14u);
  EXPECT_EQ(calls[12].args[0], items[5]["id"]);
  EXPECT_EQ(calls[13].args[0], items[9]["id"]);
}

// A list written before ids were unique: the later items of one id get ids of their own at
// the load, written back at once, and each acts on its own file.
TEST(QuarantineSharedList, AnOldListWithRepeatedIdsIsMendedAtLoad) {
  TempFolder tmp;
  const std::string q = tmp / "q";
  std::vector<ordered_json> items;
  for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe"}) {
    const std::string copy = join_path(q, std::string(name) + ".vir");
    write_file(copy, name);
    items.push_back({{"id", "q_20240101_000000_1"},
                     {"name", name},
                     {"path", join_path(tmp / "src", name)},
                     {"quarantined_path", copy},
                     {"time", "2024-01-01 00:00:00"},
                     {"size", 5},
                     {"reason", "t"}});
  }
  items[3]["id"] = "q_20240101_000000_2";
  write_file(tmp / ("q/" + INFO), testing::must(quarantine_list_text(items)));
  testing::make_folders(tmp / "src");

  LogCapture log;
  QuarantineManager store(q);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[隔离区] 加载了 4 个隔离文件"});
  const auto mended = store.get_items();
  EXPECT_EQ(ids_of(mended),
            (std::vector<std::string>{"q_20240101_000000_1", "q_20240101_000000_3",
                                      "q_20240101_000000_4", "q_20240101_000000_2"}));
  EXPECT_EQ(testing::must(parse_quarantine_list(read_file(tmp / ("q/" + INFO)))), mended);
  ASSERT_TRUE(store.restore_file("q_20240101_000000_3"));
  EXPECT_EQ(read_file(tmp / "src/b.exe"), "b.exe");
  ASSERT_TRUE(store.delete_file("q_20240101_000000_1"));
  EXPECT_FALSE(exists(tmp / "q/a.exe.vir"));
  EXPECT_TRUE(exists(tmp / "q/c.exe.vir"));
  EXPECT_TRUE(exists(tmp / "q/d.exe.vir"));
}

// A store killed while it wrote the list left its temporary beside it; the next store removes
// exactly such files of its user, and nothing else.
TEST(QuarantineSharedList, StaleTemporariesGoAtLoad) {
  TempFolder tmp;
  const std::string q = tmp / "q";
  // The forms a killed write leaves: the list's name and a random tail (six letters or digits
  // on Linux, twelve hexadecimal digits on Windows), and a copy's temporary.
#ifdef _WIN32
  const std::vector<std::string> stale = {INFO + ".00a1b2c3d4e5", ".qorva-copy-ffffffffffff"};
  const std::vector<std::string> kept = {INFO + ".00a1b2c3d4e", INFO + ".00a1b2c3d4e5f",
                                         "notes.txt", INFO + ".refused", INFO + ".00a1b2c3d4eg"};
#else
  const std::vector<std::string> stale = {INFO + ".Ab12Cd", INFO + ".zzzzzz", ".qorva-copy-Q1w2E3"};
  const std::vector<std::string> kept = {INFO + ".Ab12C", INFO + ".Ab12Cde", "notes.txt",
                                         INFO + ".refused", INFO + ".Ab-2Cd"};
#endif
  for (const auto& name : stale) write_file(tmp / ("q/" + name), "[");
  for (const auto& name : kept) write_file(tmp / ("q/" + name), "keep");
  testing::make_folders(tmp / ("q/" + INFO + ".folder"));
#ifndef _WIN32
  // A link of that form is no temporary of ours, nor a file of another user.
  ::symlink("/nonexistent", (tmp / ("q/" + INFO + ".L1nk00")).c_str());
  if (testing::can_drop_privileges()) {
    write_file(tmp / ("q/" + INFO + ".N0body"), "theirs");
    testing::give_to_nobody(tmp / ("q/" + INFO + ".N0body"));
  }
#endif
  LogCapture log;
  QuarantineManager store(q);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[隔离区] 无隔离文件"});
  for (const auto& name : stale) EXPECT_FALSE(exists(tmp / ("q/" + name))) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(tmp / ("q/" + name)), "keep") << name;
  EXPECT_TRUE(exists(tmp / ("q/" + INFO + ".folder")));
#ifndef _WIN32
  EXPECT_TRUE(exists(tmp / ("q/" + INFO + ".L1nk00")));
  if (testing::can_drop_privileges()) {
    EXPECT_TRUE(exists(tmp / ("q/" + INFO + ".N0body")));
  }
#endif
}

#ifndef _WIN32
// How often the list file is replaced while `work` runs: each save renames a temporary of its
// own name in (the moves to the list's one name could be merged into one event).
int saves_during(const std::string& q, const std::function<void()>& work) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, q.c_str(), IN_MOVED_FROM), 0);
  work();
  int saves = 0;
  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len && std::string(event->name).rfind(INFO + ".", 0) == 0) ++saves;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return saves;
}

// A batch records a chunk of files in one save before any of them moves and saves once more
// after, instead of twice a file; every file still goes in, and each is shown to the page.
TEST(QuarantineSharedList, ABatchSavesTheListABoundedNumberOfTimes) {
  TempFolder tmp;
  const std::string q = tmp / "q";
  constexpr int FILES = 300;
  const auto paths = make_files(tmp, "f", FILES);
  std::vector<QuarantineRequest> requests;
  for (const auto& path : paths) requests.push_back({path, "t", std::nullopt});
  requests.push_back({tmp / "src/missing.exe", "t", std::nullopt});
  LogCapture log;
  testing::RecordingPage page;
  QuarantineManager store(q, &page);
  std::vector<StoreOutcome> results;
  const int saves = saves_during(q, [&] { results = store.add_file_copies(requests); });
  const int chunks =
      (FILES + 1 + QuarantineManager::BATCH_CHUNK - 1) / QuarantineManager::BATCH_CHUNK;
  EXPECT_EQ(saves, 2 * chunks);
  ASSERT_EQ(results.size(), requests.size());
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.ok; }),
            FILES);
  EXPECT_FALSE(results.back());
  EXPECT_EQ(results.back().reason, "missing");
  EXPECT_TRUE(log.contains("[隔离区] 文件不存在: " + (tmp / "src/missing.exe")));
  EXPECT_EQ(page.calls().size(), static_cast<size_t>(FILES));
  expect_all_listed(q, paths);
  // One file alone: its record, then its final state.
  const std::string one = write_file(tmp / "src/one.exe", "one");
  EXPECT_EQ(saves_during(q, [&] { EXPECT_TRUE(store.add_file_copy(one, "t")); }), 2);
}
#endif

}  // namespace
}  // namespace qorva
