/*
 * Drives a quarantine store against real folders and compares four views of each change: the files
 * on disk, the list file, the captured log lines and the calls a page receives. Most behaviour
 * sits in a table of cases; each gets a new context, an optional setup that runs with the test's
 * full rights, and a body that may run in a child without them. Separate tests cover names without
 * faithful text, permission bits and DACLs, size limits, member order and page traffic. A case has
 * to seed the quarantine folder before it opens the store, because the list is loaded during
 * construction.
 */
#include "quarantine/quarantine_manager.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/digest.h"
#include "platform/file_ops.h"
#include "support/fixtures.h"
#include "testing/case_table.h"

namespace qorva {
namespace {

using nlohmann::ordered_json;
using testing::exists;
using testing::LogCapture;
using testing::make_folders;
using testing::read_file;
using testing::RecordingPage;
using testing::TempFolder;
using testing::write_file;

// Held as a std::string so that it can start a + with a literal and fill the string vectors that
// folder listings are compared with.
const std::string INFO = QUARANTINE_INFO_NAME;

// One quarantine folder, its source tree, captured log lines and a recording page.
struct Ctx {
  // Member order matters. q is built from tmp, so tmp comes first; destruction runs in reverse, so
  // store goes before the page whose address it was given, and before the log and the folder it
  // works in.
  TempFolder tmp;
  std::string q = tmp / "q";
  LogCapture log;
  RecordingPage page;
  std::unique_ptr<QuarantineManager> store;

  // Gives the path only and creates nothing, which the case about a missing file relies on.
  std::string src(const std::string& rel) const { return tmp / ("src/" + rel); }
  // Creates the parent folders too: "d0/a.exe" makes src/d0 and then the file. The returned path
  // is the one to hand to add_file_copy, and its content is later compared byte for byte.
  std::string make(const std::string& rel, const std::string& content) const {
    std::string path = src(rel);
    make_folders(path.substr(0, path.rfind('/')));
    write_file(path, content);
    return path;
  }
  // Construction is put off until this call so that a case can first plant a list file, stray
  // copies or other owners in q. The helpers that use store need it to have run.
  QuarantineManager& open() {
    store = std::make_unique<QuarantineManager>(q, &page);
    return *store;
  }
  // Reads the file again on each call instead of asking the store, so comparing the result with
  // get_items() shows that disk and memory agree.
  std::vector<ordered_json> list_file() const {
    return testing::must(parse_quarantine_list(read_file(join_path(q, INFO))));
  }
  // Positions follow the current list, so they shift after a removal: with items a and b, deleting
  // index 0 makes b the new index 0. Needs open() first; an index past the end throws out of at().
  std::string id_of(size_t i) const { return store->get_items().at(i)["id"].get<std::string>(); }
};

// The key must be present, because operator[] on a const item adds nothing. A member of another
// type makes get throw, which fails the test.
std::string text(const ordered_json& item, const char* key) {
  return item[key].get<std::string>();
}

// The n of "q_{stamp}_{n}"; -1 when the id is not of that form.
int id_number(const std::string& id) {
  // The whole id has to match, so "q_20240101_000000_12" gives 12, while "q_1" or an id with
  // anything after the number gives -1.
  static const std::regex FORM(R"(q_\d{8}_\d{6}_(\d+))");
  std::smatch m;
  return std::regex_match(id, m, FORM) ? std::stoi(m[1]) : -1;
}

struct EdgeCase {
  const char* name;
  bool unprivileged;  // the body runs in a child dropped to nobody
  // Runs before any drop of rights, so it can create files and folders that the body is then
  // refused. Null when the case needs no preparation.
  std::function<void(Ctx&)> setup;
  // Holds the assertions. In an unprivileged case it also has to open the store itself, so that
  // the store works under the reduced rights from its first step.
  std::function<void(Ctx&)> body;
};

// Built on the first call and kept for the whole run. The lambdas capture nothing; what they need
// comes through the Ctx they are given, so one case cannot leak state into the next.
const std::vector<EdgeCase>& edge_cases() {
  static const std::vector<EdgeCase> cases = {
      {"same-name files get .vir, .vir_1, .vir_2 and ids ending _1, _2, _3", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         std::vector<std::string> paths;
         for (int i = 0; i < 3; ++i) {
           // Different folders but one base name, so the three copies compete for "a.exe.vir" in
           // the flat quarantine folder. The differing bodies reveal a mix-up between them.
           paths.push_back(c.make("d" + std::to_string(i) + "/a.exe", "body " + std::to_string(i)));
           ASSERT_TRUE(store.add_file_copy(paths.back(), "Trojan.Generic"));
         }
         const auto items = store.get_items();
         ASSERT_EQ(items.size(), 3u);
         // The copy suffix counts from nothing, the id from 1: index 0 is ".vir" with id number 1,
         // index 1 is ".vir_1" with 2, index 2 is ".vir_2" with 3.
         const char* copies[] = {"a.exe.vir", "a.exe.vir_1", "a.exe.vir_2"};
         std::regex time_form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
         for (int i = 0; i < 3; ++i) {
           const auto& item = items[i];
           // An ordered_json object iterates in insertion order, so this vector checks the order
           // of the members as well as their presence.
           std::vector<std::string> keys;
           for (auto& [key, value] : item.items()) keys.push_back(key);
           EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "quarantined_path",
                                                     "time", "size", "reason"}));
           EXPECT_EQ(id_number(text(item, "id")), i + 1) << text(item, "id");
           EXPECT_EQ(text(item, "name"), "a.exe");
           EXPECT_EQ(text(item, "path"), paths[i]);
           EXPECT_EQ(text(item, "quarantined_path"), join_path(c.q, copies[i]));
           EXPECT_TRUE(std::regex_match(text(item, "time"), time_form));
           // "body 0", "body 1" and "body 2" are six bytes each.
           EXPECT_EQ(item["size"].get<uint64_t>(), 6u);
           EXPECT_EQ(text(item, "reason"), "Trojan.Generic");
           EXPECT_EQ(read_file(join_path(c.q, copies[i])), "body " + std::to_string(i));
           // Despite the method's name the file is moved: once the add succeeds, the source is
           // gone.
           EXPECT_FALSE(exists(paths[i]));
         }
         EXPECT_EQ(c.list_file(), items);
         EXPECT_EQ(c.log.starting_with("[隔离区] 已隔离: a.exe").size(), 3u);
       }},

      {"anything in the way of a copy name is passed over", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         // The first candidate is taken by a folder and the second by a dangling link (a plain
         // empty file on Windows). An existence check that follows links would call the second one
         // free, so the store has to look at the entry itself.
         make_folders(join_path(c.q, "a.exe.vir"));
#ifdef _WIN32
         write_file(join_path(c.q, "a.exe.vir_1"), "");  // Wine makes no links
#else
         ::symlink("/nonexistent", (join_path(c.q, "a.exe.vir_1")).c_str());
#endif
         ASSERT_TRUE(store.add_file_copy(c.make("a.exe", "x")));
         EXPECT_EQ(text(store.get_items()[0], "quarantined_path"), join_path(c.q, "a.exe.vir_2"));
         // Two names were passed over, so the third candidate gives 3 although this is the first
         // item. The number follows the copy name, not the length of the list.
         EXPECT_EQ(id_number(c.id_of(0)), 3);
       }},

      {"a freed copy name is used again with n = 1", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         const std::string first = c.make("d0/a.exe", "zero");
         ASSERT_TRUE(store.add_file_copy(first));
         // The restore moves the copy out and drops the record, so "a.exe.vir" is free both on
         // disk and in the list. Both are needed before the name can be used again.
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_EQ(read_file(first), "zero");

         ASSERT_TRUE(store.add_file_copy(c.make("d1/a.exe", "one")));
         ASSERT_TRUE(store.add_file_copy(c.make("d2/a.exe", "two")));
         EXPECT_EQ(id_number(c.id_of(0)), 1);
         EXPECT_EQ(id_number(c.id_of(1)), 2);
         // Removes "one" and with it "a.exe.vir". "two" keeps ".vir_1" and moves up to index 0.
         ASSERT_TRUE(store.delete_file(c.id_of(0)));
         EXPECT_FALSE(exists(join_path(c.q, "a.exe.vir")));

         ASSERT_TRUE(store.add_file_copy(c.make("d3/a.exe", "three")));
         const auto items = store.get_items();
         // New items go to the end: index 0 is still "two" and index 1 is "three", which took the
         // freed first name and so has number 1 again. A lower number therefore doesn't mean an
         // older item.
         ASSERT_EQ(items.size(), 2u);
         EXPECT_EQ(text(items[1], "quarantined_path"), join_path(c.q, "a.exe.vir"));
         EXPECT_EQ(id_number(text(items[1], "id")), 1);
         EXPECT_EQ(read_file(join_path(c.q, "a.exe.vir")), "three");
       }},

      {"restore never replaces: .restored, then .restored_1; a folder in the way too", false,
       nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         const std::string path = c.make("d/a.exe", "first");
         ASSERT_TRUE(store.add_file_copy(path));
         // A new file now sits at the original path, so the restore must choose another name
         // beside it.
         write_file(path, "second");
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_EQ(read_file(path), "second");
         EXPECT_EQ(read_file(path + ".restored"), "first");

         ASSERT_TRUE(store.add_file_copy(path));  // "second" goes in
         write_file(path, "third");
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_EQ(read_file(path), "third");
         // The earlier ".restored" file is as protected as the original path, which is why the
         // next restore moves on to ".restored_1".
         EXPECT_EQ(read_file(path + ".restored"), "first");
         EXPECT_EQ(read_file(path + ".restored_1"), "second");

         const std::string other = c.make("e/b.exe", "bee");
         ASSERT_TRUE(store.add_file_copy(other));
         // Creating "inside" turns b.exe itself into a folder. The restore must neither put the
         // file into that folder nor replace it.
         make_folders(other + "/inside");
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_TRUE(exists(other + "/inside"));
         EXPECT_EQ(read_file(other + ".restored"), "bee");
         EXPECT_TRUE(c.log.contains("[隔离区] 已恢复: b.exe"));
       }},

      {"restore re-creates a removed folder and keeps times and write bits", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         const std::string path = c.make("gone/deep/er/a.exe", "payload");
         namespace fs = std::filesystem;
         // Whole seconds: what this C++ library sets on Windows.
         const auto modified = std::chrono::time_point_cast<fs::file_time_type::duration>(
             std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                      std::chrono::hours(9000)));
         fs::last_write_time(path, modified);
