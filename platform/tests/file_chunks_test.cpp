#include "platform/file_chunks.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs_path.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

using testing::TempFolder;
using testing::write_file;

// Every piece of the file, in order, and the largest piece handed over.
struct Pieces {
  // What read_file_chunks returned, which tells an empty file from a failed read when no bytes
  // came.
  bool read = false;
  std::string bytes;
  size_t calls = 0, largest = 0;
};

Pieces read_pieces(const std::string& path, size_t chunk) {
  Pieces p;
  p.read = read_file_chunks(path, chunk, [&](const uint8_t* data, size_t size) {
    p.bytes.append(reinterpret_cast<const char*>(data), size);
    ++p.calls;
    p.largest = std::max(p.largest, size);
  });
  return p;
}

std::string pattern_bytes(size_t size) {
  std::string s(size, '\0');
  // The i / 251 term shifts the pattern as it goes on, so blocks of 256 or 4096 bytes differ: byte
  // 0 is 0, byte 256 is 1 and byte 4096 is 16. Plain i * 131 would repeat after 256 bytes and hide
  // a swapped block.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(FileChunks, ReadsEveryByteInPiecesOfAtMostTheSize) {
  TempFolder dir("qorva-chunks");
  const std::string content = pattern_bytes(3 * 4096 + 5);
  const std::string path = write_file(dir / "f.bin", content);
  // The file has 12293 bytes: sizes 7 and 4096 leave a short last piece, the file's own size fits
  // exactly, and the last is larger than the file.
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, content.size(), size_t{1} << 20}) {
    const Pieces p = read_pieces(path, chunk);
    EXPECT_TRUE(p.read) << chunk;
    EXPECT_EQ(p.bytes, content) << chunk;
    EXPECT_LE(p.largest, chunk);
    if (chunk == 1) {
      // Only for size 1 is the number of calls certain; larger pieces may arrive shorter than
      // asked, so there just the upper limit is checked.
      EXPECT_EQ(p.calls, content.size());
    }
  }
  const Pieces empty = read_pieces(write_file(dir / "empty", ""), 64);
  EXPECT_TRUE(empty.read);
  // An empty file is read successfully without a call, so a consumer never gets a piece of no
  // bytes here.
  EXPECT_EQ(empty.calls, 0u);
}

// A file named in Chinese opens by its UTF-8 path; its size and content are the file's, and a
// rewind reads it again from the start.
TEST(FileChunks, OpensAChineseNameAndRewinds) {
  TempFolder dir("qorva-chunks");
  const std::string content = pattern_bytes(10000);
  const std::string path = write_file(dir / "样本-病毒库.bin", content);
  RegularFile file = testing::must(RegularFile::open(path));
  EXPECT_EQ(file.size(), content.size());
  std::string first(6000, '\0');
  size_t got = 0;
  while (got < first.size()) {
    const size_t n = testing::must(file.read(first.data() + got, first.size() - got));
    ASSERT_GT(n, 0u);
    got += n;
  }
  EXPECT_EQ(first, content.substr(0, first.size()));
  ASSERT_TRUE(file.rewind().ok());
  std::string again(content.size() + 10, '\0');
  got = 0;
  while (const size_t n = testing::must(file.read(again.data() + got, again.size() - got))) {
    got += n;
  }
  EXPECT_EQ(again.substr(0, got), content);
  EXPECT_EQ(read_pieces(path, 4096).bytes, content);
}

TEST(FileChunks, RefusesAnythingButARegularFile) {
  TempFolder dir("qorva-chunks");
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
  // A FIFO without a writer would block a plain open for ever.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  struct Case {
    std::string what, path;
    std::errc code;
  };
  std::vector<Case> cases{{"folder", dir.path().string(), std::errc::is_a_directory},
                          {"device", device, std::errc::invalid_argument}};
