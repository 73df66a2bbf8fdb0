// Eight threads quarantine, restore and delete files of one name at once; afterwards the folder,
// the list file, the items and the page must all tell the same story, and no file may be lost
// or doubled.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using testing::list_folder;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

constexpr int THREADS = 8;
constexpr int ROUNDS = 40;

TEST(QuarantineStress, SameNamesFromEightThreads) {
  TempFolder tmp;
  testing::RecordingPage page;
  testing::LogCapture log;
  QuarantineManager store(tmp / "q", &page);
  std::atomic<int> deleted{0};

  auto worker = [&](int t) {
    std::mt19937 rng(1234 + t);
    const std::string folder = tmp / ("src" + std::to_string(t));
    testing::make_folders(folder);
    for (int round = 0; round < ROUNDS; ++round) {
      // Each original is told apart by its content. It takes the name without replacing a
      // restored one there; then that one is quarantined again instead.
      const std::string fresh = join_path(folder, "fresh" + std::to_string(round));
      write_file(fresh, "t" + std::to_string(t) + "r" + std::to_string(round));
      std::error_code linked;
      std::filesystem::create_hard_link(fresh, join_path(folder, "same.exe"), linked);
      if (!linked) std::filesystem::remove(fresh);
      EXPECT_TRUE(store.add_file_copy(join_path(folder, "same.exe"), "Trojan"));
      const auto items = store.get_items();
      if (items.empty()) continue;
      const std::string id = items[rng() % items.size()]["id"].get<std::string>();
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          store.restore_file(id);
          break;
        case 3:
        case 4:
          if (store.delete_file(id)) ++deleted;
          break;
        case 5:
          if (round % 10 == 5) store.restore_all();
          break;
        default:
          break;  // leave it quarantined
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back(worker, t);
  for (auto& thread : threads) thread.join();

  const auto items = store.get_items();
  const std::string info = tmp / ("q/" + std::string(QUARANTINE_INFO_NAME));

  // The list file is the items.
  EXPECT_EQ(testing::must(parse_quarantine_list(read_file(info))), items);

  // The folder holds the listed copies and nothing else.
  std::set<std::string> listed_copies;
  for (const auto& item : items) {
    const std::string copy = item["quarantined_path"].get<std::string>();
    EXPECT_TRUE(listed_copies.insert(copy.substr(copy.find_last_of("\\/") + 1)).second) << copy;
  }
  std::set<std::string> in_folder;
  for (const auto& name : testing::quarantine_names(tmp / "q")) {
    if (name != QUARANTINE_INFO_NAME) in_folder.insert(name);
  }
  EXPECT_EQ(in_folder, listed_copies);

  // Every original is in exactly one place: back in its folder (under its name or a
  // ".restored" one) or listed once; only successful deletes account for the missing.
  std::map<std::string, int> places;
  for (int t = 0; t < THREADS; ++t) {
    const std::string folder = tmp / ("src" + std::to_string(t));
    for (const auto& name : list_folder(folder)) ++places[read_file(join_path(folder, name))];
  }
  for (const auto& item : items) ++places[read_file(item["quarantined_path"].get<std::string>())];
  int missing = 0;
  for (int t = 0; t < THREADS; ++t) {
    for (int round = 0; round < ROUNDS; ++round) {
      const std::string content = "t" + std::to_string(t) + "r" + std::to_string(round);
      const int count = places.count(content) ? places[content] : 0;
      EXPECT_LE(count, 1) << content;
      if (count == 0) ++missing;
    }
  }
  EXPECT_EQ(missing, deleted.load());

  // Replaying the page calls in order gives the same ids as the store holds.
  std::multiset<std::string> shown;
  for (const auto& call : page.calls()) {
    if (call.function == "addQuarantine") {
      shown.insert(call.args.at(0)["id"].get<std::string>());
    } else if (call.function == "removeQuarantine") {
      auto it = shown.find(call.args.at(0).get<std::string>());
      ASSERT_NE(it, shown.end());
      shown.erase(it);
    }
  }
  std::multiset<std::string> held;
  for (const auto& item : items) held.insert(item["id"].get<std::string>());
  EXPECT_EQ(shown, held);

  EXPECT_TRUE(log.starting_with("[隔离区] 隔离失败").empty());
  EXPECT_TRUE(log.starting_with("[隔离区] 恢复失败").empty());
  EXPECT_TRUE(log.starting_with("[隔离区] 保存信息失败").empty());
}

}  // namespace
}  // namespace qorva
