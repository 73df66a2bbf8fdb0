// The store on a small file system that fills up: a file never leaves its place unless its
// record is in the list file, and a list that cannot be saved leaves the list and the folder
// telling the same story. The file system is a tmpfs mounted in a mount namespace of this test
// process's own, under its own temporary folder; where that is not permitted the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_ops.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using nlohmann::ordered_json;
using testing::exists;
using testing::expect_nothing_lost;
using testing::list_folder;
using testing::LogCapture;
using testing::make_folders;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

const std::string INFO = QUARANTINE_INFO_NAME;

// A tmpfs of `bytes` of the test's own (see testing::PrivateMount).
class SmallVolume {
 public:
  explicit SmallVolume(size_t bytes) : mount_(bytes, "qorva-small-fs") {}

  bool ok() const { return mount_.ok(); }
  // The same mount, read-only from now on.
  bool make_read_only() const {
    return ::mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }
  const std::string& why_not() const { return mount_.why_not(); }
  std::string path() const { return mount_.path(); }
  std::string operator/(const std::string& name) const { return path() + "/" + name; }

  // Writes a filler file until the volume is full; returns its path.
  std::string fill(const std::string& name = "filler") const {
    const std::string filler = *this / name;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial page too.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    return filler;
  }

 private:
  testing::PrivateMount mount_;
};

#define REQUIRE_SMALL_VOLUME(volume)                                                     \
  if (!(volume).ok()) {                                                                  \
    GTEST_SKIP() << "no tmpfs in a private mount namespace here (" << (volume).why_not() \
                 << "); needs CAP_SYS_ADMIN";                                            \
  }

std::string text(const ordered_json& item, const char* key) {
  return item[key].get<std::string>();
}

// Sixty threat responses at once on a profile of 2 MB: the list outgrows the free space, and
// every quarantine whose record cannot be saved leaves its file where it was.
TEST(QuarantineFullDisk, ManyAtOnceNeverLoseAFile) {
  SmallVolume volume(2 << 20);
  REQUIRE_SMALL_VOLUME(volume);
  const std::string q = volume / "QORVA_Quarantine";
  constexpr int FILES = 60;
  std::map<std::string, std::string> files;
  for (int i = 0; i < FILES; ++i) {
    // Long names make long records: the list grows by ~1 KB an item.
    const std::string path =
        volume / ("src/" + std::to_string(i % 7) + "/" +
                  std::string(180, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".exe");
    files[path] = std::string(8000, static_cast<char>('A' + i % 26)) + std::to_string(i);
    write_file(path, files[path]);
  }
  testing::RecordingPage page;
  LogCapture log;
  QuarantineManager store(q, &page);
  // What is left: room for a list of a few dozen items, not for sixty.
  const std::string filler = volume.fill();
  ASSERT_EQ(
      ::truncate(filler.c_str(), static_cast<off_t>(testing::must(file_size(filler)) - (40 << 10))),
      0);

  std::vector<int> results(FILES, -1);
  {
    std::vector<std::jthread> threads;
    int i = 0;
    for (const auto& entry : files) {
      threads.emplace_back(
          [&, i, path = entry.first] { results[i] = store.add_file_copy(path).ok; });
      ++i;
    }
  }
  expect_nothing_lost(q, files);
  const int done = static_cast<int>(std::count(results.begin(), results.end(), 1));
  const auto failed = log.starting_with("[隔离区] 隔离失败: ");
  EXPECT_GT(done, 0);
  ASSERT_LT(done, FILES) << "the volume never filled up";
  EXPECT_EQ(failed.size(), static_cast<size_t>(FILES - done));
  for (const std::string& line : failed) {
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
  }
  EXPECT_EQ(log.starting_with("[隔离区] 已隔离: ").size(), static_cast<size_t>(done));
  EXPECT_EQ(store.get_items().size(), static_cast<size_t>(done));
  EXPECT_EQ(page.calls().size(), static_cast<size_t>(done));

  // With room again the ones left behind go in too, and all of them come back.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  for (const auto& [path, content] : files) {
    if (exists(path)) {
      ASSERT_TRUE(store.add_file_copy(path)) << path;
    }
  }
  EXPECT_EQ(store.get_items().size(), static_cast<size_t>(FILES));
  expect_nothing_lost(q, files);
  store.restore_all();
  EXPECT_TRUE(store.get_items().empty());
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(path), content) << path;
}

