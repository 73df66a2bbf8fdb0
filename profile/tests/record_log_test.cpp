#include "profile/record_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::LogCapture;
using testing::TempFolder;

Json record(int n, const char* source = "process") {
  return Json{{"n", n}, {"source", source}};
}

std::vector<int> numbers(const std::vector<Json>& records) {
  std::vector<int> out;
  for (const Json& r : records) out.push_back(r["n"].get<int>());
  return out;
}

std::vector<int> all_newest(const RecordLog& log) {
  return numbers(log.newest(0, 1000).records);
}

std::vector<int> range_down(int from, int to) {
  std::vector<int> out;
  for (int n = from; n >= to; --n) out.push_back(n);
  return out;
}

class RecordLogTest : public ::testing::Test {
 protected:
  TempFolder tmp{"qorva-history"};
  std::string folder = tmp.file("data");
  std::string file = folder + "/history.jsonl";
};

// Each file stays within its limit, the oldest beyond the kept files go, and reading crosses
// from file to file newest first.
TEST_F(RecordLogTest, RotatesAtItsLimitKeepingABoundedNumberOfOldFiles) {
  LogCapture lines;
  RecordLog log(folder, "history.jsonl", "历史记录", {100, 2});
  const size_t line_size = record(10).dump().size() + 1;  // 28 bytes: three to a file
  ASSERT_EQ(line_size, 28u);
  for (int n = 10; n < 40; ++n) ASSERT_TRUE(log.append(record(n)));
  for (const std::string& name : log.files()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(name));
    EXPECT_LE(fs::file_size(name), 100u);
  }
  EXPECT_FALSE(fs::exists(file + ".3"));
  // 30 records, three to a file: the last nine are kept.
  EXPECT_EQ(all_newest(log), range_down(39, 31));
  // A new run goes on where the last one stopped.
  RecordLog again(folder, "history.jsonl", "历史记录", {100, 2});
  ASSERT_TRUE(again.append(record(40)));
  EXPECT_EQ(all_newest(again), range_down(40, 34));
  EXPECT_TRUE(lines.lines().empty());
}

// What a crash leaves, a torn last line, is skipped, and the next record starts a line of its
// own; a file whose last record cannot be read is kept aside and a new one begun, with a line.
TEST_F(RecordLogTest, ATornLineIsSkippedAndACorruptFileKeptAside) {
  LogCapture lines;
  testing::write_file(file, record(1).dump() + "\n" + record(2).dump() + "\n{\"n\": 3, \"sou");
  RecordLog log(folder, "history.jsonl", "历史记录");
  EXPECT_EQ(all_newest(log), (std::vector<int>{2, 1}));
  ASSERT_TRUE(log.append(record(4)));
  EXPECT_EQ(all_newest(log), (std::vector<int>{4, 2, 1}));
  EXPECT_TRUE(lines.lines().empty());

  testing::write_file(file, record(1).dump() + "\n\x01\x02 not json\n");
  RecordLog broken(folder, "history.jsonl", "历史记录");
  ASSERT_TRUE(broken.append(record(5)));
  EXPECT_EQ(all_newest(broken), std::vector<int>{5});
  std::vector<std::string> aside;
  for (const auto& name : testing::list_folder(folder)) {
    if (name.starts_with("history.jsonl.bad-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(folder + "/" + aside[0]),
            record(1).dump() + "\n\x01\x02 not json\n");
  const auto said = lines.starting_with("[历史] 历史记录文件已损坏, 已移至 ");
  EXPECT_EQ(said.size(), 1u);
}

// Lines that are no records (a junk line longer than any record, blank lines, JSON that is
// not an object) are passed over without ending the reading.
TEST_F(RecordLogTest, LinesThatAreNoRecordsArePassedOver) {
  testing::write_file(file, record(1).dump() + "\n" + std::string(3 * 1024 * 1024, 'x') +
                                "\n\n[1]\n" + record(2).dump() + "\n");
  RecordLog log(folder, "history.jsonl", "历史记录");
  EXPECT_EQ(all_newest(log), (std::vector<int>{2, 1}));
}

// Pages of a filtered reading, newest first, say whether more match beyond them.
TEST_F(RecordLogTest, PagesAndFilterNewestFirst) {
  RecordLog log(folder, "history.jsonl", "历史记录", {300, 5});
  for (int n = 0; n < 25; ++n) ASSERT_TRUE(log.append(record(n, n % 3 == 0 ? "file" : "process")));
  const RecordLog::Filter files_only = [](const Json& r) { return r["source"] == "file"; };
  // file records: 24, 21, 18, 15, 12, 9, 6, 3, 0
  RecordLog::Page first = log.newest(0, 4, files_only);
  EXPECT_EQ(numbers(first.records), (std::vector<int>{24, 21, 18, 15}));
  EXPECT_TRUE(first.more);
  RecordLog::Page last = log.newest(8, 4, files_only);
  EXPECT_EQ(numbers(last.records), std::vector<int>{0});
  EXPECT_FALSE(last.more);
  RecordLog::Page exact = log.newest(5, 4, files_only);
  EXPECT_EQ(numbers(exact.records), (std::vector<int>{9, 6, 3, 0}));
  EXPECT_FALSE(exact.more);
  EXPECT_TRUE(log.newest(20, 4, files_only).records.empty());
  EXPECT_EQ(numbers(log.newest(0, 3).records), (std::vector<int>{24, 23, 22}));
}

#ifndef _WIN32
TEST_F(RecordLogTest, TheFilesAreTheUsersAlone) {
  RecordLog log(folder, "history.jsonl", "历史记录", {50, 1});
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(log.append(record(n)));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const std::string& name : log.files()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}
#endif

TEST_F(RecordLogTest, WithoutAFolderNothingIsKept) {
  RecordLog log("", "history.jsonl", "历史记录");
  EXPECT_FALSE(log.append(record(1)));
  EXPECT_TRUE(log.newest(0, 10).records.empty());
}

}  // namespace
}  // namespace qorva