#ifndef _WIN32
  cases.push_back({"fifo", fifo, std::errc::invalid_argument});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<RegularFile> file = RegularFile::open(c.path);
    EXPECT_FALSE(file.ok()) << "opened";
    if (!file.ok()) {
      const Error& e = file.error();
      EXPECT_TRUE(is_not_regular(e));
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message().rfind("cannot read " + c.path + ": ", 0), 0u) << e.message();
    }
    const Pieces p = read_pieces(c.path, 16);
    EXPECT_FALSE(p.read) << c.what;
    EXPECT_EQ(p.calls, 0u) << c.what;
  }
}

TEST(FileChunks, MissingFileIsAnOpenFailure) {
  TempFolder dir("qorva-chunks");
  const std::string missing = dir / "missing";
  const Result<RegularFile> file = RegularFile::open(missing);
  ASSERT_FALSE(file.ok()) << "opened";
  EXPECT_FALSE(is_not_regular(file.error())) << file.error().message();
  EXPECT_TRUE(file.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(file.error().message().rfind("cannot open " + missing + ": ", 0), 0u)
      << file.error().message();
  EXPECT_FALSE(read_pieces(missing, 16).read);
}

// The reader never stands in the way of the file's owner: while it reads, the file can be
// written to and deleted (on Windows only because the handle shares write and delete).
TEST(FileChunks, OwnerMayWriteAndDeleteWhileItIsRead) {
  TempFolder dir("qorva-chunks");
  const std::string path = write_file(dir / "busy.log", "first line\n");
  RegularFile file = testing::must(RegularFile::open(path));
  {
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer);
    writer << "second line\n";
  }
  char buffer[64];
  size_t got = 0;
  while (const size_t n = testing::must(file.read(buffer + got, sizeof buffer - got))) got += n;
  // The write went in; the read ends where the file ended when it was opened.
  EXPECT_EQ(testing::read_file(path), "first line\nsecond line\n");
  EXPECT_EQ(std::string(buffer, got), "first line\n");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(path, ec)) << ec.message();
}

TEST(FileChunks, ExceptionsOfTheConsumerPassOn) {
  TempFolder dir("qorva-chunks");
  const std::string path = write_file(dir / "f", "abc");
  // A system_error too: the reader's own failures become false, the consumer's do not.
  EXPECT_THROW(read_file_chunks(path, 1,
                                [](const uint8_t*, size_t) {
                                  // Thrown from inside the callback, so it passes through the same
                                  // code that turns a failed read into false.
                                  throw std::system_error(std::make_error_code(std::errc::io_error),
                                                          "consumer");
                                }),
               std::system_error);
  EXPECT_THROW(
      read_file_chunks(path, 1, [](const uint8_t*, size_t) { throw std::logic_error("stop"); }),
      std::logic_error);
}

// A check reads no further than the size it judged: a file grown to 1 GiB the moment it was
// opened is read as long as it was; and a cancel ends a read between two pieces.
TEST(FileChunks, AReadEndsAtTheSizeAtOpenOrAtACancel) {
  TempFolder dir("qorva-chunks");
  const std::string content = pattern_bytes(64 * 1024);
  const std::string path = write_file(dir / "grows.exe", content);
  RegularFile file = testing::must(RegularFile::open(path));
  std::filesystem::resize_file(path, uint64_t{1} << 30);  // sparse: costs nothing
  std::string bytes;
  EXPECT_TRUE(read_file_chunks(file, 4096, [&](const uint8_t* data, size_t size) {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }));
  EXPECT_EQ(bytes, content);
  EXPECT_EQ(file.identity().size, content.size());

  size_t pieces = 0;
  EXPECT_FALSE(read_file_chunks(
      path, 4096, [&](const uint8_t*, size_t) { ++pieces; }, nullptr, {},
      [&] { return pieces == 3; }));
  EXPECT_EQ(pieces, 3u);
}