#ifndef _WIN32
         // The order is access time, then modification time, and this replaces the modification
         // time set above. Odd nanoseconds show up any rounding to whole seconds, and two
         // different seconds show up a swap.
         const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
         fs::permissions(path, fs::perms(0444));
         ASSERT_TRUE(store.add_file_copy(path));
         // All three levels, gone/deep/er, disappear, so the restore has to build the whole chain
         // and not just the last folder.
         testing::remove_tree(c.src("gone"));
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
#ifndef _WIN32
         struct stat st;  // before reading, which may touch the access time
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
         EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
         EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
         EXPECT_EQ(st.st_mode & 0777, 0444u);
#else
         EXPECT_EQ(fs::last_write_time(path), modified);
         EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
         // Made writable again so that the temporary folder can be cleared: Windows refuses to
         // delete a read-only file.
         fs::permissions(path, fs::perms(0644));
#endif
         EXPECT_EQ(read_file(path), "payload");
         EXPECT_TRUE(store.get_items().empty());
       }},

      {"a copy removed by hand: restore fails quietly, delete drops the item", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         ASSERT_TRUE(store.add_file_copy(c.make("a.exe", "x")));
         const std::string id = c.id_of(0);
         ASSERT_TRUE(std::filesystem::remove(join_path(c.q, "a.exe.vir")));
         // Counts taken before the failed restore prove its silence: the line and call from the
         // add are already in them, and nothing may be added.
         const size_t lines = c.log.lines().size();
         const size_t calls = c.page.calls().size();
         EXPECT_FALSE(store.restore_file(id));
         EXPECT_EQ(c.log.lines().size(), lines);
         EXPECT_EQ(c.page.calls().size(), calls);
         EXPECT_EQ(store.get_items().size(), 1u);
         EXPECT_EQ(c.list_file().size(), 1u);

         // Deleting succeeds without a copy, since the aim is that the record goes. This is the
         // way to get rid of an item that can no longer be restored.
         EXPECT_TRUE(store.delete_file(id));
         EXPECT_TRUE(store.get_items().empty());
         EXPECT_TRUE(c.log.contains("[隔离区] 已删除: a.exe"));
         EXPECT_EQ(c.page.calls().back().function, "removeQuarantine");
         // The id is no longer listed, so both calls just return false.
         EXPECT_FALSE(store.restore_file(id));
         EXPECT_FALSE(store.delete_file(id));
       }},

      {"a copy name that an item still lists goes to no other file", false, nullptr,
       [](Ctx& c) {
         // A record whose copy is gone (removed by hand, or saved before a crash stopped the
         // move) must never come to stand for another file's copy.
         auto& store = c.open();
         const std::string first = c.make("d0/a.exe", "first");
         ASSERT_TRUE(store.add_file_copy(first));
         ASSERT_TRUE(std::filesystem::remove(join_path(c.q, "a.exe.vir")));
         ASSERT_TRUE(store.add_file_copy(c.make("d1/a.exe", "second")));
         // "a.exe.vir" is free on disk but still named by the first record, so it is skipped. Had
         // the second file taken it, restoring the first item would have put "second" at d0/a.exe.
         EXPECT_EQ(text(store.get_items()[1], "quarantined_path"), join_path(c.q, "a.exe.vir_1"));
         EXPECT_EQ(id_number(c.id_of(1)), 2);
         EXPECT_FALSE(store.restore_file(c.id_of(0)));
         EXPECT_FALSE(exists(first));
         // Dropping the first record must leave the other copy alone, as the next line checks.
         // After that, index 0 means the second item.
         ASSERT_TRUE(store.delete_file(c.id_of(0)));
         EXPECT_EQ(read_file(join_path(c.q, "a.exe.vir_1")), "second");
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_EQ(read_file(c.src("d1/a.exe")), "second");
       }},

      {"a file that cannot be removed is not quarantined: its copy and its record go again", true,
       [](Ctx& c) {
         c.make("locked/a.exe", "held");  // root's folder: nobody may read, not change
         // The store runs without rights in this case but must be able to write its copy and its
         // list. Only the source folder stays closed to it.
         make_folders(c.q);
         testing::give_to_nobody(c.q);
       },
       [](Ctx& c) {
         auto& store = c.open();
         const std::string path = c.src("locked/a.exe");
#ifndef _WIN32
         ASSERT_NE(::unlink(path.c_str()), 0);  // the refusal is real
#endif
         EXPECT_FALSE(store.add_file_copy(path));
         EXPECT_EQ(read_file(path), "held");
         // The list file is left behind, holding no items: the record had been saved and was taken
         // out again, and the copy went with it. No half-finished copy remains either.
         EXPECT_EQ(testing::quarantine_names(c.q), std::vector<std::string>{INFO});
         EXPECT_TRUE(store.get_items().empty());
         EXPECT_TRUE(c.list_file().empty());
         EXPECT_EQ(c.log.starting_with("[隔离区] 隔离失败: cannot delete").size(), 1u);
         EXPECT_FALSE(c.log.contains("[隔离区] 已隔离: a.exe"));
         // Not even an add followed by a remove: the page is not told of a quarantine that was
         // undone.
         EXPECT_TRUE(c.page.calls().empty());
       }},

      {"a source folder that may be changed but not read: moved, flushed, recorded", true,
       [](Ctx& c) {
         c.make("wx/a.exe", "moved");
         testing::give_to_nobody(c.src("wx"));
         // 0300 is write and search without read. Entries can be renamed or unlinked by name, but
         // the folder can be neither listed nor opened for reading, which flushing it with fsync
         // would take.
         std::filesystem::permissions(c.src("wx"), std::filesystem::perms(0300));
         make_folders(c.q);
         testing::give_to_nobody(c.q);
       },
       [](Ctx& c) {
         auto& store = c.open();
         const std::string path = c.src("wx/a.exe");
         // Shows that the restriction is in force: a.exe is there, yet the listing comes back
         // empty.
         ASSERT_TRUE(testing::list_folder(c.src("wx")).empty());  // the folder cannot be read
         ASSERT_TRUE(store.add_file_copy(path));
         EXPECT_FALSE(exists(path));
         EXPECT_EQ(read_file(join_path(c.q, "a.exe.vir")), "moved");
         EXPECT_EQ(c.list_file(), store.get_items());
         EXPECT_EQ(store.get_items().size(), 1u);
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_EQ(read_file(path), "moved");
         EXPECT_FALSE(exists(join_path(c.q, "a.exe.vir")));
         EXPECT_EQ(read_file(join_path(c.q, INFO)), "[]");
         // The unreadable folder must not be reported as a failure when the move itself worked.
         EXPECT_TRUE(c.log.starting_with("[隔离区] 隔离失败").empty());
       }},

      {"clear with an undeletable copy empties the list and leaves that copy", true,
       [](Ctx& c) {
         // A sticky folder: nobody can delete its own files there, not root's.
         make_folders(c.q);
         // With the sticky bit, anyone may create entries here, but an entry can be removed only
         // by its owner, the folder's owner or root. That gives one copy that can be deleted and
         // one that cannot.
         std::filesystem::permissions(c.q, std::filesystem::perms(01777));
         {
           // A store of its own, closed at the end of this block, so that the copy belongs to root
           // and the record reaches the body's store only through the list file.
           QuarantineManager root_store(c.q);
           ASSERT_TRUE(root_store.add_file_copy(c.make("x.exe", "root's")));
         }
         // Without this the sticky bit would also stop the body from replacing root's list file,
         // and the saves under test would fail.
         testing::give_to_nobody(join_path(c.q, INFO));
         make_folders(c.src("mine"));
         testing::give_to_nobody(c.src("mine"));
       },
       [](Ctx& c) {
         auto& store = c.open();
         ASSERT_EQ(store.get_items().size(), 1u);
         ASSERT_TRUE(store.add_file_copy(c.make("mine/y.exe", "nobody's")));
         store.clear_all();
         EXPECT_TRUE(store.get_items().empty());
         EXPECT_EQ(read_file(join_path(c.q, INFO)), "[]");
         // Only root's copy stays, now without a record. The refusal doesn't stop the clearing:
         // y.exe.vir is deleted, and the log line and the page call still come.
         EXPECT_TRUE(exists(join_path(c.q, "x.exe.vir")));
         EXPECT_FALSE(exists(join_path(c.q, "y.exe.vir")));
         EXPECT_TRUE(c.log.contains("[隔离区] 已清空"));
         ASSERT_FALSE(c.page.calls().empty());
         EXPECT_EQ(c.page.calls().back().function, "clearQuarantine");
         EXPECT_TRUE(c.page.calls().back().args.empty());
       }},

      {"after the last item goes the list file is exactly []", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         ASSERT_TRUE(store.add_file_copy(c.make("a.exe", "a")));
         ASSERT_TRUE(store.add_file_copy(c.make("b.exe", "b")));
         ASSERT_TRUE(store.delete_file(c.id_of(0)));
         EXPECT_NE(read_file(join_path(c.q, INFO)), "[]");
         // Index 0 is b.exe by now. The last item leaves through a restore here, while the first
         // left through a delete, so both ways out have to write the list.
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_EQ(read_file(join_path(c.q, INFO)), "[]");
         store.clear_all();
         EXPECT_EQ(read_file(join_path(c.q, INFO)), "[]");
         // The list file alone: neither copies nor leftovers of the saves stay in the folder.
         EXPECT_EQ(testing::quarantine_names(c.q), std::vector<std::string>{INFO});
       }},

      {"Chinese names are written as themselves", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         const std::string path = c.tmp.path().string() + "/src/样本/病毒.exe";
         testing::write_utf8_file(path, "x");
         ASSERT_TRUE(store.add_file_copy(path, "高危: 木马"));
         const std::string bytes = read_file(join_path(c.q, INFO));
         EXPECT_NE(bytes.find("\"name\": \"病毒.exe\""), std::string::npos) << bytes;
         EXPECT_NE(bytes.find("样本/病毒.exe"), std::string::npos);
         EXPECT_NE(bytes.find("\"reason\": \"高危: 木马\""), std::string::npos);
         // No \u escape anywhere (a Windows path's doubled backslash before "users" is none).
         static const std::regex U_ESCAPE(R"((^|[^\\])(\\\\)*\\u[0-9a-fA-F]{4})");
         EXPECT_FALSE(std::regex_search(bytes, U_ESCAPE)) << bytes;
         EXPECT_TRUE(c.log.contains("[隔离区] 已隔离: 病毒.exe"));
         EXPECT_TRUE(path_exists(join_path(c.q, "病毒.exe.vir")));
         ASSERT_TRUE(store.restore_file(c.id_of(0)));
         EXPECT_TRUE(c.log.contains("[隔离区] 已恢复: 病毒.exe"));
         EXPECT_EQ(testing::read_utf8_file(path), "x");
       }},

      {"a list file that is not a list of items: logged, empty store, kept until a change", false,
       nullptr,
       [](Ctx& c) {
         // Each entry breaks one condition on the list: syntax, encoding, an array at the top, or
         // objects as its elements. "[{\"id\": \"q_1\"}, 3]" shows that one wrong element spoils
         // the whole list, and the byte-order mark entry would be a good empty list without its
         // first three bytes.
         const std::vector<std::pair<const char*, std::string>> bad = {
             {"not JSON", "[{\"id\": "},
             {"byte-order mark", "\xEF\xBB\xBF[]"},
             {"empty file", ""},
             {"an object", "{\"id\": \"q_1\"}"},
             {"a string", "\"[]\""},
             {"numbers", "[1, 2]"},
             {"an item and a number", "[{\"id\": \"q_1\"}, 3]"},
             {"not UTF-8", "[{\"name\": \"\xFF\"}]"},
         };
         for (const auto& [what, content] : bad) {
           SCOPED_TRACE(what);
           // Each round ends with a valid list and a copy in the folder, so both have to go before
           // the next content is planted.
           testing::remove_tree(c.q);
           make_folders(c.q);
           write_file(join_path(c.q, INFO), content);
           // A capture for each entry, so that the expected single line isn't counted together
           // with those of earlier rounds.
           LogCapture log;
           QuarantineManager store(c.q);
           EXPECT_TRUE(store.get_items().empty());
           EXPECT_EQ(log.starting_with("[隔离区] 加载信息失败: ").size(), 1u);
           EXPECT_EQ(log.lines().size(), 1u);
           // Loading leaves the unreadable content on disk for someone to look at. The add that
           // follows is the first change, and it puts a valid list of one item in its place.
           EXPECT_EQ(read_file(join_path(c.q, INFO)), content);
           ASSERT_TRUE(store.add_file_copy(c.make("a.exe", "a")));
           EXPECT_EQ(c.list_file(), store.get_items());
           EXPECT_EQ(c.list_file().size(), 1u);
         }
       }},

      {"items with missing or mistyped members fail cleanly", false, nullptr,
       [](Ctx& c) {
         make_folders(c.q);
         write_file(join_path(c.q, "b.vir"), "b");
         write_file(join_path(c.q, "c.vir"), "c");
         write_file(
             join_path(c.q, INFO),
             ordered_json::array(
                 {
                     {{"id", "q_a"}},
                     {{"id", "q_b"}, {"path", 5}, {"quarantined_path", join_path(c.q, "b.vir")}},
                     {{"id", 9}, {"name", "x"}},
                     {{"name", nullptr}},
                     {{"quarantined_path", join_path(c.q, "c.vir")}, {"id", "q_c"}, {"name", 3}},
                 })
                 .dump());
         auto& store = c.open();
         // Being objects is enough to be loaded. The members are not checked until an operation
         // needs them, so a damaged item still shows up in the list and can be dealt with.
         EXPECT_TRUE(c.log.contains("[隔离区] 加载了 5 个隔离文件"));
         EXPECT_FALSE(store.restore_file("q_a"));
         // Without a quarantined_path there is no copy to delete, so the record stays and the
         // failure is logged.
         EXPECT_FALSE(store.delete_file("q_a"));
         EXPECT_EQ(c.log.starting_with("[隔离区] 删除失败: ").size(), 1u);
         EXPECT_FALSE(store.restore_file("q_b"));
         EXPECT_FALSE(store.restore_file("q_c"));
         // Two lines for three failures: q_b has a number for its path and q_c has no path, and
         // both are logged. q_a names no copy at all and fails as quietly as an item whose copy is
         // missing.
         EXPECT_EQ(c.log.starting_with("[隔离区] 恢复失败: ").size(), 2u);
         // A delete needs the location of the copy but not a usable name; here the name is the
         // number 3.
         EXPECT_TRUE(store.delete_file("q_c"));
         EXPECT_TRUE(c.log.contains("[隔离区] 已删除: "));
         EXPECT_FALSE(exists(join_path(c.q, "c.vir")));
         store.restore_all();
         // Five items less q_c. None of the other four can be restored, and restore_all keeps what
         // it cannot restore.
         EXPECT_EQ(store.get_items().size(), 4u);
         EXPECT_EQ(c.list_file().size(), 4u);
         // Clearing drops damaged records too, and still deletes b.vir, the one copy that a record
         // names correctly.
         store.clear_all();
         EXPECT_TRUE(store.get_items().empty());
         EXPECT_FALSE(exists(join_path(c.q, "b.vir")));
       }},

      {"restore_all restores in list order, keeps what fails, and copes with repeated ids", false,
       nullptr,
       [](Ctx& c) {
         {
           // Opened without a page, so that the three adds are not in the call count checked at
           // the end.
           QuarantineManager first(c.q);
           for (const char* name : {"a.exe", "b.exe", "c.exe"}) {
             ASSERT_TRUE(first.add_file_copy(c.make(name, name)));
           }
           // Files quarantined within one second share an id; make it certain.
           auto items = first.get_items();
           for (auto& item : items) item["id"] = "q_20240101_000000_1";
           write_file(join_path(c.q, INFO), testing::must(quarantine_list_text(items)));
         }
         ASSERT_TRUE(std::filesystem::remove(join_path(c.q, "b.exe.vir")));
         auto& store = c.open();
         store.restore_all();
         auto restored = c.log.starting_with("[隔离区] 已恢复: ");
         // One shared id makes a lookup by id unfit here: once a.exe is gone, the id would find
         // b.exe, whose copy is missing, and c.exe would not be reached. The items have to be
         // handled one by one.
         EXPECT_EQ(restored,
                   (std::vector<std::string>{"[隔离区] 已恢复: a.exe", "[隔离区] 已恢复: c.exe"}));
         ASSERT_EQ(store.get_items().size(), 1u);
         EXPECT_EQ(text(store.get_items()[0], "name"), "b.exe");
         EXPECT_EQ(read_file(c.src("a.exe")), "a.exe");
         EXPECT_EQ(read_file(c.src("c.exe")), "c.exe");
         // One call for each restored item; the failed b.exe adds none.
         EXPECT_EQ(c.page.calls().size(), 2u);
       }},

      {"nothing at the path", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         const std::string path = c.src("missing.exe");
         EXPECT_FALSE(store.add_file_copy(path));
         EXPECT_TRUE(c.log.contains("[隔离区] 文件不存在: " + path));
         // A refused add saves nothing, so the list file isn't even created.
         EXPECT_FALSE(exists(join_path(c.q, INFO)));
         EXPECT_TRUE(c.page.calls().empty());
       }},

      {"a reason that is not UTF-8 fails before anything changes", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         // The byte 0xC0 occurs in no valid UTF-8 text, so this reason could not be written to the
         // list. It has to be found before the file is moved; otherwise the file would be gone
         // from its place with no record.
         EXPECT_FALSE(store.add_file_copy(c.make("ok.exe", "y"), "bad \xC0 reason"));
         EXPECT_TRUE(exists(c.src("ok.exe")));
         EXPECT_EQ(c.log.starting_with("[隔离区] 隔离失败: ").size(), 1u);
         // Neither a copy nor a list file: the check comes ahead of the first write.
         EXPECT_TRUE(testing::quarantine_names(c.q).empty());
         EXPECT_TRUE(store.get_items().empty());
         EXPECT_TRUE(c.page.calls().empty());
       }},

      {"a folder cannot be quarantined", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         make_folders(c.src("dir.exe"));
         EXPECT_FALSE(store.add_file_copy(c.src("dir.exe")));
         EXPECT_EQ(c.log.starting_with("[隔离区] 隔离失败: ").size(), 1u);
         EXPECT_TRUE(testing::quarantine_names(c.q).empty());
       }},

      {"a removed quarantine folder is not re-created by a save", false, nullptr,
       [](Ctx& c) {
         auto& store = c.open();
         ASSERT_TRUE(store.add_file_copy(c.make("a.exe", "a")));
         // The folder disappears under a store that is already open and still has the item in
         // memory.
         testing::remove_tree(c.q);
         // The item leaves memory and the call reports success although the list cannot be saved;
         // the log line is the only sign of that.
         EXPECT_TRUE(store.delete_file(c.id_of(0)));
         EXPECT_EQ(c.log.starting_with("[隔离区] 保存信息失败: ").size(), 1u);
         EXPECT_TRUE(store.get_items().empty());
         EXPECT_FALSE(exists(c.q));
         // An add must not go the same way: with nowhere to put the copy it fails, and the source
         // stays where it is.
         EXPECT_FALSE(store.add_file_copy(c.make("b.exe", "b")));
         EXPECT_EQ(c.log.starting_with("[隔离区] 隔离失败: ").size(), 1u);
         EXPECT_TRUE(exists(c.src("b.exe")));
       }},
  };
  return cases;
}

