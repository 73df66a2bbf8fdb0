/*
 * Covers the user's lists of excluded folders, excluded extensions and allowed files, from the
 * matching rules up to their storage in the settings file. The first tests call the matching and
 * validating functions directly with tables of text. The SavedLists tests edit the lists through a
 * SettingsStore and read them back through a new store or the read-only reader. Paths follow
 * different rules on Windows and Linux, so expectations are chosen by platform.
 */
#include "profile/user_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest.h"
#include "profile/settings.h"
#include "testing/test_support.h"

namespace qorva {
namespace {

using testing::LogCapture;
using testing::TempFolder;

// Picks lines by a fragment of the message, which leaves the tag and the listed details free to
// vary.
std::vector<std::string> lines_with(const LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

#ifdef _WIN32
// A constant and not a macro, so both sides of each choice below are compiled on either system.
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// One pair of paths with its expected answer per system, so the same table runs on both and the
// differences stand side by side.
struct HoldsCase {
  const char* folder;
  const char* path;
  bool on_linux;
  bool on_windows;
};

// Component by component on each system's own form: never a text prefix, separators doubled or
// trailing, "." components, case on Windows only, names of odd bytes compared as bytes.
TEST(FolderHolds, ComponentsOnTheNativeForm) {
  // On Linux a backslash is an ordinary character, so "C:\Users\a" and "C:\Users\a\x.exe" are two
  // different single names and neither holds the other. "/home/ab" shares its leading text with
  // "/home/a" but differs in the second component. "\Users\a\x" has no drive, so on Windows it is
  // not absolute while "C:\Users\a" is, and they never match.
  const HoldsCase cases[] = {
      // On Windows these are rooted but not absolute (no drive): they hold each other alike,
      // and a folder of the user's is never one of them there.
      {"/home/a", "/home/a", true, true},
      {"/home/a", "/home/a/x/y.exe", true, true},
      {"/home/a", "/home/ab", false, false},
      {"/home/a", "/home/ab/x", false, false},
      {"/home/a/", "/home/a//x", true, true},
      {"/home//a/./", "/home/a/x", true, true},
      {"/home/a", "/home", false, false},
      {"/home/a", "home/a/x", false, true},
      {"/home/A", "/home/a/x", false, true},
      {"/", "/anything/at/all", true, true},
      {"/srv/\xff\xfe", "/srv/\xff\xfe/x", true, true},
      {"/srv/\xff\xfe", "/srv/\xff\xfd/x", false, false},
      {"/srv/a\\b", "/srv/a\\b/x", true, true},
      {"/srv/a\\b", "/srv/a/b/x", false, true},
      {"C:\\Users\\a", "C:\\Users\\a\\x.exe", false, true},
      {"C:\\Users\\a", "c:\\users\\A\\x.exe", false, true},
      {"C:\\Users\\a", "C:/Users/a/x.exe", false, true},
      {"C:\\Users\\a", "C:\\Users\\ab\\x.exe", false, false},
      {"C:\\Users\\a\\", "C:\\Users\\a", false, true},
      {"C:\\Users\\\xc3\x89t\xc3\xa9", "C:\\Users\\\xc3\xa9T\xc3\x89\\x", false, true},
      {"C:\\Users\\a", "D:\\Users\\a\\x", false, false},
      {"C:\\Users\\a", "\\Users\\a\\x", false, false},
  };
  for (const HoldsCase& c : cases) {
    // Names the pair in a failure message, since all rows share one assertion.
    SCOPED_TRACE(std::string(c.folder) + " holds " + c.path);
    EXPECT_EQ(folder_holds(c.folder, c.path), WINDOWS ? c.on_windows : c.on_linux);
  }
  // An empty folder must hold nothing; taken as having no components, it would hold every path.
  EXPECT_FALSE(folder_holds("", "/x"));
}

// Builds real exclusions and checks both ways a file can be left out: by the folder it lies in and
// by how its name ends.
TEST(Exclusions, FoldersExtensionsAndTheAlwaysExcluded) {
  UserLists lists;
  const std::string root = WINDOWS ? "C:\\data" : "/data";
  const std::string sep = WINDOWS ? "\\" : "/";
  lists.folders = {root + sep + "build"};
  lists.extensions = {"iso", "tar.gz"};
  // Without lists nothing is excluded, not even the file that the lists above would match twice,
  // by folder and by extension.
  const Exclusions none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.excludes_file(root + sep + "build" + sep + "x.iso"));

  // The second argument gives folders excluded whatever the user's lists say; its empty entry is
  // skipped.
  const Exclusions ex(lists, {root + sep + "QORVA_Quarantine", ""});
  EXPECT_TRUE(ex.excludes_folder(root + sep + "build"));
  EXPECT_TRUE(ex.excludes_file(root + sep + "build" + sep + "a.exe"));
  // "builds" begins with "build" but is another folder name, so its files stay included.
  EXPECT_FALSE(ex.excludes_file(root + sep + "builds" + sep + "a.exe"));
  EXPECT_TRUE(ex.excludes_file(root + sep + "QORVA_Quarantine" + sep + "1.dat"));
  EXPECT_TRUE(ex.excludes_extension("image.ISO"));
  // An extension may have more than one part. "tar.gz" matches pack.TAR.gz without regard to case,
  // while pack.gz on the next line lacks the ".tar" and stays included.
  EXPECT_TRUE(ex.excludes_file(root + sep + "x" + sep + "pack.TAR.gz"));
  EXPECT_FALSE(ex.excludes_file(root + sep + "x" + sep + "pack.gz"));
  // A file named just "iso" has no extension: the match needs the dot as well.
  EXPECT_FALSE(ex.excludes_file(root + sep + "x" + sep + "iso"));
  EXPECT_FALSE(ex.excludes_file(root + sep + "x" + sep + "a.isox"));
}

// Checks the form in which entries are stored and which texts are refused before they reach a
// list.
TEST(UserLists, ExtensionsAndFoldersAsKept) {
  // Exactly one leading dot is removed: ".EXE" becomes "exe", "." leaves nothing, and "..exe"
  // still starts with a dot, so both of the latter are refused. Separators, control characters and
  // invalid UTF-8 are refused too.
  struct {
    const char* text;
    const char* kept;  // null: refused
  } const extensions[] = {{"exe", "exe"},   {".EXE", "exe"},   {"Tar.GZ", "tar.gz"},
                          {"", nullptr},    {".", nullptr},    {"..exe", nullptr},
                          {"a/b", nullptr}, {"a\\b", nullptr}, {"e\nx", nullptr},
                          {"\xff", nullptr}};
  for (const auto& c : extensions) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> kept = normal_extension(c.text);
    // Fatal, so a wrong refusal stops here and the dereference below never meets an empty
    // optional.
    ASSERT_EQ(kept.has_value(), c.kept != nullptr);
    if (c.kept) {
      EXPECT_EQ(*kept, c.kept);
    }
  }
  const std::string absolute = WINDOWS ? "C:\\x" : "/x";
  EXPECT_TRUE(valid_excluded_folder(absolute));
  EXPECT_FALSE(valid_excluded_folder("relative/x"));
  EXPECT_FALSE(valid_excluded_folder(""));
  // Built from a path that was just accepted, so only the added line break can be the reason for
  // refusing it; the next line does the same with a byte that is not UTF-8.
  EXPECT_FALSE(valid_excluded_folder(absolute + "\n"));
  EXPECT_FALSE(valid_excluded_folder(absolute + "\xff"));
  EXPECT_EQ(parse_sha256_hex(std::string(64, 'a')), parse_sha256_hex(std::string(64, 'A')));
  // One digit short. The next line has the right length of 64 but ends in a character that is not
  // a hex digit.
  EXPECT_FALSE(parse_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(parse_sha256_hex(std::string(63, 'a') + "g"));
}

// Gives each test its own settings folder. `tmp` must stay first, because `folder` is initialised
// from it.
class SavedLists : public ::testing::Test {
 protected:
  TempFolder tmp{"qorva-lists"};
  std::string folder = tmp.file("settings");
  // These paths are only text for the lists. The tests never create them, so an entry need not
  // exist on disk to be accepted.
  std::string abs(const std::string& name) const { return WINDOWS ? "C:\\" + name : "/" + name; }
};

// Every edit is saved at once, read back by the store and by the read-only reader, and the
// settings beside the lists are kept.
TEST_F(SavedLists, EditsAreSavedAndReadBack) {
  LogCapture log;
  const Sha256Digest a = sha256("a"), b = sha256("b");
  {
    SettingsStore store(folder);
    store.load();
    ASSERT_TRUE(store.set_text("theme", "dark"));
    EXPECT_EQ(store.add_excluded_folder(abs("build")), ListEdit::done);
    // A trailing separator names the same folder, so the entry counts as known and is not added
    // twice.
    EXPECT_EQ(store.add_excluded_folder(abs("build") + (WINDOWS ? "\\" : "/")),
              ListEdit::unchanged);
    EXPECT_EQ(store.add_excluded_folder(abs("tmp")), ListEdit::done);
    EXPECT_EQ(store.add_excluded_folder("relative"), ListEdit::invalid);
    EXPECT_EQ(store.add_excluded_extension(".ISO"), ListEdit::done);
    // ".ISO" was stored as "iso", so this spelling is already in the list.
    EXPECT_EQ(store.add_excluded_extension("iso"), ListEdit::unchanged);
    EXPECT_EQ(store.add_excluded_extension("a/b"), ListEdit::invalid);
    EXPECT_EQ(store.allow_file(a, abs("a.exe"), "2027-01-03 10:00:00"), ListEdit::done);
    // An allowed file is identified by its digest. The same digest under another name and time
    // changes nothing, and the checks below find the first name and time still in place.
    EXPECT_EQ(store.allow_file(a, abs("again.exe"), "later"), ListEdit::unchanged);
    EXPECT_EQ(store.allow_file(b, abs("b.exe"), "2027-01-03 10:01:00"), ListEdit::done);
    EXPECT_EQ(store.remove_excluded_folder(abs("tmp")), ListEdit::done);
    // Removing what is not there is reported as unchanged, not as invalid.
    EXPECT_EQ(store.remove_excluded_folder(abs("tmp")), ListEdit::unchanged);
    EXPECT_EQ(store.remove_allowed_file(b), ListEdit::done);
    EXPECT_EQ(store.remove_excluded_extension("png"), ListEdit::unchanged);
  }
  // Runs the same checks on both ways of reading: a newly loaded store and the reader that needs
  // no store. Only what survived the removals may be left.
  for (const UserLists& lists : {[&] {
                                   SettingsStore again(folder);
                                   again.load();
                                   EXPECT_EQ(again.settings().theme, "dark");
                                   return again.lists();
                                 }(),
                                 read_saved_user_lists(folder)}) {
    EXPECT_EQ(lists.folders, std::vector<std::string>{abs("build")});
    EXPECT_EQ(lists.extensions, std::vector<std::string>{"iso"});
    ASSERT_EQ(lists.allowed.size(), 1u);
    EXPECT_EQ(lists.allowed[0].sha256, a);
    EXPECT_EQ(lists.allowed[0].name, abs("a.exe"));
    EXPECT_EQ(lists.allowed[0].time, "2027-01-03 10:00:00");
    EXPECT_EQ(lists.allowed_digests(), std::vector<Sha256Digest>{a});
  }
}

// A bad entry is dropped with one line and the rest kept; a settings file of an older version
// reads as empty lists and is written without them until the user makes one.
TEST_F(SavedLists, BadEntriesAreDroppedAndOldFilesReadEmpty) {
  // Dumped as JSON so that the backslash of a Windows path is escaped before it is pasted into the
  // text below.
  const std::string good = nlohmann::json(abs("good")).dump();
  const std::string digest(64, 'c');
  // Nine entries are bad, three in each list. The second copies of the good folder and of the
  // digest are duplicates, which are skipped without being named as dropped. The last of these has
  // a name of the wrong type, but its digest is valid and already known.
  testing::write_file(folder + "/settings.json", R"({"theme": "dark", "lists": {
      "excluded_folders": [)" + good + R"(, "relative", 7, null, )" +
                                                     good + R"(],
      "excluded_extensions": [".DLL", "", "x/y", 3],
      "allowed_files": [{"sha256": ")" + digest + R"(", "name": "n", "time": "t"},
                        {"sha256": "short"}, "text", {"name": "no digest"},
                        {"sha256": ")" + digest + R"(", "name": 5}],
      "future_member": true}})");
  LogCapture log;
  SettingsStore store(folder);
  store.load();
  const UserLists lists = store.lists();
  EXPECT_EQ(lists.folders, std::vector<std::string>{abs("good")});
  EXPECT_EQ(lists.extensions, std::vector<std::string>{"dll"});
  ASSERT_EQ(lists.allowed.size(), 1u);
  // The file holds the digest in lower case; it is kept as bytes and hex_upper writes it with
  // capitals.
  EXPECT_EQ(hex_upper(lists.allowed[0].sha256), std::string(64, 'C'));
  EXPECT_EQ(store.settings().theme, "dark");
  const auto dropped = lines_with(log, "用户名单中的无效项已丢弃");
  // All the bad entries share this one line, whichever list they came from.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("\"relative\""), std::string::npos);
  EXPECT_NE(dropped[0].find("\"x/y\""), std::string::npos);
  EXPECT_NE(dropped[0].find("\"short\""), std::string::npos);

