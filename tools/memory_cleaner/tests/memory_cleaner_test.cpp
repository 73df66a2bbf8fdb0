/*
 * Checks the size and percent texts, then runs the cleaner against a recording Win32 backend, so
 * that no real process is trimmed. The fixture replaces the three outside influences: sleeps are
 * noted instead of waited for, memory readings come from a prepared list, and the process list is
 * empty unless a test sets its own. The tests then compare balloon texts, sleeps and the exact
 * order of system calls with what is expected.
 */
#include "tools/memory_cleaner/memory_cleaner.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "platform/win32_backend.h"
#include "tools/common/size_text.h"
#include "tools/common/tool_time.h"
#include "tools/junk_cleaner/system_cleaner.h"

namespace qorva::tools {
namespace {

constexpr uint64_t GiB = 1073741824;

// Both tools agree below 1 GB, with one decimal; from there the memory cleaner shows two. The unit
// is chosen before rounding, so 1048575 bytes stay in KB and read 1024.0 KB. At 1.125 GB one
// decimal gives 1.1, while two decimals meet a tie and go to the even 1.12.
TEST(FormatSizeTest, BothToolsOneTable) {
  struct Case {
    uint64_t bytes;
    const char* junk;
    const char* memory;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1.0 KB"},
      {1280, "1.2 KB", "1.2 KB"},  // 1.25: a tie goes to the even digit
      {1536, "1.5 KB", "1.5 KB"},
      {1792, "1.8 KB", "1.8 KB"},  // 1.75
      {1048575, "1024.0 KB", "1024.0 KB"},
      {1048576, "1.0 MB", "1.0 MB"},
      {2883584, "2.8 MB", "2.8 MB"},  // 2.75
      {1073741823, "1024.0 MB", "1024.0 MB"},
      {GiB, "1.0 GB", "1.00 GB"},
      {1207959552, "1.1 GB", "1.12 GB"},  // 1.125
      {1476395008, "1.4 GB", "1.38 GB"},  // 1.375
      {1610612736, "1.5 GB", "1.50 GB"},
      {16 * GiB, "16.0 GB", "16.00 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemCleaner::format_size(c.bytes), c.junk) << c.bytes;
    EXPECT_EQ(MemoryCleaner::format_size(c.bytes), c.memory) << c.bytes;
  }
}

TEST(FormatSizeTest, WholePercentRoundsTiesToEven) {
  const std::pair<double, const char*> cases[] = {
      {62.5, "62"}, {63.5, "64"}, {63.4, "63"}, {99.96, "100"},
      {0.5, "0"},   {1.5, "2"},   {0.0, "0"},   {37.5, "38"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fixed_decimal(value, 0), text) << value;
}

// Keep used at or below total, or the unsigned available wraps around.
MemoryFigures figures(uint64_t used, uint64_t total = 16 * GiB) {
  MemoryFigures m;
  m.total = total;
  m.used = used;
  m.available = total - used;
  m.percent = static_cast<double>(used) * 100.0 / static_cast<double>(total);
  return m;
}

class MemoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_tool_sleeper([this](double s) { sleeps_.push_back(s); });
    backend_.admin = TRUE;
  }
  // The sleeper set above captures this fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { set_tool_sleeper(previous_); }

  // A cleaner whose readings come one by one from the list (absent past its end).
  MemoryCleaner cleaner(std::deque<std::optional<MemoryFigures>> readings) {
    readings_ = std::move(readings);
    MemoryCleaner c;
    // The lambda captures the fixture, not the local cleaner, so it still works after the cleaner
    // is returned. The list is shared: a second call of cleaner() replaces the readings for
    // earlier cleaners too.
    c.read_memory = [this]() -> std::optional<MemoryFigures> {
      if (readings_.empty()) return std::nullopt;
      auto r = readings_.front();
      readings_.pop_front();
      return r;
    };
    c.list_pids = [] { return std::vector<int>{}; };
    return c;
  }

  std::vector<std::u16string> balloon_texts() const {
    std::vector<std::u16string> out;
    for (const auto& c : backend_.calls_of("Shell_NotifyIconW")) {
      // Only the NIM_MODIFY calls count as balloons here; other calls of the same function are
      // passed over.
      if (c.message == NIM_MODIFY) out.push_back(win32::field_text(c.record.szInfo, 256));
    }
    return out;
  }

  win32::RecordingBackend backend_;
  // Declared after backend_, which it refers to: members are built in this order and destroyed in
  // reverse.
  win32::ScopedBackend scoped_{backend_};
  Sleeper previous_;
  std::vector<double> sleeps_;
  std::deque<std::optional<MemoryFigures>> readings_;
};

TEST_F(MemoryRunTest, FirstAndClosingBalloonsForEachReadingOutcome) {
  const auto none = std::optional<MemoryFigures>();
  struct Case {
    const char* what;
    // Readings: first balloon, before the trims, after the trims, closing balloon.
    std::deque<std::optional<MemoryFigures>> readings;
    std::u16string first, last;
    uint64_t freed;
    Language language = Language::zh;
  };
  const std::vector<Case> cases{
      {"all read, memory freed",
       {figures(8 * GiB), figures(8 * GiB), figures(6 * GiB), figures(6 * GiB)},
       u"正在清理内存...\n当前使用: 8.00 GB / 16.00 GB (50%)",
       u"内存清理完成，释放了：2.00 GB\n当前使用: 6.00 GB / 16.00 GB (38%)",
       2 * GiB},
      {"use grew during the trims",
       {figures(4 * GiB), figures(4 * GiB), figures(5 * GiB), figures(5 * GiB)},
       u"正在清理内存...\n当前使用: 4.00 GB / 16.00 GB (25%)",
       u"内存清理完成，释放了：0 B\n当前使用: 5.00 GB / 16.00 GB (31%)",
       0},
      {"unreadable at the start, readable at the end",
       {none, none, figures(3 * GiB), figures(3 * GiB)},
       u"正在后台清理内存，请稍候...",
       u"内存清理完成，释放量无法读取\n当前使用: 3.00 GB / 16.00 GB (19%)",
       0},
      {"readable until the end, freed",
       {figures(9 * GiB), figures(9 * GiB), figures(8 * GiB), none},
       u"正在清理内存...\n当前使用: 9.00 GB / 16.00 GB (56%)",
       u"内存清理完成，释放了：1.00 GB",
       GiB},
      {"never readable",
       {none, none, none, none},
       u"正在后台清理内存，请稍候...",
       u"内存清理完成，释放量无法读取",
       0},
      {"in English, all read, memory freed",
       {figures(8 * GiB), figures(8 * GiB), figures(6 * GiB), figures(6 * GiB)},
       u"Cleaning memory...\nIn use: 8.00 GB / 16.00 GB (50%)",
       u"Memory cleanup finished, 2.00 GB freed\nIn use: 6.00 GB / 16.00 GB (38%)",
       2 * GiB,
       Language::en},
      {"in English, never readable",
       {none, none, none, none},
       u"Cleaning memory in the background, please wait...",
       u"Memory cleanup finished, how much was freed cannot be read",
       0,
       Language::en},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so records of the previous case must go first.
    backend_.clear();
    sleeps_.clear();
    MemoryCleaner m = cleaner(c.readings);
    m.language = c.language;
    m.run_cleanup();
    EXPECT_EQ(balloon_texts(), (std::vector<std::u16string>{c.first, c.last}));
    EXPECT_EQ(m.total_freed, c.freed);
    // The 2.0 is run_cleanup's own wait and the three 0.5 are the pauses in clear_memory. The 4.0
    // at each end comes from inside the balloon calls.
    EXPECT_EQ(sleeps_, (std::vector<double>{4.0, 2.0, 0.5, 0.5, 0.5, 4.0}));
    // Four readings were given and none is left, so the closing balloon took a fresh one instead
    // of reusing the reading after the trims.
    EXPECT_TRUE(readings_.empty());
  }
}

TEST_F(MemoryRunTest, ClearMemoryRecordsUseBeforeAndAfter) {
  MemoryCleaner m = cleaner({figures(7 * GiB), figures(5 * GiB)});
  EXPECT_EQ(m.clear_memory(), 2 * GiB);
  EXPECT_EQ(m.original_memory, 7 * GiB);
  EXPECT_EQ(m.final_memory, 5 * GiB);

  // With the second reading absent, the first is still recorded, final_memory stays at its initial
  // 0 and the result is 0.
  MemoryCleaner half = cleaner({figures(7 * GiB), std::nullopt});
  EXPECT_EQ(half.clear_memory(), 0u);
  EXPECT_EQ(half.original_memory, 7 * GiB);
  EXPECT_EQ(half.final_memory, 0u);

  // A reader that throws must count as an absent reading, not end the cleanup.
  MemoryCleaner failing = cleaner({});
  failing.read_memory = []() -> std::optional<MemoryFigures> {
    throw std::runtime_error("no figures");
  };
  EXPECT_EQ(failing.clear_memory(), 0u);
}

// The order matters as much as the calls: each handle is closed before the next process is opened,
// so at most one is held during the sweep.
TEST_F(MemoryRunTest, TrimsTheOwnProcessAroundASweepOfEveryProcessItCanOpen) {
  MemoryCleaner m = cleaner({});
  m.list_pids = [] { return std::vector<int>{11, 22, 33}; };
  m.clear_memory();
  std::vector<std::string> names;
  for (const auto& c : backend_.calls()) names.push_back(c.function);
  const std::vector<std::string> want{"SetProcessWorkingSetSize",  // own, before
                                      "OpenProcess",
                                      "SetProcessWorkingSetSize",
                                      "CloseHandle",  // 11
                                      "OpenProcess",
                                      "SetProcessWorkingSetSize",
                                      "CloseHandle",  // 22
                                      "OpenProcess",
                                      "SetProcessWorkingSetSize",
                                      "CloseHandle",  // 33
                                      "GetCurrentProcess",
                                      "SetProcessWorkingSetSize"};  // own, after
  EXPECT_EQ(names, want);
  const auto calls = backend_.calls();
  EXPECT_EQ(calls[0].handle, reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
  // Calls 1 to 9 are three groups of open, trim and close. For i = 1, 4, 7, i / 3 gives 0, 1, 2,
  // the index of the pid, and the trim and close must use the handle that the open returned.
  for (size_t i = 1; i < 10; i += 3) {
    EXPECT_EQ(calls[i].number1, 0x1F0FFFu);
    EXPECT_EQ(calls[i].number2, std::vector<uint64_t>({11, 22, 33})[i / 3]);
    EXPECT_EQ(calls[i + 1].handle, calls[i].handle);
    EXPECT_EQ(calls[i + 2].handle, calls[i].handle);
  }
  for (const auto& c : backend_.calls_of("SetProcessWorkingSetSize")) {
    EXPECT_EQ(c.number1, static_cast<uint64_t>(static_cast<SIZE_T>(-1)));
    EXPECT_EQ(c.number2, static_cast<uint64_t>(static_cast<SIZE_T>(-1)));
  }
  EXPECT_EQ(calls.back().handle, reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
}

// A process that cannot be opened does not stop the sweep or change its result; only a failure to
// get the list returns false.
TEST_F(MemoryRunTest, ProcessesThatCannotBeOpenedAreSkippedAndAMissingListFails) {
  MemoryCleaner m = cleaner({});
  m.list_pids = [] { return std::vector<int>{4, 8}; };
  backend_.open_process_succeeds = false;
  EXPECT_TRUE(m.empty_working_set());
  EXPECT_EQ(backend_.calls_of("OpenProcess").size(), 2u);
  // Without a handle there is nothing to trim and nothing to close.
  EXPECT_TRUE(backend_.calls_of("SetProcessWorkingSetSize").empty());
  EXPECT_TRUE(backend_.calls_of("CloseHandle").empty());

  m.list_pids = []() -> std::vector<int> { throw std::runtime_error("no list"); };
  EXPECT_FALSE(m.empty_working_set());
  EXPECT_TRUE(m.clear_system_cache());
  EXPECT_TRUE(m.clear_standby_list());
}

}  // namespace
}  // namespace qorva::tools