// GoogleTest finds this by argument lookup and prints the case name in its messages; without it,
// it would fall back to dumping the bytes of the struct.
void PrintTo(const EdgeCase& edge, std::ostream* out) {
  *out << edge.name;
}

// Adds no state; it only gives the table a suite name to be attached to.
class QuarantineEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(QuarantineEdgeCases, Table) {
  const EdgeCase& edge = GetParam();
  // Checked before the context exists, so a skipped case creates no folders.
  if (edge.unprivileged && !testing::can_drop_privileges()) {
    GTEST_SKIP() << "needs root to drop to nobody";
  }
  Ctx ctx;
  // Calling an empty std::function would throw, and most cases pass nullptr here.
  if (edge.setup) edge.setup(ctx);
  if (edge.unprivileged) {
    // Only the body gives up its rights. The context is destroyed out here with the rights the
    // test started with, which cleaning up root's files needs.
    testing::run_unprivileged([&] { edge.body(ctx); });
  } else {
    edge.body(ctx);
  }
}

// The empty first argument means no prefix in front of the suite name. The cases are named by
// CaseName rather than by their index.
INSTANTIATE_TEST_SUITE_P(, QuarantineEdgeCases, ::testing::ValuesIn(edge_cases()),
                         testing::CaseName());

// Names that have no faithful text: the list shows their marked form and keeps their bytes
// beside it, the copy gets a name of its own, and a restore (by another store too) puts the
// file back under its exact name. On Linux every byte 0x80-0xFF in a name and a folder's name
// cut inside a character; on Windows an unpaired surrogate, a reserved device name and a
// trailing dot, which no path through the usual calls reaches.
TEST(QuarantineStore, NamesOfAnyBytesAreQuarantinedAndRestoredExactly) {
  TempFolder tmp;
  struct Name {
    std::string folder, file;  // as the system gives them (WTF-8 on Windows)
  };
  std::vector<Name> names;
#ifdef _WIN32
  names.push_back({"plain", "aux.exe"});
  names.push_back({"plain", "evil.exe."});
  // Both parts are special here: a folder with a trailing dot and a device name without an
  // extension.
  names.push_back({"dots.", "con"});
  // Wine keeps Windows names in Linux ones, where an unpaired surrogate has no form.
  if (!testing::under_wine()) {
    // ED A0 80 is the three-byte form of U+D800, the first high surrogate, and ED BF BF in the
    // next entry is U+DFFF, the last low one. Strict UTF-8 allows neither.
    names.push_back({"plain", "lone \xED\xA0\x80 surrogate.exe"});
    names.push_back({"dir \xED\xBF\xBF", "aux.exe"});
  } else {
    std::printf("under Wine: no unpaired surrogate in a name (Wine has no file name for one)\n");
  }
#else
  std::string every;
  // The counter is an int because one of byte type would wrap at 0xFF and not end the loop. The
  // result is 128 bytes, or 132 with ".exe", which fits the usual limit of 255 for a name.
  for (int b = 0x80; b <= 0xFF; ++b) every.push_back(static_cast<char>(b));
  names.push_back({"plain", every + ".exe"});
  // E6 opens a three-byte character, so E6 A0 stops one byte short, and the path separator follows
  // directly. The newline in the file's name must not break the list or the log line.
  names.push_back({"cut \xE6\xA0", "a\xFF\nb.exe"});
#endif
  LogCapture log;
  {
    QuarantineManager store(tmp / "q");
    for (const Name& n : names) {
      SCOPED_TRACE(shown_text(n.file));
      const std::string path = join_path(join_path(tmp.path().string(), n.folder), n.file);
      testing::write_exact_file(path, "MZ " + n.file);
      // Identity and SHA-256 of the file as it is at this moment, handed to the add along with the
      // path. The content includes the name, so each file has its own digest and a mix-up would
      // show.
      const CheckedFile checked{testing::must(HeldFile::open(path)).identity(),
                                sha256("MZ " + n.file)};
      ASSERT_TRUE(store.add_file_copy(path, "t", checked))
          << (log.lines().empty() ? "" : log.lines().back());
      EXPECT_FALSE(testing::exact_file_exists(path));
      const auto item = store.get_items().back();
      EXPECT_EQ(text(item, "name"), shown_text(n.file));
      EXPECT_EQ(text(item, "path"), shown_text(path));
      // path_bytes is expected when the shown form differs from the real path. It is the whole
      // path, folder included, with two uppercase hex digits a byte, so 0xFF becomes "FF".
      if (shown_text(path) != path) {
        EXPECT_EQ(text(item, "path_bytes"),
                  hex_upper(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
      }
      // The copy's own name has a faithful text: the list holds it as it is.
      EXPECT_TRUE(utf8_is_valid(text(item, "quarantined_path")));
      EXPECT_EQ(item.find("quarantined_path_bytes"), item.end());
      EXPECT_EQ(testing::read_utf8_file(text(item, "quarantined_path")), "MZ " + n.file);
      EXPECT_TRUE(log.contains("[隔离区] 已隔离: " + shown_text(n.file)));
    }
  }
  // This store knows only what the list file says, so the exact names must come back from the
  // saved bytes and not from memory.
  QuarantineManager again(tmp / "q");
  again.restore_all();
  EXPECT_TRUE(again.get_items().empty());
  for (const Name& n : names) {
    SCOPED_TRACE(shown_text(n.file));
    const std::string path = join_path(join_path(tmp.path().string(), n.folder), n.file);
    EXPECT_EQ(testing::read_exact_file(path), "MZ " + n.file);
    // Removed by its exact name, because ordinary calls do not reach the Windows names used here
    // and the clean-up of the temporary folder would trip over them.
    testing::remove_exact_file(path);
  }
}

TEST(QuarantineStore, ConstructionCreatesTheFolderOrThrows) {
  TempFolder tmp;
  {
    LogCapture log;
    QuarantineManager store(tmp / "a/b/c");
    EXPECT_TRUE(testing::exists(tmp / "a/b/c"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[隔离区] 无隔离文件"});
    EXPECT_EQ(store.quarantine_dir(), tmp / "a/b/c");
    // Opening a store writes no list file; the first change does.
    EXPECT_FALSE(testing::exists(tmp / ("a/b/c/" + INFO)));
  }
  // A plain file where a parent folder is needed makes "file/q" impossible to create.
  write_file(tmp / "file", "");
  LogCapture log;
  EXPECT_ANY_THROW(QuarantineManager(tmp / "file/q"));
  EXPECT_TRUE(log.lines().empty());

  QuarantineHolder store;
  EXPECT_ANY_THROW(init_quarantine_manager(store, nullptr, tmp / "file/q"));
  // The holder stays empty after the throw, so a caller can test it, and the same holder can be
  // filled by a later call, as happens next.
  EXPECT_FALSE(store);
  init_quarantine_manager(store, nullptr, tmp / "q");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->quarantine_dir(), tmp / "q");
}

// Captured files are harmless where they sit and come back as they were: the folder is the
// owner's alone, a copy is 0600, and a restore gives the permission bits back (without setuid
// and setgid), on one volume and from another.
TEST(QuarantineStore, CopiesAreSealedAndRestoresGiveTheirBitsBack) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits: Windows has the attributes and DACLs of the next test";
#else
  struct Case {
    const char* what;
    // mode is set on the source before the add, restored is what the file must have after the
    // restore. They differ only where setuid and setgid were set.
    mode_t mode, restored;
  };
  const std::vector<Case> cases = {{"executable", 0755, 0755},
                                   {"read-only", 0444, 0444},
                                   {"owner only", 0700, 0700},
                                   {"setuid and setgid dropped", 06755, 0755}};
  TempFolder tmp;
  std::vector<std::string> sources = {tmp.path().string()};
  std::unique_ptr<TempFolder> shm;
  try {
    // /dev/shm is normally a tmpfs, so a file from there cannot just be renamed into the store: it
    // has to be copied and its source deleted. The bits must survive that way too.
    shm = std::make_unique<TempFolder>("qorva-modes", "/dev/shm");
    sources.push_back(shm->path().string());
  } catch (const std::exception&) {
    // no second volume here: the one volume is tested alone
  }
  QuarantineManager store(tmp / "q");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const std::string& base : sources) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " from " + base);
      // The mode is printed in decimal: 0755 gives "493.exe" and 06755 gives "3565.exe".
      const std::string file = base + "/" + std::to_string(c.mode) + ".exe";
      write_file(file, "MZ" + std::string(2000, 'x'));
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      ASSERT_TRUE(store.add_file_copy(file, "t"));
      const auto items = store.get_items();
      const std::string copy = items.back()["quarantined_path"];
      ASSERT_EQ(::stat(copy.c_str(), &st), 0);
      // The mask 07777 takes in the setuid, setgid and sticky bits, so a copy that kept one of
      // them fails here.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_TRUE(store.restore_file(items.back()["id"]));
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.restored);
      ::chmod(file.c_str(), 0600);
      std::remove(file.c_str());
    }
  }
