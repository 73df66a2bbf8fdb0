/*
 * Checks the virus list and the white list against real files: what a list file of a given shape
 * loads, what a look-up answers, when a loaded list appears in the EngineSet, and whether
 * concurrent look-ups agree. A test writes a JSON list of digests made by hex_of, constructs a
 * database from its path and asks check_file about other files. The answer is a pair, listed or
 * not and the digest, so a miss (false with a digest) differs from an unreadable file (false
 * without one). Log lines are checked too: a load writes one, a look-up none, so each LogCapture
 * must start before the load it watches.
 */
#include "engines/hash_database.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "engines/check.h"
#include "engines/list_parser.h"
#include "engines/tests/hash_fixtures.h"

namespace qorva {
namespace {

using namespace hash_testing;

const std::string ONE = "one";  // the content of the file the lists are asked about
// Upper-case hex, the form in which an entry matches. The lower-case row of ShapeTable shows that
// the same digest in small letters is counted but not found.
const std::string D1 = hex_of(ONE);
const std::string D2 = hex_of("two");

std::string lower(std::string s) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text as a JSON string body whose first character is written as a \u escape.
std::string escape_first(const std::string& s) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(s[0]));
  return buf + s.substr(1);
}

struct ShapeCase {
  const char* name;
  std::string bytes;
  // Distinct entries, not written ones: D1, D2, D1 gives 2. A failed load expects 0 even when good
  // elements stand before the bad one.
  size_t count;
  bool loaded;
  bool finds_one;          // the file holding ONE is listed
  // Null in the rows that load; the test reads it only when loaded is false, because
  // std::string::find must not be given a null pointer.
  const char* error_part;  // for a failed load: a piece of the description
};

// Every shape of a list file and what it loads, for both lists.
TEST(HashDatabase, ShapeTable) {
  // Some counts worked out: in the row of other forms, eleven elements give 9, as 1, 1.0 and 1e0
  // are one number while "1" and true stay apart from it. Beyond doubles, seven give 6: 10e399
  // equals 1e400, yet the two 20-digit integers, which round to the same double, count separately.
  // The over-long text starts at byte 69 because the bracket, a quote, 64 digits, a quote and a
  // comma fill the first 68.
  const std::vector<ShapeCase> cases = {
      {"array member with a duplicate",
       R"({"file_hashes":[")" + D1 + R"(",")" + D2 + R"(",")" + D1 + R"("]})", 2, true, true,
       nullptr},
      {"empty array member", R"({"file_hashes":[]})", 0, true, false, nullptr},
      {"object member: its names",
       R"({"file_hashes":{")" + D1 + R"(":"Trojan",")" + D2 + R"(":{"x":[1,2]}}})", 2, true, true,
       nullptr},
      {"text member: its distinct characters", R"({"file_hashes":"ABCA"})", 3, true, false,
       nullptr},
      {"text member: characters, not bytes", "{\"file_hashes\":\"\xC3\xA9\xE4\xB8\xAD\xC3\xA9\"}",
       2, true, false, nullptr},
      {"number member", R"({"file_hashes":5})", 0, false, false, "number"},
      {"true member", R"({"file_hashes":true})", 0, false, false, "boolean"},
      {"null member", R"({"file_hashes":null})", 0, false, false, "null"},
      {"top-level array", "[\"" + D1 + "\",\n \"" + D2 + "\"]\n", 2, true, true, nullptr},
      {"object without the member", R"({"version":1,"hashes":[")" + D1 + R"("]})", 0, true, false,
       nullptr},
      {"top-level text", "\"" + D1 + "\"", 0, true, false, nullptr},
      {"top-level number", "42", 0, true, false, nullptr},
      {"top-level true", "true", 0, true, false, nullptr},
      {"top-level null", "null", 0, true, false, nullptr},
      {"array element", R"({"file_hashes":[")" + D1 + R"(",[")" + D2 + R"("]]})", 0, false, false,
       "array"},
      {"object element in a top-level array", "[\"" + D1 + "\",{}]", 0, false, false, "object"},
      {"lower-case digest loads, never matches", R"({"file_hashes":[")" + lower(D1) + R"("]})", 1,
       true, false, nullptr},
      {"other forms are distinct entries",
       "[\"" + D1 + "\",\" " + D1 + "\",\"" + D1 + " \",1,1.0,1e0,\"1\",true,false,null,\"ABC\"]",
       9, true, true, nullptr},
      {"escaped digest", "[\"" + escape_first(D1) + "\"]", 1, true, true, nullptr},
      {"a later member replaces an earlier one",
       R"({"file_hashes":5,"file_hashes":[")" + D1 + R"("]})", 1, true, true, nullptr},
      {"a later failing member fails", R"({"file_hashes":[")" + D1 + R"("],"file_hashes":5})", 0,
       false, false, "number"},
      {"numbers beyond doubles load, each value its own entry",
       "[\"" + D1 + "\",1e400,2e400,10e399,-1e400,18446744073709551616,18446744073709551617]", 6,
       true, true, nullptr},
      {"a text longer than the limit",
       "[\"" + D1 + "\",\"" + std::string(LIST_MAX_TOKEN_BYTES + 1, 'x') + "\"]", 0, false, false,
       "列表中的文本过长 (第 69 字节起, 上限 1048576 字节)"},
      {"other members ignored",
       R"({"meta":{"a":[1,2,{"b":null}]},"file_hashes":[")" + D1 + R"("],"n":-1.5e3})", 1, true,
       true, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF[\"" + D1 + "\"]", 0, false, false, "byte-order mark"},
      {"invalid JSON", R"({"file_hashes":[")" + D1 + R"(",]})", 0, false, false, "parse_error"},
      {"empty file", "", 0, false, false, "parse_error"},
      {"a shape failure still reports a later syntax error", R"({"file_hashes":5,})", 0, false,
       false, "parse_error"},
  };

  TempFolder dir;
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same list.json, so both databases must be constructed before the
    // next row begins.
    const std::string path = write_file(dir.file("list.json"), c.bytes);
    const std::string one = write_file(dir.file("one.bin"), ONE);
    for (const std::string tag : {"病毒库", "白名单"}) {
      // Declared inside the loop so that each load starts with an empty capture; the check for
      // exactly one line below depends on it.
      LogCapture log;
      std::unique_ptr<HashDatabase> db;
      if (tag == "病毒库") {
        db = std::make_unique<VirusDatabase>(path);
      } else {
        db = std::make_unique<WhiteDatabase>(path);
      }
      EXPECT_EQ(db->is_loaded, c.loaded);
      EXPECT_EQ(db->count(), c.count);
      // Asked after failed loads as well: the digest comes from reading the file, not from the
      // list, so D1 is expected in every row.
      const auto [found, digest] = db->check_file(one);
      EXPECT_EQ(found, c.finds_one);
      EXPECT_EQ(digest, D1);
      // Fatal on purpose: the next line indexes the first entry, which would be out of bounds if
      // nothing had been logged.
      ASSERT_EQ(log.lines().size(), 1u);
      const std::string line = log.lines()[0];
      if (c.loaded) {
        const char* word = tag == "病毒库" ? "病毒特征" : "白名单特征";
        EXPECT_EQ(line, "[" + tag + "] 已加载 " + std::to_string(c.count) + " 个" + word);
      } else {
        const std::string prefix = "[" + tag + "] 加载失败: ";
        // rfind with position 0 can match only at the start, so it is a prefix test. The rest of
        // the message is searched for error_part alone, which leaves its full wording free.
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_NE(line.find(c.error_part), std::string::npos) << line;
      }
    }
  }
}