// Below a trusted root every name is opened relative to the one before, never through a link;
// the last may be followed when asked. What could not be opened is still told apart.
TEST(FileChunks, BelowARootNoLinkIsFollowedUnlessTheLastWhenAsked) {
  TempFolder dir("qorva-chunks");
  const std::string root = dir.file("root");
  const std::string plain = write_file(fs_path(root) / "sub" / "plain.exe", "plain");
  const std::string secret = write_file(dir / "secret.txt", "secret");
  const std::string sep(1, fs_path(root).preferred_separator == L'\\' ? '\\' : '/');
  const bool links = testing::make_link(secret, root + sep + "link.exe") &&
                     testing::make_link(root + sep + "sub", root + sep + "via", true);
  using Kind = EntryFacts::Kind;
  struct Case {
    std::string what, relative;
    bool follow_last;
    std::optional<std::string> content;  // absent: not opened
    Kind kind;
  };
  std::vector<Case> cases = {
      {"a file below the root", "sub" + sep + "plain.exe", false, "plain", Kind::regular},
      {"a missing file", "sub" + sep + "gone.exe", false, std::nullopt, Kind::missing},
      {"a folder", "sub", false, std::nullopt, Kind::folder},
      {"a way back up", "sub" + sep + ".." + sep + "sub" + sep + "plain.exe", false, std::nullopt,
       Kind::missing},
  };
  if (links) {
    cases.push_back({"a link last", "link.exe", false, std::nullopt, Kind::link});
    cases.push_back({"a link last, followed", "link.exe", true, "secret", Kind::regular});
    cases.push_back(
        {"a link on the way", "via" + sep + "plain.exe", true, std::nullopt, Kind::missing});
  }
  for (const Case& c : cases) {
    const std::string path = root + sep + c.relative;
    OpenOptions how;
    how.beneath = root.size();
    how.follow_last = c.follow_last;
    std::optional<std::string> read;
    Result<RegularFile> file = RegularFile::open(path, how);
    if (file.ok()) {
      std::string bytes(64, '\0');
      bytes.resize(testing::must(file->read(bytes.data(), bytes.size())));
      read = bytes;
    } else {
      EXPECT_EQ(file.error().code() == FileFault::link, c.kind == Kind::link) << c.what;
    }
    EXPECT_EQ(read, c.content) << c.what;
    EXPECT_EQ(entry_facts(path, how).kind, c.kind) << c.what;
  }
  // Named whole, a path is reached as the system reaches any (its links followed).
  if (links) {
    EXPECT_EQ(testing::must(RegularFile::open(root + sep + "link.exe")).identity(),
              testing::must(RegularFile::open(secret)).identity());
    EXPECT_EQ(entry_facts(root + sep + "via" + sep + "plain.exe").kind, Kind::regular);
  } else {
    std::cout << "no symbolic links can be made here: their cases were left out\n";
  }
}

// A path far longer than the system takes at once opens, named whole or below a root.
TEST(FileChunks, APathFarPastTheSystemsLimitOpens) {
  TempFolder dir("qorva-chunks");
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(dir.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::string path = deep.write(depth, "deep.exe", "deep bytes");
  ASSERT_FALSE(path.empty());
  OpenOptions below;
  below.beneath = dir.path().string().size();
  for (const OpenOptions& how : {OpenOptions{}, below}) {
    const RegularFile file = testing::must(RegularFile::open(path, how));
    EXPECT_EQ(file.size(), 10u);
    const EntryFacts facts = entry_facts(path, how);
    EXPECT_EQ(facts.kind, EntryFacts::Kind::regular);
    EXPECT_EQ(facts.size, 10u);
    EXPECT_EQ(entry_facts(path + "x", how).kind, EntryFacts::Kind::missing);
  }
  std::string bytes;
  EXPECT_TRUE(read_file_chunks(path, 4, [&](const uint8_t* data, size_t size) {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }));
  EXPECT_EQ(bytes, "deep bytes");
}

TEST(FileChunks, MovedFileKeepsReading) {
  TempFolder dir("qorva-chunks");
  const std::string path = write_file(dir / "f", "hello");
  RegularFile first = testing::must(RegularFile::open(path));
  RegularFile second = std::move(first);
  char buffer[8];
  EXPECT_EQ(testing::must(second.read(buffer, sizeof buffer)), 5u);
  EXPECT_EQ(second.size(), 5u);
}

}  // namespace
}  // namespace qorva