#endif
}

#ifdef _WIN32
// Whether a file's DACL is protected from inheritance, and whether any entry allows execution.
std::pair<bool, bool> protected_and_executable(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = std::filesystem::path(path).wstring();
  // acl points into the memory of sd, so only sd is freed at the end, and acl must not be used
  // after that.
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no DACL for " << path;
    // Reports the worse answer for a copy, unsealed and executable, so the caller's own checks on
    // a copy fail as well.
    return {false, true};
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  bool executable = acl == nullptr;  // no DACL at all allows everything
  // Only plain allow entries are looked at, and one with an execute right or GENERIC_ALL is
  // enough. A DACL with no entries lets nobody in, so it counts as not executable, unlike a
  // missing one.
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(acl, i, &ace) &&
        static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        (static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask &
         (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL))) {
      executable = true;
    }
  }
  ::LocalFree(sd);
  return {(control & SE_DACL_PROTECTED) != 0, executable};
}

// Windows has no execute bits: a captured copy's DACL allows no execution, the copy keeps its
// read-only attribute itself, the store still deletes a read-only copy, and a restore brings
// the file back with its attribute and the DACL its folder hands down, on one volume and from
// another (under Wine "Z:/dev/shm", a tmpfs).
TEST(QuarantineStore, CopiesAreSealedAndRestoresKeepTheirReadOnlyAttribute) {
  namespace fs = std::filesystem;
  TempFolder tmp;
  std::vector<std::string> sources = {tmp / "src"};
  make_folders(sources[0]);
  std::unique_ptr<TempFolder> shm;
  try {
    shm = std::make_unique<TempFolder>("qorva-modes", "Z:/dev/shm");
    sources.push_back(shm->path().string());
  } catch (const std::exception&) {
    // no second volume here: the one volume is tested alone
  }
  QuarantineManager store(tmp / "q");
  // Wine keeps no DACL it is given (it shows one made from the Linux mode bits).
  const bool dacls_kept =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  if (dacls_kept) {
    EXPECT_TRUE(protected_and_executable(tmp / "q").first);
  }
  for (const std::string& base : sources) {
    for (const bool read_only : {false, true}) {
      // Each source folder gets four rounds: writable and read-only, each one restored and then
      // deleted. Every round has to leave sample.exe gone, or the next could not start from the
      // same state.
      for (const bool restore : {true, false}) {
        SCOPED_TRACE(std::string(read_only ? "read-only" : "writable") +
                     (restore ? ", restored" : ", deleted") + " from " + base);
        const std::string file = join_path(base, "sample.exe");
        write_file(file, "MZ" + std::string(2000, 'x'));
        if (read_only) fs::permissions(file, fs::perms(0444));
        ASSERT_TRUE(store.add_file_copy(file, "t"));
        const auto items = store.get_items();
        const std::string copy = items.back()["quarantined_path"];
        if (dacls_kept) {
          const auto [sealed, executable] = protected_and_executable(copy);
          EXPECT_TRUE(sealed);
          EXPECT_FALSE(executable);
        }
        const bool copy_read_only =
            (fs::status(copy).permissions() & fs::perms::owner_write) == fs::perms::none;
        // With the original gone the move was complete, and the copy must carry the same read-only
        // attribute as the source did.
        if (!exists(file)) {
          EXPECT_EQ(copy_read_only, read_only);
        }
        if (exists(file)) {
          // Copied from another volume, a read-only original refuses its delete and stays.
          EXPECT_TRUE(read_only);
          EXPECT_NE(base, sources[0]);
          // The attribute has to go before the file can be removed, and the path has to be free
          // for the restore below, which would otherwise choose a ".restored" name.
          fs::permissions(file, fs::perms(0644));
          fs::remove(file);
        }
        if (restore) {
          ASSERT_TRUE(store.restore_file(items.back()["id"]));
          EXPECT_EQ(read_file(file), "MZ" + std::string(2000, 'x'));
          if (dacls_kept) {
            // An unprotected DACL takes what its folder hands down. If the sealed one came back
            // with the file, the user could no longer run it.
            EXPECT_FALSE(protected_and_executable(file).first);
          }
          // Compared with the copy's attribute and not with read_only, since the restore can only
          // give back what the copy carried.
          EXPECT_EQ((fs::status(file).permissions() & fs::perms::owner_write) == fs::perms::none,
                    copy_read_only);
          fs::permissions(file, fs::perms(0644));
          fs::remove(file);
        } else {
          ASSERT_TRUE(store.delete_file(items.back()["id"]));
          EXPECT_FALSE(exists(copy));
        }
      }
    }
  }
  EXPECT_EQ(testing::quarantine_names(tmp / "q"), std::vector<std::string>{INFO});
}
#endif