// A path with nothing there and a path that is no regular file give different messages, 文件不存在 and
// 加载失败. Both leave is_loaded false, and no constructor may throw.
TEST(HashDatabase, MissingAndUnreadableListFiles) {
  TempFolder dir;
  {
    LogCapture log;
    VirusDatabase virus(dir.file("absent/virus.json"));
    WhiteDatabase white(dir.file("absent/white.json"));
    EXPECT_FALSE(virus.is_loaded);
    EXPECT_FALSE(white.is_loaded);
    EXPECT_EQ(virus.count() + white.count(), 0u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[病毒库] 文件不存在: " + dir.file("absent/virus.json"),
                                        "[白名单] 文件不存在: " + dir.file("absent/white.json")}));
  }
  {
    // A folder where the file should be: it exists but cannot be read as a list.
    fs::create_directories(dir.file("folder.json"));
    LogCapture log;
    VirusDatabase virus(dir.file("folder.json"));
    EXPECT_FALSE(virus.is_loaded);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[病毒库] 加载失败: ", 0), 0u) << log.lines()[0];
  }
  // A FIFO or a device in the list's place fails the load at once instead of hanging it.
#ifdef _WIN32
  // Windows has no FIFO in a folder; a device answers to its name anywhere.
  const std::vector<std::string> not_files{"NUL"};
#else
  const std::string fifo = dir.file("fifo.json");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; /dev/zero
  // opens at once but never ends. A load that simply opened and read to the end would hang on
  // either.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> not_files{fifo, "/dev/zero"};
#endif
  for (const std::string& path : not_files) {
    LogCapture log;
    // The load runs on its own thread so that this one can wait with a limit. The log line is read
    // only after the future is ready, when the constructor has finished.
    auto loaded = std::async(std::launch::async, [&] { return WhiteDatabase(path).is_loaded; });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
    EXPECT_FALSE(loaded.get());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[白名单] 加载失败: ", 0), 0u) << log.lines()[0];
  }
}