  // Members of the wrong kind drop whole; the rest of the settings stand.
  testing::write_file(folder + "/settings.json",
                      R"({"theme": "dark", "lists": {"excluded_folders": "/x"}})");
  // A string where an array belongs drops that list only; the theme beside it is still read.
  SettingsStore wrong(folder);
  wrong.load();
  EXPECT_TRUE(wrong.lists().empty());
  EXPECT_EQ(wrong.settings().theme, "dark");

  testing::write_file(folder + "/settings.json", R"({"theme": "dark"})");
  SettingsStore old(folder);
  old.load();
  EXPECT_TRUE(old.lists().empty());
  EXPECT_TRUE(read_saved_user_lists(folder).empty());
  // Saving with empty lists must not add the member, so a file that never had lists stays without
  // them.
  ASSERT_TRUE(old.set_text("theme", "light"));
  EXPECT_EQ(testing::read_file(folder + "/settings.json").find("lists"), std::string::npos);
}

// The lists never grow the settings file past what the next start reads: an edit that would is
// refused and changes nothing.
TEST_F(SavedLists, AnEditThatWouldOutgrowTheFileIsRefused) {
  LogCapture log;
  SettingsStore store(folder);
  store.load();
  // With the 1 MiB limit on a settings file, names this long fill it quickly: 17 of them take
  // about 1.02 million bytes and an 18th passes 1048576.
  const std::string long_name = abs(std::string(60000, 'n'));
  ListEdit last = ListEdit::done;
  size_t added = 0;
  // The bound of 1000 only ends the loop if no edit is ever refused; the assertion after it then
  // fails.
  for (uint32_t i = 0; i < 1000 && last == ListEdit::done; ++i) {
    // Each round needs a new digest, since a repeated one would return unchanged and stop the loop
    // early.
    last = store.allow_file(sha256(std::to_string(i)), long_name, "t");
    if (last == ListEdit::done) ++added;
  }
  ASSERT_EQ(last, ListEdit::too_large);
  EXPECT_EQ(lines_with(log, "用户名单已达设置文件的上限").size(), 1u);
  // The refused entry must be gone from memory as well as from the file, so the count equals the
  // edits that reported done.
  EXPECT_EQ(store.lists().allowed.size(), added);
  // A fresh load shows that the file still lies within the size that can be read and holds every
  // accepted entry.
  SettingsStore again(folder);
  again.load();
  EXPECT_EQ(again.lists().allowed.size(), added);
}

}  // namespace
}  // namespace qorva