// A list beyond the limits is refused with its own line and kept under another name at the
// first save, so its records are not overwritten; the store itself never grows past them.
TEST(QuarantineStore, ListsBeyondTheLimits) {
  const std::string refused = INFO + std::string(".refused");
  // Builds a list of n small items with ids ending in _1 to _n. Their copies don't exist, which
  // doesn't matter for loading or for deleting a record.
  auto items_text = [&](size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      text += (i ? ",\r\n" : "") + std::string(R"({"id": "q_20240101_000000_)") +
              std::to_string(i + 1) + R"(", "quarantined_path": "gone"})";
    }
    return text + "]";
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    const char* line;  // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"a file over the byte limit (not even read)",
       [](const std::string& path) {
         write_file(path, "[]");
         // The file grows by zero bytes to 67108865, one more than the limit and the very number
         // in the expected line.
         std::filesystem::resize_file(path, QUARANTINE_LIST_MAX_BYTES + 1);
       },
       "[隔离区] 加载信息失败: 隔离信息文件过大 (67108865 字节, 上限 67108864 字节), "
       "保存时原文件改名保留为 quarantine_info.json.refused"},
      {"one item over the item limit",
       [&](const std::string& path) {
         write_file(path, items_text(QUARANTINE_LIST_MAX_ITEMS + 1));
       },
       "[隔离区] 加载信息失败: 隔离信息超过 100000 项的上限, "
       "保存时原文件改名保留为 quarantine_info.json.refused"},
      {"one item of too many values",
       [](const std::string& path) {
         // One item, so the item limit isn't involved. The array holds the first 0 and then
         // 2000000 more, one over the value limit by itself, in about 4 MB, far below the byte
         // limit.
         std::string values = "[{\"id\": \"q_1\", \"extra\": [0";
         for (size_t i = 0; i < QUARANTINE_LIST_MAX_VALUES; ++i) values += ",0";
         write_file(path, values + "]}]");
       },
       "[隔离区] 加载信息失败: 隔离信息超过 2000000 个值的上限, "
       "保存时原文件改名保留为 quarantine_info.json.refused"},
      {"exactly the item limit",
       [&](const std::string& path) { write_file(path, items_text(QUARANTINE_LIST_MAX_ITEMS)); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    make_folders(tmp / "q");
    const std::string info = tmp / ("q/" + INFO);
    c.write(info);
    // Noted before the store opens. Comparing sizes is enough to recognise the old file later,
    // without reading up to 64 MB again.
    const uint64_t size = testing::exists(info) ? testing::must(::qorva::file_size(info)) : 0;
    LogCapture log;
    QuarantineManager store(tmp / "q");
    write_file(tmp / "a.exe", "a");
    if (c.line) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
      EXPECT_TRUE(store.get_items().empty());
      EXPECT_EQ(testing::must(::qorva::file_size(info)), size);  // loading changes nothing
      // The first save: the refused file moves to its new name, and a list holding only this item
      // takes the old one.
      ASSERT_TRUE(store.add_file_copy(tmp / "a.exe"));
      EXPECT_EQ(testing::must(parse_quarantine_list(read_file(info))), store.get_items());
      EXPECT_EQ(testing::must(::qorva::file_size(tmp / ("q/" + refused))), size);
      // A second save. If it set the list aside again, the one-item list would replace the records
      // kept under the other name.
      ASSERT_TRUE(store.delete_file(text(store.get_items()[0], "id")));
      EXPECT_EQ(testing::must(::qorva::file_size(tmp / ("q/" + refused))), size);  // set aside once
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[隔离区] 加载了 100000 个隔离文件"});
      // Full: nothing more goes in, and the file stays where it is.
      EXPECT_FALSE(store.add_file_copy(tmp / "a.exe"));
      EXPECT_EQ(log.lines().back(), "[隔离区] 隔离失败: 隔离信息超过 100000 项的上限");
      EXPECT_EQ(read_file(tmp / "a.exe"), "a");
      EXPECT_EQ(testing::quarantine_names(tmp / "q"), std::vector<std::string>{INFO});
      // The refused add left the list at its old size, and the check above shows that no copy
      // stayed behind.
      EXPECT_EQ(testing::must(::qorva::file_size(info)), size);
      // Removes the record although its copy "gone" doesn't exist. That makes room for exactly one
      // item, which the next add takes.
      ASSERT_TRUE(store.delete_file("q_20240101_000000_1"));
      ASSERT_TRUE(store.add_file_copy(tmp / "a.exe"));
      EXPECT_EQ(store.get_items().size(), QUARANTINE_LIST_MAX_ITEMS);
    }
  }
}