TEST(HashDatabase, CheckFileDigestsAndFailures) {
  TempFolder dir;
  // The SHA-256 of zero bytes. An empty file is a normal, listable file, not a failed read.
  const std::string empty_digest =
      "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  // Bigger than one 8192-byte read and not a multiple of it.
  std::string big(3 * 8192 + 17, '\0');
  // 131 is odd, so the pattern takes on all 256 byte values, zero included, before it repeats.
  // With 24593 bytes the content fills three 8192-byte blocks and leaves 17 bytes for a last short
  // read.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  const std::string list =
      write_file(dir.file("list.json"), "[\"" + empty_digest + "\",\"" + hex_of(big) + "\"]");
  LogCapture log;
  VirusDatabase db(list);
  ASSERT_TRUE(db.is_loaded);

  EXPECT_EQ(db.check_file(write_file(dir.file("empty"), "")),
            std::make_pair(true, std::optional<std::string>(empty_digest)));
  EXPECT_EQ(db.check_file(write_file(dir.file("big"), big)),
            std::make_pair(true, std::optional<std::string>(hex_of(big))));
  EXPECT_EQ(db.check_file(write_file(dir.file("other"), "other")),
            std::make_pair(false, std::optional<std::string>(hex_of("other"))));
  // A missing file and a folder have no content to hash, so the digest is absent rather than empty
  // or that of zero bytes.
  for (const std::string& bad : {dir.file("missing"), dir.path().string()}) {
    EXPECT_EQ(db.check_file(bad), std::make_pair(false, std::optional<std::string>()));
  }
  EXPECT_EQ(log.lines().size(), 1u);  // the look-ups log nothing

  // A list that never loaded finds nothing, but still gives the digest.
  VirusDatabase unloaded(dir.file("nothing.json"));
  // Uses the file named "empty" written above. Its digest is in the first list, so false here
  // comes from the list that did not load.
  EXPECT_EQ(unloaded.check_file(dir.file("empty")),
            std::make_pair(false, std::optional<std::string>(empty_digest)));
}

TEST(HashDatabase, InitDatabasesPutsEachListInTheSetAfterItsLoad) {
  TempFolder dir;
  const std::string virus = write_file(dir.file("v.json"), "[\"" + D1 + "\"]");
  const std::string white = write_file(dir.file("w.json"), "[\"" + D2 + "\"]");
  EngineSet engines;
  // Seen from the log sink, which runs inside each constructor: what was in the set by then.
  std::vector<std::pair<bool, bool>> published_at_line;
  // The sink refers to locals of this test, so the old one has to be put back before they go out
  // of scope.
  LogSink old = set_log_sink([&](std::string_view) {
    published_at_line.emplace_back(static_cast<bool>(engines.virus_db),
                                   static_cast<bool>(engines.white_db));
  });
  init_databases(engines, virus, white);
  set_log_sink(std::move(old));
  // The virus list's line is written while both slots are empty, the white list's when the virus
  // list is already in place. A list is thus published only after its load, and the first does not
  // wait for the second.
  EXPECT_EQ(published_at_line, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}));
  ASSERT_TRUE(engines.virus_db && engines.white_db);
  EXPECT_TRUE(engines.virus_db->is_loaded && engines.white_db->is_loaded);
  EXPECT_TRUE(engines.virus_db->hashes.contains_hex(D1));
  EXPECT_TRUE(engines.white_db->hashes.contains_hex(D2));
}

TEST(HashDatabase, CheckFileFromEightThreadsAgreesWithOneThread) {
  TempFolder dir;
  std::vector<std::string> files;
  std::string list = "[";
  for (int i = 0; i < 64; ++i) {
    // Lengths run from 0 to 63 * 997, so no two files share a content or a digest, and file 0 is
    // empty.
    std::string content(static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26));
    files.push_back(write_file(dir.file("f" + std::to_string(i)), content));
    // Lists the even files only. The comma is left out for i = 0, the first entry.
    if (i % 2 == 0) list += std::string(i ? "," : "") + "\"" + hex_of(content) + "\"";
  }
  list += "]";
  LogCapture log;
  VirusDatabase db(write_file(dir.file("list.json"), list));
  std::map<std::string, std::pair<bool, std::optional<std::string>>> expected;
  // Fills in every key before the threads start, so that expected[f] inside them finds an entry
  // and never inserts one.
  for (const auto& f : files) expected[f] = db.check_file(f);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < files.size(); ++i) {
          // Each thread starts seven files further on, thread 3 at file 21, so that different
          // files are hashed at the same moment while a round still covers all 64.
          const auto& f = files[(i + static_cast<size_t>(t) * 7) % files.size()];
          if (db.check_file(f) != expected[f]) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  size_t found = 0;
  for (const auto& [f, r] : expected) found += r.first;
  // Half of the 64 files are listed. This guards against a database that agrees with itself by
  // finding nothing.
  EXPECT_EQ(found, 32u);
}

}  // namespace
}  // namespace qorva