// On a full volume the list cannot be saved: restore, delete and clear then change nothing,
// each with its failure line, and work again once there is room.
TEST(QuarantineFullDisk, RestoreDeleteAndClearKeepListAndFolderTogether) {
  SmallVolume volume(1 << 20);
  REQUIRE_SMALL_VOLUME(volume);
  const std::string q = volume / "QORVA_Quarantine";
  std::map<std::string, std::string> files;
  for (const char* name : {"a.exe", "b.exe", "c.exe"}) {
    files[volume / ("src/" + std::string(name))] = std::string("content of ") + name;
    write_file(volume / ("src/" + std::string(name)), files[volume / ("src/" + std::string(name))]);
  }
  testing::RecordingPage page;
  LogCapture quiet;
  QuarantineManager store(q, &page);
  for (const auto& [path, content] : files) ASSERT_TRUE(store.add_file_copy(path));
  const auto items = store.get_items();
  const std::string list_before = read_file(q + "/" + INFO);
  const size_t calls_before = page.calls().size();
  const std::string filler = volume.fill();

  LogCapture log;
  EXPECT_FALSE(store.restore_file(text(items[0], "id")));
  EXPECT_FALSE(store.delete_file(text(items[1], "id")));
  store.clear_all();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[隔离区] 恢复失败: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[隔离区] 删除失败: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[隔离区] 保存信息失败: ", 0), 0u) << lines[2];
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
  }
  EXPECT_EQ(store.get_items(), items);
  EXPECT_EQ(read_file(q + "/" + INFO), list_before);
  for (const auto& item : items) {
    EXPECT_TRUE(exists(text(item, "quarantined_path")));
    EXPECT_FALSE(exists(text(item, "path")));
  }
  EXPECT_EQ(page.calls().size(), calls_before);
  expect_nothing_lost(q, files);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(store.restore_file(text(items[0], "id")));
  EXPECT_EQ(read_file(text(items[0], "path")), files[text(items[0], "path")]);
  EXPECT_TRUE(store.delete_file(text(items[1], "id")));
  EXPECT_FALSE(exists(text(items[1], "quarantined_path")));
  store.clear_all();
  EXPECT_EQ(read_file(q + "/" + INFO), "[]");
  EXPECT_EQ(testing::quarantine_names(q), std::vector<std::string>{INFO});
}

// A threat on a read-only mount cannot leave its place: it is not quarantined, its copy and
// its record go again, and the line says why.
TEST(QuarantineFullDisk, AFileOnAReadOnlyMountIsNotQuarantined) {
  SmallVolume volume(1 << 20);
  REQUIRE_SMALL_VOLUME(volume);
  const std::string path = volume / "a.exe";
  write_file(path, "MZ stays");
  ASSERT_TRUE(volume.make_read_only()) << std::strerror(errno);
  TempFolder tmp;
  testing::RecordingPage page;
  LogCapture log;
  QuarantineManager store(tmp / "q", &page);
  EXPECT_FALSE(store.add_file_copy(path, "t"));
  EXPECT_EQ(read_file(path), "MZ stays");
  EXPECT_TRUE(store.get_items().empty());
  EXPECT_EQ(read_file(tmp / ("q/" + INFO)), "[]");
  EXPECT_EQ(testing::quarantine_names(tmp / "q"), std::vector<std::string>{INFO});
  const auto failed = log.starting_with("[隔离区] 隔离失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Read-only file system"), std::string::npos) << failed[0];
  EXPECT_TRUE(page.calls().empty());
}

}  // namespace
}  // namespace qorva