TEST(QuarantineStore, LoadsTheListKeepingMemberOrder) {
  TempFolder tmp;
  make_folders(tmp / "q");
  // "size" stands before "id", and "extra" is a member that the store does not write itself. Both
  // the order and the unknown member have to survive.
  const std::string listed =
      R"([{"size": 3, "id": "q_20240101_000000_1", "extra": [1, {"k": null}], "name": "a.exe"},)"
      R"( {"id": "q_20240101_000000_2", "quarantined_path": "gone.vir"}])";
  write_file(tmp / ("q/" + INFO), listed);
  LogCapture log;
  QuarantineManager store(tmp / "q");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[隔离区] 加载了 2 个隔离文件"});
  ASSERT_EQ(store.get_items().size(), 2u);
  EXPECT_EQ(store.get_items()[0].dump(),
            R"({"size":3,"id":"q_20240101_000000_1","extra":[1,{"k":null}],"name":"a.exe"})");
  // The first change rewrites the file with the loaded items as they were.
  EXPECT_TRUE(store.delete_file("q_20240101_000000_2"));
  EXPECT_EQ(read_file(tmp / ("q/" + INFO)),
            testing::must(quarantine_list_text({store.get_items()[0]})));
  // Fixes the layout on disk as well: a space after the colon, CRLF line ends and members indented
  // by four spaces.
  EXPECT_NE(read_file(tmp / ("q/" + INFO)).find("\"size\": 3,\r\n    \"id\""), std::string::npos);
}

