#include "profile/record_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "profile/protection_history.h"
#include "profile/record_export.h"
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

// A cell a spreadsheet would split, run or misread is quoted or defused; other values are
// written as JSON writes them.
TEST(RecordExport, CsvCellsAreEscapedAndNeverFormulas) {
  const struct {
    Json value;
    const char* cell;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"=a,b", "\"'=a,b\""},
      {"a=b", "a=b"},
      {"名字.exe", "名字.exe"},
      {0.75, "0.75"},
      {true, "true"},
      {nullptr, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(csv_cell(c.value), c.cell);
  }
  const std::vector<Json> records = {Json{{"a", "x,y"}, {"b", 1}}, Json{{"b", "=1"}, {"c", "no"}}};
  EXPECT_EQ(records_csv(records, {"a", "b"}), "a,b\r\n\"x,y\",1\r\n,'=1\r\n");
  const Json back = Json::parse(records_json(records));
  ASSERT_TRUE(back.is_array());
  EXPECT_EQ(std::vector<Json>(back.begin(), back.end()), records);
  EXPECT_EQ(Json::parse(records_json({})), Json::array());
}

// The protection history keeps each kind of record in one shape, filtered by its source.
TEST_F(RecordLogTest, TheProtectionHistoryKeepsInterceptionsAndQuarantineActionsBySource) {
  ProtectionHistory history(folder);
  ASSERT_TRUE(history.record_interception("file", Json{{"time", "2027-01-03 10:00:00"},
                                                       {"name", "a.exe"},
                                                       {"path", "/d/a.exe"},
                                                       {"threat_name", "t"},
                                                       {"engine", "hash_db"},
                                                       {"score", nullptr},
                                                       {"quarantined", true},
                                                       {"sha256", "AB"},
                                                       {"unknown", 1}}));
  ASSERT_TRUE(history.record_quarantine(
      "restored", Json{{"id", "q1"}, {"name", "b.exe"}, {"path", "/d/b.exe"}, {"reason", "r"}},
      Json{{"restored_to", "/d/b.exe"}}));
  const std::vector<Json> all = history.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["source"], "quarantine");
  EXPECT_EQ(all[0]["action"], "restored");
  EXPECT_EQ(all[0]["threat_name"], "r");
  EXPECT_EQ(all[0]["restored_to"], "/d/b.exe");
  EXPECT_EQ(all[1]["source"], "file");
  EXPECT_EQ(all[1]["action"], "blocked");
  EXPECT_EQ(all[1]["time"], "2027-01-03 10:00:00");
  EXPECT_EQ(all[1]["sha256"], "AB");
  EXPECT_FALSE(all[1].contains("unknown"));
  EXPECT_EQ(history.newest(0, 10, "file").records.size(), 1u);
  EXPECT_TRUE(history.newest(0, 10, "exec").records.empty());
  EXPECT_TRUE(fs::exists(folder + "/" + PROTECTION_HISTORY_NAME));
}

}  // namespace
}  // namespace qorva