TEST(QuarantinePageCalls, EachChangeIsShownToThePage) {
  TempFolder tmp;
  make_folders(tmp / "src");
  RecordingPage page;
  QuarantineManager store(tmp / "q", &page);
  // Windows names hold no quotation marks: there the path's backslashes need the escapes.
#ifdef _WIN32
  const std::string quoted = "b 'quoted'.exe";
#else
  const std::string quoted = "b \"quoted\".exe";
#endif
  for (const std::string& name : {std::string("a.exe"), quoted, std::string("c.exe")}) {
    write_file(tmp / ("src/" + std::string(name)), "x");
    ASSERT_TRUE(store.add_file_copy(tmp / ("src/" + std::string(name)), "Trojan"));
  }
  // Taken while all three items are listed, because the calls are compared with these records
  // after the list has been emptied.
  const auto items = store.get_items();
  // The two ids can be equal: both names are the first of their kind, so both numbers are 1, and
  // the time stamps may match. Restoring a.exe before deleting the next item follows the list
  // order, so each call still meets its own item.
  const std::string id_a = text(items[0], "id"), id_b = text(items[1], "id");
  ASSERT_TRUE(store.restore_file(id_a));
  ASSERT_TRUE(store.delete_file(id_b));
  store.clear_all();

  const auto calls = page.calls();
  // Three adds, one restore, one delete and one clear.
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].function, "addQuarantine");
    ASSERT_EQ(calls[i].args.size(), 1u);
    EXPECT_EQ(calls[i].args[0], items[i]);
    // The record reaches the page with its members in the item's order.
    EXPECT_EQ(calls[i].wire, R"({"fn":"addQuarantine","args":[)" + items[i].dump() + "]}");
    // rfind with position 0 looks only at the start, so this checks that "id" is the first member
    // sent.
    EXPECT_EQ(calls[i].wire.rfind(R"({"fn":"addQuarantine","args":[{"id":)", 0), 0u);
  }
  // A restore says where the file went; a delete only which row goes.
  EXPECT_EQ(calls[3].wire,
            R"({"fn":"removeQuarantine","args":[")" + id_a + R"(",)" +
                nlohmann::json::object({{"restored_to", (tmp / "src/a.exe")}}).dump() + "]}");
  EXPECT_EQ(calls[4].wire, R"({"fn":"removeQuarantine","args":[")" + id_b + R"("]})");
  EXPECT_EQ(calls[5].wire, R"({"fn":"clearQuarantine","args":[]})");
  // The page gets the quoted name back unchanged.
  EXPECT_EQ(nlohmann::json::parse(calls[1].wire)["args"][0]["name"], quoted);
}

TEST(QuarantinePageCalls, APageThatFailsOrIsMissingChangesNothing) {
  using Mode = RecordingPage::Mode;
  // A vector of unique_ptr cannot be made from a braced list, as that would copy them. The lambda
  // fills it step by step and runs at once, so the result can still be const.
  const std::vector<std::pair<const char*, std::unique_ptr<RecordingPage>>> pages = [] {
    std::vector<std::pair<const char*, std::unique_ptr<RecordingPage>>> v;
    v.emplace_back("no channel", nullptr);
    v.emplace_back("no window", std::make_unique<RecordingPage>(Mode::NO_WINDOW));
    v.emplace_back("call fails", std::make_unique<RecordingPage>(Mode::FAIL));
    v.emplace_back("call throws", std::make_unique<RecordingPage>(Mode::THROW));
    return v;
  }();
  for (const auto& [what, page] : pages) {
    SCOPED_TRACE(what);
    TempFolder tmp;
    write_file(tmp / "a.exe", "a");
    write_file(tmp / "b.exe", "b");
    // For "no channel" this is a null pointer, the same as a store opened without a page.
    QuarantineManager store(tmp / "q", page.get());
    // Started after the store, so the line about an empty quarantine from its construction is not
    // among those compared.
    LogCapture log;
    ASSERT_TRUE(store.add_file_copy(tmp / "a.exe"));
    ASSERT_TRUE(store.add_file_copy(tmp / "b.exe"));
    ASSERT_TRUE(store.restore_file(text(store.get_items()[0], "id")));
    // a.exe has just left the list, so index 0 is b.exe.
    ASSERT_TRUE(store.delete_file(text(store.get_items()[0], "id")));
    store.clear_all();
    // The same five lines for all four pages: a page that fails adds no line of its own, and none
    // is lost.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[隔离区] 已隔离: a.exe", "[隔离区] 已隔离: b.exe",
                                        "[隔离区] 已恢复: a.exe", "[隔离区] 已删除: b.exe",
                                        "[隔离区] 已清空"}));
    if (page) {
      // Two adds, a restore, a delete and a clear. An earlier failure doesn't make the store give
      // up on the page; it tries again at each change.
      EXPECT_EQ(page->attempts(), 5u);
    }
    EXPECT_EQ(read_file(tmp / ("q/" + INFO)), "[]");
  }
}

}  // namespace
}  // namespace qorva
