// qorva-scan as a process, on a temporary install folder.
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "common/fs_path.h"
#include "common/text.h"
#include "engines/features.h"
#include "engines/tests/hash_fixtures.h"
#include "platform/install_paths.h"
#include "scan/collect.h"
#include "scan/file_check.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

namespace qorva {
namespace {

using namespace hash_testing;
using Env = std::map<std::string, std::optional<std::string>>;

#ifdef _WIN32
const std::string SCAN = std::string(QORVA_DEMO_DIR) + "/qorva-scan.exe";
#else
const std::string SCAN = std::string(QORVA_DEMO_DIR) + "/qorva-scan";
#endif

// A path as the program names it: the walk joins names with the system's separator.
std::string native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

struct Result {
  int status = -1;
  std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::multiset<std::string> set_of(const std::string& text) {
  const auto lines = lines_of(text);
  return {lines.begin(), lines.end()};
}

// The counts of the summary line on standard error: "checked", "lists_only" and "threats"
// always, and every reason of what was not checked that counts any.
using Summary = std::map<std::string, size_t>;
std::optional<Summary> summary_of(const std::string& err) {
  static const std::regex LINE(
      R"(^qorva-scan: (\d+) files? checked, (\d+) by the lists only, (\d+) threats?(; (.*))?$)");
  static const std::regex REASON(R"((\d+) ([a-z_]+))");
  std::optional<Summary> found;
  for (const auto& line : lines_of(err)) {
    std::smatch m;
    if (!std::regex_search(line, m, LINE)) continue;
    EXPECT_FALSE(found) << "two summary lines:\n" << err;
    found = Summary{{"checked", std::stoul(m[1])},
                    {"lists_only", std::stoul(m[2])},
                    {"threats", std::stoul(m[3])}};
    const std::string rest = m[5];
    for (std::sregex_iterator it(rest.begin(), rest.end(), REASON), end; it != end; ++it)
      (*found)[(*it)[2]] = std::stoul((*it)[1]);
  }
  return found;
}

// The project's version, as the top CMakeLists.txt declares it.
std::string project_version() {
  const std::string text = testing::read_file(std::string(QORVA_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(project\(QORVA VERSION ([0-9.]+))"))) return "?";
  return m[1];
}

#ifndef _WIN32
// The library of ONNX Runtime that this test (and so the program) links.
std::string onnxruntime_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&OrtGetApiBase), &info) == 0 || !info.dli_fname)
    return {};
  return info.dli_fname;
}
#endif

class QorvaScan : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = InstallPaths::under((dir_.path() / "install").string());
    black_ = write_file(dir_.file("black.exe"), "MZ" + std::string(2000, 'b'));
    white_ = write_file(dir_.file("white.msi"), std::string(2000, 'w'));
    plain_ = write_file(dir_.file("plain.txt"), std::string(2000, 'p'));
    pe_ = write_file(dir_.file("tool.exe"), "MZ" + std::string(2000, 't'));
    write_lists({black_}, {white_});
  }

  void write_lists(const std::vector<std::string>& black, const std::vector<std::string>& white) {
    auto json = [](const std::vector<std::string>& files) {
      std::string out;
      for (const auto& f : files)
        out += (out.empty() ? "\"" : ",\"") + hex_upper(*sha256_file(f)) + "\"";
      return out;
    };
    write_file(paths_.virus_db, "{\"file_hashes\":[" + json(black) + "]}");
    write_file(paths_.white_db, "[" + json(white) + "]");
  }

  void install_model(size_t features) {
    const std::string model = make_model(dir_, "pe", 0.2, 0.53);
    fs::copy_file(model, paths_.model, fs::copy_options::overwrite_existing);
    fs::copy_file(feature_list(dir_, features), paths_.config,
                  fs::copy_options::overwrite_existing);
  }

  Result scan(const std::vector<std::string>& args, const Env& env = {}, bool as_nobody = false) {
    testing::ProgramRun run;
    run.program = program_;
    run.args = args;
    run.env = env;
    run.env["QORVA_INSTALL_ROOT"] = paths_.root;
    // The words the tests expect are the engines' own, under a Chinese locale, unless a test
    // names its locale; and the settings the program reads are the test's.
    run.env.try_emplace("LANG", "zh_CN.UTF-8");
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) run.env.try_emplace(name);
    run.env.try_emplace("XDG_CONFIG_HOME", native(dir_.file("config")));
    run.env.try_emplace("APPDATA", native(dir_.file("config")));
    run.as_nobody = as_nobody;
    run.out_file = dir_.file("stdout");
    run.err_file = dir_.file("stderr");
    // A limit against a hang, not a measure: the largest runs take a minute under Wine on a
    // loaded machine.
    const auto result = testing::run_program(run, std::chrono::minutes(5));
    return {result.exited ? result.status : -1, testing::read_file(run.out_file),
            testing::read_file(run.err_file)};
  }

  // Root reads every file and lists every folder, so what must stay out of the program's reach
  // is tried as nobody when the test runs as root. Nobody may not reach the build folder or the
  // library in root's cache: the program and a link to the library go into the test's folder.
  // True: run as nobody.
  bool shut_out(Env& env) {
#ifdef _WIN32
    (void)env;
    return false;
#else
    if (!testing::can_drop_privileges()) return false;
    const std::string lib = onnxruntime_library();
    EXPECT_FALSE(lib.empty());
    const fs::path libs = dir_.file("libs");
    testing::make_folders(libs);
    ::chmod(libs.c_str(), 0755);
    const fs::path link = libs / fs::path(lib).filename();
    std::error_code ec;
    if (!fs::exists(link, ec)) {
      fs::create_hard_link(lib, link, ec);
      if (ec) fs::copy_file(lib, link);
    }
    env["LD_LIBRARY_PATH"] = libs.string();
    program_ = (libs / "qorva-scan").string();
    if (!fs::exists(program_, ec)) fs::copy_file(SCAN, program_);
    return true;
#endif
  }

  std::string file(const std::string& name, const std::string& bytes) {
    return write_file(native(dir_.file(name)), bytes);
  }
  // Bytes of `n` that no other file of a test has.
  static std::string unique(const std::string& seed, size_t n = 2000) {
    std::string bytes = "MZ" + seed;
    while (bytes.size() < n) bytes += std::to_string(bytes.size()) + seed;
    return bytes.substr(0, n);
  }

  TempFolder dir_;
  std::string program_ = SCAN;
  InstallPaths paths_;
  std::string black_, white_, plain_, pe_;
};

// A tree for folder scans: a black-listed .exe, a clean and a white-listed one, a file too
// small to count, and a black-listed file named without one of the six extensions.
struct Tree {
  std::string root, evil_exe, evil_bin, clean_exe, white_exe, small_dll, notes;
};

class QorvaScanFolders : public QorvaScan {
 protected:
  Tree make_tree(const std::string& name = "tree") {
    Tree t;
    t.root = dir_.file(name);
    t.evil_exe = file(name + "/sub/evil.exe", unique("evil"));
    t.evil_bin = file(name + "/deep/er/evil.bin", unique("evil bin"));
    t.clean_exe = file(name + "/clean.exe", unique("clean"));
    t.white_exe = file(name + "/sub/white.EXE", unique("white"));
    t.small_dll = file(name + "/small.dll", unique("small", 1023));
    t.notes = file(name + "/notes.txt", unique("notes"));
    write_lists({black_, t.evil_exe, t.evil_bin}, {white_, t.white_exe});
    return t;
  }
  static std::string hash_line(const std::string& path) {
    return path + ": 病毒库匹配 (SHA-256) (engine: hash_db)";
  }
};

TEST_F(QorvaScan, UsageErrors) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--json"},
                                             {"--bogus", plain_},
                                             {"-x", plain_},
                                             {"--features"},
                                             {"--features", plain_, pe_},
                                             {"--features", "--json", plain_},
                                             {"--features", "--all-files", plain_},
                                             {"--jobs"},
                                             {plain_, "--jobs"},
                                             {"--jobs", "0", plain_},
                                             {"--jobs", "65", plain_},
                                             {"--jobs", "8x", plain_},
                                             {"--jobs=", plain_},
                                             {"--jobs=-1", plain_},
                                             {"--model", plain_},
                                             {"--model=yes", plain_},
                                             {plain_, "--model"},
                                             {"--shard", "2/2", plain_},
                                             {"--shard", "0/0", plain_},
                                             {"--shard", "-1/4", plain_},
                                             {"--shard", "1/-4", plain_},
                                             {"--shard", "a/b", plain_},
                                             {"--shard", "1", plain_},
                                             {"--shard=1/4/2", plain_},
                                             {"--shard= 1/4", plain_},
                                             {plain_, "--shard"},
                                             {"--cap", "0", plain_},
                                             {"--cap", "x", plain_},
                                             {plain_, "--exclude"},
                                             {plain_, "--exclude-ext"},
                                             {"--exclude-ext", "", plain_},
                                             {"--exclude-ext=.", plain_},
                                             {"--exclude-ext", "a/b", plain_},
                                             {"--no-user-lists=yes", plain_},
                                             {plain_, "--move"},
                                             {plain_, "-l"},
                                             {plain_, "--files-from"},
                                             {"--features", "--infected", plain_},
                                             {"-R", plain_}}) {
    const Result r = scan(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: qorva-scan"), std::string::npos) << r.err;
  }
}

TEST_F(QorvaScan, HelpAndVersionOnStandardOutput) {
  const Result help = scan({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: qorva-scan", 0), 0u) << help.out;
  for (const char* option :
       {"--json", "--all-files", "--jobs", "--model on|off", "--features", "--version",
        "--infected", "--no-summary", "--cap N", "--exclude DIR", "--shard I/N", "FNV-1a",
        "--files-from", "--move DIR", "-l, --log FILE", "-r, --recursive", "--exclude-ext EXT",
        "--no-user-lists"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
  // Nothing is checked, even with paths beside it.
  const Result version = scan({plain_, "--version", black_});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qorva-scan " + project_version() + "\n");
  EXPECT_EQ(version.err, "");
}

TEST_F(QorvaScan, VerdictLinesAndExitStatus) {
  const Result r = scan({black_, white_, dir_.file("gone.MSI"), plain_, dir_.file("gone")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{black_ + ": 病毒库匹配", white_ + ": 白名单文件",
                                      dir_.file("gone.MSI") + ": not checked (no such file)",
                                      plain_ + ": AI引擎未启用",
                                      dir_.file("gone") + ": not checked (no such file)"}));
  // The engines' lines go to standard error, never into the results; so does the missing model.
  EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{
                                 "[病毒库] 已加载 1 个病毒特征", "[白名单] 已加载 1 个白名单特征",
                                 "[AI引擎] 模型文件不存在: " + paths_.model,
                                 "qorva-scan: not loaded: model; checking without it",
                                 "qorva-scan: 2 files checked, 1 by the lists only, 1 threat; "
                                 "2 vanished"}));

  // The model could not be loaded: nothing found, yet the run was not whole.
  EXPECT_EQ(scan({white_, plain_}).status, 2);
  install_model(261);
  EXPECT_EQ(scan({white_, plain_}).status, 0);
  // After "--" every argument is a path.
  const Result dashed = scan({"--", "--json"});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_EQ(dashed.out, "--json: not checked (no such file)\n");
}

// The verdicts' words follow the locale: the engines' own under a Chinese one, English under
// any other; --json is the same under every locale. --model off judges by the lists alone.
TEST_F(QorvaScanFolders, VerdictWordsFollowTheLocaleAndTheModelSwitch) {
  install_model(261);
  const std::string evil = file("folder/evil.exe", unique("evil"));
  const std::string odd = file("folder/odd.exe", unique("odd"));  // the model flags it
  write_lists({black_, evil}, {white_});
  const std::string folder = dir_.file("folder");
  const std::vector<std::string> files{black_, white_, plain_, pe_};
  struct Case {
    Env locale;
    std::vector<std::string> model;
    std::vector<std::string> verdicts;   // of `files`
    std::multiset<std::string> threats;  // in `folder`
  };
  const std::vector<std::string> zh{"病毒库匹配", "白名单文件", "AI检测分数: 0.2000",
                                    "AI检测分数: 0.7300"};
  const std::vector<std::string> en{"threat (black list match)", "white-listed",
                                    "safe (AI score: 0.2000)", "threat (AI score: 0.7300)"};
  const std::multiset<std::string> zh_threats{evil + ": 病毒库匹配 (SHA-256) (engine: hash_db)",
                                              odd + ": AI检测 (分数: 0.7300) (engine: heuristic)"};
  const std::multiset<std::string> en_threats{
      evil + ": black list match (SHA-256) (engine: hash_db)",
      odd + ": AI detection (score: 0.7300) (engine: heuristic)"};
  const std::vector<Case> cases = {
      {{{"LANG", "zh_CN.UTF-8"}}, {}, zh, zh_threats},
      {{{"LANG", "C"}}, {}, en, en_threats},
      {{{"LANG", std::nullopt}}, {}, en, en_threats},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, {}, zh, zh_threats},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C"}}, {}, en, en_threats},
      {{{"LANG", "zh_CN.UTF-8"}}, {"--model", "on"}, zh, zh_threats},
      {{{"LANG", "zh_CN.UTF-8"}},
       {"--model=off"},
       {"病毒库匹配", "白名单文件", "AI引擎未启用", "AI引擎未启用"},
       {evil + ": 病毒库匹配 (SHA-256) (engine: hash_db)"}},
      {{{"LANG", "C"}},
       {"--model", "off"},
       {"threat (black list match)", "white-listed", "lists only (AI detection switched off)",
        "lists only (AI detection switched off)"},
       {evil + ": black list match (SHA-256) (engine: hash_db)"}},
  };
  std::optional<std::string> json_on, json_off;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.locale) + " " + ::testing::PrintToString(c.model));
    std::vector<std::string> args = c.model;
    args.insert(args.end(), files.begin(), files.end());
    Result r = scan(args, c.locale);
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> want;
    for (size_t i = 0; i < files.size(); ++i) want.push_back(files[i] + ": " + c.verdicts[i]);
    EXPECT_EQ(lines_of(r.out), want);
    const bool off = !c.model.empty() && c.model.back().ends_with("off");
    // Switched off, the model is not even loaded, and the note says how to use it.
    EXPECT_EQ(r.err.find("[AI引擎]") == std::string::npos, off) << r.err;
    EXPECT_EQ(r.err.find("qorva-scan: the model is switched off; the lists alone judge "
                         "(--model on uses it)") != std::string::npos,
              off)
        << r.err;
    args = c.model;
    args.push_back("--infected");
    args.push_back(folder);
    r = scan(args, c.locale);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(set_of(r.out), c.threats);
    args = c.model;
    args.insert(args.end(), {"--json", "--no-summary", folder});
    args.insert(args.end(), files.begin(), files.end());
    r = scan(args, c.locale);
    std::optional<std::string>& same = off ? json_off : json_on;
    if (!same) same = r.out;
    EXPECT_EQ(set_of(r.out), set_of(*same));  // the folder's workers find in any order
  }
  ASSERT_TRUE(json_off);
  EXPECT_NE(json_off->find(R"j("state":"lists_only")j"), std::string::npos) << *json_off;
  EXPECT_NE(json_off->find(R"j("reason":"model_switched_off")j"), std::string::npos) << *json_off;
  EXPECT_NE(json_on->find(R"j("label":"AI检测 (分数: 0.7300)")j"), std::string::npos) << *json_on;
}

// Without --model the AI detection switch the user saved in the console decides; --model
// overrides it either way; a settings file that says nothing valid leaves the model on. The
// file is only read.
TEST_F(QorvaScan, TheSavedModelSwitchUnlessModelIsGiven) {
  install_model(261);
#ifdef _WIN32
  const std::string settings = dir_.file("config/QORVA/settings.json");
#else
  const std::string settings = dir_.file("config/qorva/settings.json");
#endif
  struct Case {
    const char* saved;  // null: no file
    std::vector<std::string> model;
    bool model_used;
  };
  const Case cases[] = {
      {nullptr, {}, true},
      {R"({"settings": {"s_ai": false}})", {}, false},
      {R"({"settings": {"s_ai": true}})", {}, true},
      {R"({"settings": {"s_ai": false}})", {"--model", "on"}, true},
      {R"({"settings": {"s_ai": true}})", {"--model=off"}, false},
      {R"({"settings": {"s_ai": "off"}})", {}, true},
      {R"({"settings": )", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.saved ? c.saved : "no file") + " " +
                 ::testing::PrintToString(c.model));
    fs::remove(settings);
    if (c.saved) write_file(settings, c.saved);
    std::vector<std::string> args = c.model;
    args.push_back(pe_);
    const Result r = scan(args);
    EXPECT_EQ(r.status, c.model_used ? 1 : 0) << r.err;
    EXPECT_EQ(r.out, pe_ + (c.model_used ? ": AI检测分数: 0.7300\n" : ": AI引擎未启用\n"));
    if (c.saved) {
      EXPECT_EQ(testing::read_file(settings), c.saved);
    }
    // Nothing written beside it, nothing moved aside, no folder made.
    const fs::path folder = fs::path(settings).parent_path();
    const auto entries =
        fs::exists(folder) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator())
                           : 0;
    EXPECT_EQ(entries, c.saved ? 1 : 0);
  }
}

TEST_F(QorvaScanFolders, ExitStatusOfEachKindOfPath) {
  const Tree tree = make_tree();
  const std::string clean = dir_.file("clean");
  const std::string a = file("clean/a.exe", unique("a"));
  const std::string c = file("clean/b/c.dll", unique("c"));
  testing::make_folders(dir_.file("empty"));
  const std::string gone = dir_.file("gone.exe");
  // The lists alone judge (a model that could not be loaded would make every run 2).
  const std::string listed = ": AI引擎未启用";
  const std::vector<std::string> tree_rows{hash_line(tree.evil_exe), tree.clean_exe + listed,
                                           tree.white_exe + ": 白名单文件",
                                           tree.small_dll + listed};

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
  };
  std::vector<Case> cases = {
      {"clean folder", {clean}, 0, {a + listed, c + listed}},
      {"empty folder", {dir_.file("empty")}, 0, {}},
      {"folder with a black-listed .exe", {tree.root}, 1, tree_rows},
      {"clean file", {white_}, 0, {white_ + ": 白名单文件"}},
      {"missing file", {gone}, 2, {gone + ": not checked (no such file)"}},
      {"a threat outweighs what was not checked",
       {gone, clean, black_},
       1,
       {gone + ": not checked (no such file)", a + listed, c + listed, black_ + ": 病毒库匹配"}},
  };
#ifndef _WIN32
  // FIFOs and devices are Linux's to make here.
  const std::string fifo = dir_.file("fifo.exe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened, a FIFO would block the scan until it was killed.
  cases.push_back({"FIFO", {fifo}, 2, {fifo + ": not checked (not a regular file)"}});
  cases.push_back({"device", {"/dev/null"}, 2, {"/dev/null: not checked (not a regular file)"}});
  std::vector<std::string> mixed = tree_rows;
  mixed.insert(mixed.end(), {white_ + ": 白名单文件", fifo + ": not checked (not a regular file)"});
  cases.push_back({"files and folders", {white_, tree.root, fifo}, 1, mixed});
#endif
  for (const Case& c : cases) {
    std::vector<std::string> args{"--model", "off"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = scan(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    // A folder's workers may finish its files in any order.
    EXPECT_EQ(set_of(r.out), (std::multiset<std::string>(c.out.begin(), c.out.end()))) << c.what;
    // Not a terminal: no progress line.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.what;
  }
  // Threats only.
  const Result r = scan({"--model", "off", "--infected", white_, tree.root, gone});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, hash_line(tree.evil_exe) + "\n");
}

TEST_F(QorvaScanFolders, MissingEnginesAreNamedAndNoneAtAllIsAnError) {
  const Tree tree = make_tree();
  fs::remove(paths_.white_db);
  Result r = scan({"--infected", tree.root});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qorva-scan: not loaded: white list, model; checking without them"),
            std::string::npos)
      << r.err;
  // The black list still decides; the .exe the white list would have passed is clean anyway.
  EXPECT_EQ(lines_of(r.out), std::vector<std::string>{hash_line(tree.evil_exe)});
  // Nothing found, but engines missing: the run was not whole.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {plain_}, {"--infected", tree.root + "/sub/white.EXE"}, {dir_.file("empty")}}) {
    testing::make_folders(dir_.file("empty"));
    EXPECT_EQ(scan(args).status, 2) << ::testing::PrintToString(args);
  }

  fs::remove(paths_.virus_db);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {tree.root}, {plain_}, {"--json", white_}, {dir_.file("gone")}}) {
    r = scan(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("qorva-scan: no engine could be loaded (black list, white list, "
                         "model); nothing was checked"),
              std::string::npos)
        << r.err;
  }
  // The model alone is enough to go on.
  install_model(261);
  r = scan({pe_});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("qorva-scan: not loaded: black list, white list; checking without them"),
            std::string::npos)
      << r.err;
}

TEST_F(QorvaScanFolders, AllFilesFindsWhatTheSixExtensionsMiss) {
  const Tree tree = make_tree();
  const Result plain = scan({"--infected", tree.root});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(set_of(plain.out), (std::multiset<std::string>{hash_line(tree.evil_exe)}));
  // evil.exe and white.EXE are judged whole; clean.exe and small.dll by the lists only (no
  // model); notes.txt and evil.bin are of other extensions.
  EXPECT_EQ(summary_of(plain.err),
            (Summary{{"checked", 2}, {"lists_only", 2}, {"threats", 1}, {"other_extension", 2}}))
      << plain.err;

  const Result all = scan({"--all-files", "--infected", tree.root});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(set_of(all.out),
            (std::multiset<std::string>{hash_line(tree.evil_exe), hash_line(tree.evil_bin)}));
  EXPECT_EQ(summary_of(all.err), (Summary{{"checked", 3}, {"lists_only", 3}, {"threats", 2}}))
      << all.err;
  EXPECT_EQ(summary_of(scan({"--no-summary", black_}).err), std::nullopt);
}

#ifndef _WIN32
// Windows names hold no line breaks nor escape characters.
TEST_F(QorvaScanFolders, ANameCannotForgeAResultLine) {
  const std::string root = dir_.file("forged");
  const std::string evil = file("forged/evil\n" + root + "/fine.exe: safe\x1b[2K.exe", unique("f"));
  write_lists({evil}, {});
  const Result r = scan({"--infected", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, root + "/evil\\n" + root +
                       "/fine.exe: safe\\x1b[2K.exe: 病毒库匹配 (SHA-256) (engine: hash_db)\n");
}
#endif

// Without --cap every extension is searched however many paths the first ones gave; with it,
// the console's collection: what it never searched is counted, and the run is not clean.
TEST_F(QorvaScanFolders, EveryExtensionIsSearchedUnlessCapIsGiven) {
  for (int i = 0; i < 12; ++i)
    file("big/" + std::to_string(i) + ".exe", unique("e" + std::to_string(i)));
  const std::string dll = file("big/evil.dll", unique("big dll"));
  file("big/a.sys", unique("sys"));
  write_lists({dll}, {});
  const std::string big = dir_.file("big");
  Result r = scan({"--model", "off", "--infected", big});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, hash_line(dll) + "\n");
  EXPECT_EQ(r.err.find("not searched"), std::string::npos);

  r = scan({"--model", "off", "--infected", "--cap", "10", big});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("qorva-scan: " + big + ": more than 10 paths collected, so " +
                       ".dll, .sys, .com, .scr, .msi files were not searched"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(
      summary_of(r.err),
      (Summary{{"checked", 0}, {"lists_only", 12}, {"threats", 0}, {"extension_not_searched", 2}}));
  // A cap the paths stay within changes nothing.
  EXPECT_EQ(scan({"--model", "off", "--cap=13", big}).status, 1);
}

// Every row has one shape, files named and found alike: path, state, label, engine, score and
// sha256 (null where they say nothing), and a reason when the file was not judged whole.
TEST_F(QorvaScanFolders, JsonRowsOfOneShapeForFilesFoldersAndWhatWasNotChecked) {
  install_model(261);
  const Tree tree = make_tree();
  std::vector<std::pair<std::string, std::string>> unchecked = {{dir_.file("gone"), "missing"}};
#ifndef _WIN32
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  unchecked.emplace_back(fifo, "not_a_file");
#endif
  std::vector<std::string> args = {"--json", tree.root, plain_};
  for (const auto& u : unchecked) args.push_back(u.first);
  const Result r = scan(args);
  EXPECT_EQ(r.status, 1) << r.err;

  std::map<std::string, nlohmann::ordered_json> by_path;
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  const std::vector<std::string> shape{"path", "state", "label", "engine", "score", "sha256"};
  std::vector<std::string> with_reason = shape;
  with_reason.push_back("reason");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto j = nlohmann::ordered_json::parse(lines[i]);  // every line is one JSON object
    const bool judged = j["state"] == "safe" || j["state"] == "dangerous";
    EXPECT_EQ(keys(j), judged ? shape : with_reason) << lines[i];
    by_path[j.at("path")] = j;
  }
  ASSERT_EQ(by_path.size(), 4u + 1 + unchecked.size()) << r.out;
  const auto row = [&](const std::string& path) {
    const auto& j = by_path.at(path);
    return std::vector<nlohmann::json>{j["state"], j["label"], j["engine"],
                                       j.contains("reason") ? j["reason"] : nullptr};
  };
  using V = std::vector<nlohmann::json>;
  EXPECT_EQ(row(tree.evil_exe), (V{"dangerous", "病毒库匹配 (SHA-256)", "hash_db", nullptr}));
  EXPECT_EQ(row(tree.clean_exe), (V{"dangerous", "AI检测 (分数: 0.7300)", "heuristic", nullptr}));
  EXPECT_NEAR(by_path.at(tree.clean_exe)["score"].get<double>(), 0.73, 1e-6);
  EXPECT_EQ(row(tree.white_exe), (V{"safe", nullptr, "white_list", nullptr}));
  // Below the model's size window the lists alone judge it.
  EXPECT_EQ(row(tree.small_dll), (V{"lists_only", nullptr, nullptr, "out_of_range"}));
  EXPECT_EQ(row(plain_), (V{"safe", nullptr, "heuristic", nullptr}));
  EXPECT_EQ(by_path.at(tree.evil_exe)["sha256"],
            ascii_lower(hex_upper(*sha256_file(tree.evil_exe))));
  // What was not checked says why and is never "safe".
  for (const auto& [path, why] : unchecked) {
    EXPECT_EQ(row(path), (V{"not_checked", nullptr, nullptr, why}));
    EXPECT_TRUE(by_path.at(path)["sha256"].is_null());
  }
  // The summary comes last, with the counts of the summary line, the engines and the time.
  const auto summary = nlohmann::ordered_json::parse(lines.back()).at("summary");
  EXPECT_EQ(summary["checked"], 4);  // evil.exe, clean.exe, white.EXE, plain.txt
  EXPECT_EQ(summary["lists_only"], 1);
  EXPECT_EQ(summary["threats"], 2);
  EXPECT_EQ(summary["other_extension"], 2);
  EXPECT_EQ(summary["complete"], false);  // the paths not there
  EXPECT_EQ(summary["engines"],
            (nlohmann::ordered_json{
                {"black_list", "loaded"}, {"white_list", "loaded"}, {"model", "loaded"}}));
  // The install's own content, as the console would take it.
  EXPECT_TRUE(summary["content_version"].is_number_unsigned()) << summary;
  EXPECT_EQ(summary["demonstration_content"], true) << summary;
  EXPECT_GE(summary["seconds"].get<double>(), 0.0);
}

TEST_F(QorvaScanFolders, OneJobAndEightFindTheSameThreats) {
  std::vector<std::string> black{black_};
  std::multiset<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "many/" + std::to_string(i % 4) + "/" + std::to_string(i % 7) + "/f" +
                             std::to_string(i) + (i % 2 ? ".exe" : ".dll");
    const std::string path = file(name, unique(name));
    if (i % 5 == 0) {
      black.push_back(path);
      expected.insert(hash_line(path));
    }
  }
  write_lists(black, {white_});
  std::optional<Summary> first;
  for (const char* jobs : {"1", "8", "64"}) {
    const Result r = scan({"--infected", "--jobs", jobs, dir_.file("many")});
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(set_of(r.out), expected) << "--jobs " << jobs;
    EXPECT_EQ(summary_of(r.err), (Summary{{"checked", 12}, {"lists_only", 48}, {"threats", 12}}))
        << jobs << "\n"
        << r.err;
  }
  EXPECT_EQ(set_of(scan({"--infected", "--jobs=3", dir_.file("many")}).out), expected);
}

// Under Wine the test runs as root on Linux, who reads every file whatever its rights, and
// Windows has no unprivileged user to run the program as: there this stays Linux's test.
#ifndef _WIN32
TEST_F(QorvaScanFolders, FilesThatCannotBeReadAreNeverSafe) {
  const Tree tree = make_tree();
  const std::string locked = file("tree/locked.exe", unique("locked"));
  const std::string locked_arg = file("locked.txt", unique("locked arg"));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(locked_arg.c_str(), 0), 0);
  Env env;
  const bool nobody = shut_out(env);
  Result r = scan({"--model", "off", tree.root, locked_arg}, env, nobody);
  EXPECT_EQ(r.status, 1) << r.err;  // the threat outweighs what could not be read
  const std::multiset<std::string> out = set_of(r.out);
  for (const std::string& line :
       {hash_line(tree.evil_exe), locked + ": not checked (cannot be read)",
        locked_arg + ": not checked (cannot be read)"}) {
    EXPECT_EQ(out.count(line), 1u) << line << "\n" << r.out;
  }
  EXPECT_EQ(summary_of(r.err), (Summary{{"checked", 2},
                                        {"lists_only", 2},
                                        {"threats", 1},
                                        {"other_extension", 2},
                                        {"unreadable", 2}}))
      << r.err;

  fs::remove(tree.evil_exe);
  r = scan({"--model", "off", "--infected", tree.root}, env, nobody);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(summary_of(r.err), (Summary{{"checked", 1},
                                        {"lists_only", 2},
                                        {"threats", 0},
                                        {"other_extension", 2},
                                        {"unreadable", 1}}))
      << r.err;
  r = scan({"--json", "--no-summary", locked_arg}, env, nobody);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), (nlohmann::json{{"path", locked_arg},
                                                          {"state", "not_checked"},
                                                          {"label", nullptr},
                                                          {"engine", nullptr},
                                                          {"score", nullptr},
                                                          {"sha256", nullptr},
                                                          {"reason", "unreadable"}}));
}

TEST_F(QorvaScanFolders, AFolderThatCannotBeListedIsNotClean) {
  const std::string shut = dir_.file("shut");
  file("shut/evil.exe", unique("shut"));
  ASSERT_EQ(::chmod(shut.c_str(), 0), 0);
  Env env;
  const bool nobody = shut_out(env);
  Result r = scan({shut}, env, nobody);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, shut + ": not checked (folder cannot be listed)\n");
  r = scan({"--json", shut}, env, nobody);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["state"], "not_checked");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["reason"], "unreadable");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["summary"]["complete"], false);

  // Below a folder that is scanned, one that cannot be listed hides what it holds: not clean.
  const std::string around = dir_.file("around");
  file("around/plain.exe", unique("around"));
  ASSERT_EQ(::rename(shut.c_str(), (around + "/shut").c_str()), 0);
  r = scan({"--model", "off", "--infected", around}, env, nobody);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(summary_of(r.err),
            (Summary{{"checked", 0}, {"lists_only", 1}, {"threats", 0}, {"unreadable", 1}}))
      << r.err;
  ::chmod((around + "/shut").c_str(), 0755);
}
#endif

// Depth has no limit: a black-listed program 2,100 folders deep is found and named whole.
TEST_F(QorvaScanFolders, AThreatInADeepTreeIsFound) {
  const std::string root = native(dir_.file("deep"));
  testing::make_folders(root);
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(root, depth);
  ASSERT_TRUE(deep.made());
  const std::string evil = deep.write(depth, "evil.exe", unique("deep evil"));
  ASSERT_FALSE(evil.empty());
  write_lists({evil}, {});
  const Result r = scan({root});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, hash_line(evil) + "\n");
  EXPECT_EQ(summary_of(r.err), (Summary{{"checked", 1}, {"lists_only", 0}, {"threats", 1}}))
      << r.err;
  // Named itself, or below its own folder named as the root.
  const struct {
    std::string named, line;
  } named[] = {{evil, evil + ": 病毒库匹配"}, {deep.deepest(), hash_line(evil)}};
  for (const auto& n : named) {
    SCOPED_TRACE(n.named.substr(n.named.size() - 12));
    const Result again = scan({n.named});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(again.out, n.line + "\n");
  }
}

// Links to files inside a folder are not followed (run as root, a link in a user's tree would
// hand out the digest of a file only root may read); they are counted and said. --follow-links
// follows them, and a link named on the command line is followed as any path.
TEST_F(QorvaScanFolders, LinksInsideAFolderAreCountedNotFollowedUnlessAsked) {
  const std::string secret = file("private/secret.bin", unique("root's own"));
#ifndef _WIN32
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
#endif
  const std::string root = dir_.file("user");
  file("user/plain.exe", unique("plain"));
  const std::string link = native(root + "/key.exe");
  if (!testing::make_link(secret, link)) GTEST_SKIP() << "no symbolic links can be made here";
  write_lists({secret}, {});

  Result r = scan({"--json", "--model", "off", root});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;  // plain.exe and the summary: no digest of the secret
  EXPECT_EQ(nlohmann::json::parse(lines[0])["path"], native(root + "/plain.exe"));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["summary"]["link_not_followed"], 1);
  EXPECT_EQ(summary_of(r.err),
            (Summary{{"checked", 0}, {"lists_only", 1}, {"threats", 0}, {"link_not_followed", 1}}))
      << r.err;

  r = scan({"--infected", "--follow-links", root});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, hash_line(link) + "\n");
  EXPECT_EQ(r.err.find("not followed"), std::string::npos) << r.err;

  r = scan({link});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, link + ": 病毒库匹配\n");
}

#ifndef _WIN32
// A Linux name may hold any byte but '/' and NUL: names with each byte from 0x80 to 0xFF (none
// of them UTF-8 alone) are scanned and found like any other, and named by their own bytes.
TEST_F(QorvaScanFolders, NamesWithEveryByteFrom0x80To0xFFAreScannedAndFound) {
  const std::string root = dir_.file("bytes");
  std::vector<std::string> black;
  std::multiset<std::string> expected;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string name = "bytes/n" + std::string(1, static_cast<char>(b)) + ".exe";
    black.push_back(file(name, unique(name)));
    expected.insert(hash_line(black.back()));
  }
  write_lists(black, {});
  const Result r = scan({root});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(set_of(r.out), expected);
  EXPECT_EQ(summary_of(r.err), (Summary{{"checked", 128}, {"lists_only", 0}, {"threats", 128}}))
      << r.err;
}

// A private tmpfs in a mount namespace of this test's own, where it may have one; otherwise the
// folder as it is (a sparse file costs nothing there either).
class PrivateArea {
 public:
  explicit PrivateArea(const std::string& folder) : folder_(folder) {
    testing::make_folders(folder);
    mounted_ = ::unshare(CLONE_NEWNS) == 0 &&
               ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("qorva-test", folder.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
  }
  ~PrivateArea() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// A 50 MiB file that a helper grows to 4 GiB the moment it is opened (an inotify watch on its
// opens, no FUSE): the scan reads it no further than it was long when its size was judged, so
// the digest is that of the 50 MiB. (The lists judge a file of any size below a folder, so one
// grown before its size was judged is read whole: 4 GiB of holes read in a moment.)
TEST_F(QorvaScanFolders, AFileGrownWhenItIsOpenedIsReadNoFurtherThanItWas) {
  const std::string root = dir_.file("grow");
  const PrivateArea area(root);
  std::cout << (area.mounted() ? "in a private tmpfs\n" : "in the test's folder (no tmpfs)\n");
  const std::string big = file("grow/big.exe", "MZ grows");
  fs::resize_file(big, CHECK_MAX_BYTES);
  write_lists({big}, {});
  const std::string digest = ascii_lower(hex_upper(*sha256_file(big)));

  testing::GrowOnOpen grows(big, uint64_t{1} << 32);
  const Result r = scan({"--json", "--model", "off", root});
  ASSERT_TRUE(grows.wait());
  EXPECT_EQ(fs::file_size(big), uint64_t{1} << 32);
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  if (nlohmann::json::parse(lines[0])["sha256"] != digest) {
    std::cout << "grown before its size was judged\n";
    // The helper grew it before its size was read: read whole at its new size, not listed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["state"], "lists_only");
  } else {
    std::cout << "judged at 50 MiB, then grown\n";
    // Judged at 50 MiB, read as 50 MiB: the digest of those bytes, listed black.
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["sha256"], digest);
  }
}
#endif

#ifdef _WIN32
// Names the Win32 path rules would change or refuse: an unpaired surrogate, a reserved device
// name, a trailing dot and a trailing space (made through "\\?\" paths), and a '?' from a Unix
// name under Wine. Each is walked and checked below its folder, or counted as not checked.
TEST_F(QorvaScanFolders, NamesTheWin32RulesWouldChangeAreCheckedOrCountedNotChecked) {
  const std::string root = native(dir_.file("names"));
  testing::make_folders(root);
  std::vector<std::string> made;
  std::string digests;
  for (const std::wstring& name :
       {std::wstring(L"evil\xD800.exe"), std::wstring(L"aux.exe"), std::wstring(L"evil.exe."),
        std::wstring(L"evil.exe "), std::wstring(L"nul.dll")}) {
    const std::string path = root + "\\" + windows::narrow(name);
    const std::string bytes = unique(windows::narrow(name));
    windows::Handle h(::CreateFileW((L"\\\\?\\" + windows::widen_or_throw(path)).c_str(),
                                    GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    DWORD written = 0;
    if (!h ||
        !::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      std::cout << "this system makes no file named " << shown_text(windows::narrow(name)) << "\n";
      continue;
    }
    made.push_back(path);
    digests += (digests.empty() ? "\"" : ",\"") + hex_upper(sha256(bytes)) + "\"";
  }
  // A name with '?' comes only from a Unix file system, as Wine shows it.
  const std::string source = file("source.bin", unique("question"));
  const std::string unix_root = testing::wine_unix_path(root);
  if (!unix_root.empty() &&
      testing::run_unix_command("/bin/cp \"" + testing::wine_unix_path(source) + "\" \"" +
                                unix_root + "/evil?.exe\"")) {
    testing::eventually([&] { return testing::list_folder(root).size() > made.size(); },
                        std::chrono::seconds(5));
  }
  // What the folder holds as the system lists it, each black-listed by its own bytes.
  const auto listed = testing::list_folder(root);
  std::cout << listed.size() << " names listed:";
  for (const std::string& name : listed) std::cout << " [" << shown_text(name) << "]";
  std::cout << "\n";
  // Their digests from their bytes: a plain Win32 path to them would name another file.
  write_file(paths_.virus_db, "{\"file_hashes\":[" + digests + "]}");
  // Every file, since "evil.exe." and "evil.exe " end in none of the six extensions.
  const Result r = scan({"--all-files", "--model", "off", root});
  const auto summary = summary_of(r.err);
  ASSERT_TRUE(summary) << r.err;
  std::cout << r.out << r.err;
  // Every name listed is counted and checked, each black-listed one found: opened by its name
  // below its folder, or (a Unix name Wine will not open by) by the short name the folder keeps
  // for it. What could not be would count as not checked (exit 2), never as clean.
  EXPECT_EQ(summary->at("checked") + summary->at("lists_only"), listed.size()) << r.err;
  EXPECT_EQ(summary->count("unreadable"), 0u) << r.err;
  for (const std::string& path : made) {
    EXPECT_NE(r.out.find(path + ": 病毒库匹配 (SHA-256)"), std::string::npos) << shown_text(path);
  }
  EXPECT_EQ(summary->at("threats"), made.size());
  EXPECT_EQ(r.status, 1);

  // Such names go only as they came: through "\\?\" paths, and Linux's rm.
  for (const std::string& path : made)
    ::DeleteFileW((L"\\\\?\\" + windows::widen_or_throw(path)).c_str());
  if (!unix_root.empty()) testing::run_unix_command("/bin/rm -f \"" + unix_root + "/evil?.exe\"");
  testing::eventually([&] { return testing::list_folder(root).empty(); }, std::chrono::seconds(5));
}
#endif

// Below a folder the lists judge every file whatever its size: a 68-byte listed file is found,
// and the console's size window only keeps the model away.
TEST_F(QorvaScanFolders, AListedFileOfAnySizeIsFoundBelowAFolder) {
  install_model(261);
  const std::string tiny = file("sizes/tiny.exe", unique("tiny", 68));
  const std::string small = file("sizes/small.dll", std::string(500, 's'));
  write_lists({tiny}, {});
  const Result r = scan({"--json", "--no-summary", dir_.file("sizes")});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, nlohmann::json> rows;
  for (const auto& line : lines_of(r.out)) {
    const auto j = nlohmann::json::parse(line);
    rows[j["path"]] = j;
  }
  EXPECT_EQ(rows.at(tiny)["state"], "dangerous");
  EXPECT_EQ(rows.at(tiny)["engine"], "hash_db");
  EXPECT_EQ(rows.at(small)["state"], "lists_only");
  EXPECT_EQ(rows.at(small)["reason"], "out_of_range");
}

// The administrator's flags: --exclude (by identity), -r (nothing), -l (the rows and the
// summary appended to a file), --move (the threats into a quarantine, the rest left).
TEST_F(QorvaScanFolders, ExcludeRecursiveLogAndMove) {
  const Tree tree = make_tree();
  const std::string skipped = file("tree/skip/evil2.exe", unique("evil2"));
  write_lists({black_, tree.evil_exe, skipped}, {white_, tree.white_exe});
  Result r = scan(
      {"--model", "off", "-r", "--infected", "--exclude", native(tree.root + "/skip"), tree.root});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, hash_line(tree.evil_exe) + "\n");
  EXPECT_EQ(summary_of(r.err)->at("excluded"), 1u) << r.err;

  const std::string log_file = dir_.file("scan.log");
  write_file(log_file, "earlier\n");
  const std::string quarantine = dir_.file("quarantine");
  r = scan({"--model", "off", "--json", "-l", log_file, "--move", quarantine, tree.root});
  EXPECT_EQ(r.status, 1) << r.err;
  // Both threats moved away, by the store, and said so in their rows; the rest stays.
  EXPECT_FALSE(fs::exists(tree.evil_exe));
  EXPECT_FALSE(fs::exists(skipped));
  EXPECT_TRUE(fs::exists(tree.clean_exe));
  EXPECT_TRUE(fs::exists(fs_path(quarantine) / "quarantine_info.json"));
  size_t moved_rows = 0;
  for (const auto& line : lines_of(r.out)) {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("summary")) {
      EXPECT_EQ(j["summary"]["moved"], 2);
      EXPECT_EQ(j["summary"]["not_moved"], 0);
    } else if (j["state"] == "dangerous") {
      EXPECT_EQ(j["quarantined"], true);
      ++moved_rows;
    } else {
      EXPECT_FALSE(j.contains("quarantined"));
    }
  }
  EXPECT_EQ(moved_rows, 2u);
  // The log holds what it held, then every row, the notes and the summary.
  const std::string logged = testing::read_file(log_file);
  EXPECT_EQ(logged.rfind("earlier\n", 0), 0u);
  for (const auto& line : lines_of(r.out)) EXPECT_NE(logged.find(line), std::string::npos) << line;
  EXPECT_NE(logged.find("qorva-scan: 3 files checked"), std::string::npos) << logged;

  // A log that cannot be opened ends the run before any check.
  r = scan({"-l", dir_.file("no/such/folder/log"), tree.root});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// The lists the user keeps in the console apply unless --no-user-lists: below a folder the
// excluded folders are not entered and the excluded extensions not collected (both counted as
// excluded), and an allowed file is safe however the black list judges it. A file named on the
// command line is checked wherever it lies. The settings file is only read.
TEST_F(QorvaScanFolders, TheUsersListsUnlessLeftOut) {
  const Tree tree = make_tree();
  const std::string allowed = file("tree/allowed.exe", unique("allowed"));
  write_lists({black_, tree.evil_exe, tree.evil_bin, allowed}, {white_, tree.white_exe});
#ifdef _WIN32
  const std::string settings = dir_.file("config/QORVA/settings.json");
#else
  const std::string settings = dir_.file("config/qorva/settings.json");
#endif
  const nlohmann::json saved = {
      {"lists",
       {{"excluded_folders", {native(tree.root + "/sub")}},
        {"excluded_extensions", {"BIN", 5}},
        {"allowed_files",
         {{{"sha256", hex_upper(*sha256_file(allowed))}, {"name", allowed}},
          {{"sha256", ascii_lower(hex_upper(*sha256_file(black_)))}}}}}}};
  write_file(settings, saved.dump(1));
  const std::string saved_text = testing::read_file(settings);

  struct Case {
    std::vector<std::string> options;
    int status;
    std::set<std::string> threats;  // file names of the dangerous rows
    bool allowed_safe;              // allowed.exe's row is safe by user_allow
    size_t excluded;
  };
  const Case cases[] = {
      // sub/ (evil.exe, white.EXE) is one folder, evil.bin one file.
      {{}, 0, {}, true, 2},
      {{"--no-user-lists"}, 1, {"evil.exe", "evil.bin", "allowed.exe"}, false, 0},
      {{"--no-user-lists", "--exclude-ext", ".Bin"}, 1, {"evil.exe", "allowed.exe"}, false, 1},
      // The command line's extensions join the user's.
      {{"--exclude-ext=exe"}, 0, {}, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args{"--json", "--model", "off", "--all-files"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(tree.root);
    const Result r = scan(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::set<std::string> threats;
    std::optional<nlohmann::json> summary, allowed_row;
    for (const auto& line : lines_of(r.out)) {
      const auto j = nlohmann::json::parse(line);
      if (j.contains("summary")) {
        summary = j["summary"];
        continue;
      }
      const std::string path = j["path"];
      if (j["state"] == "dangerous") threats.insert(fs_path(path).filename().string());
      if (path == native(allowed)) allowed_row = j;
    }
    EXPECT_EQ(threats, c.threats) << r.out;
    ASSERT_TRUE(summary) << r.out;
    EXPECT_EQ((*summary)["excluded"], c.excluded);
    EXPECT_EQ(summary_of(r.err)->count("excluded") ? summary_of(r.err)->at("excluded") : 0u,
              c.excluded)
        << r.err;
    if (c.allowed_safe) {
      ASSERT_TRUE(allowed_row) << r.out;
      EXPECT_EQ((*allowed_row)["state"], "safe");
      EXPECT_EQ((*allowed_row)["engine"], "user_allow");
    }
  }

  // Named on the command line: the allowed file is safe in the user's words, the file in an
  // excluded folder is checked all the same.
  Result r = scan({"--model", "off", black_, tree.evil_exe});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{black_ + ": 用户允许的文件",
                                                       tree.evil_exe + ": 病毒库匹配"}));
  r = scan({"--model", "off", black_}, {{"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, black_ + ": allowed by the user\n");
  r = scan({"--model", "off", "--no-user-lists", black_});
  EXPECT_EQ(r.status, 1) << r.err;

  // Only read: the file as it was, nothing beside it.
  EXPECT_EQ(testing::read_file(settings), saved_text);
  const fs::path folder = fs::path(settings).parent_path();
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// --files-from takes names one a line, or NUL-separated; a name not there is not checked.
TEST_F(QorvaScanFolders, FilesFromAListOfNames) {
  const Tree tree = make_tree();
  const std::string gone = dir_.file("gone.exe");
  for (const char separator : {'\n', '\0'}) {
    SCOPED_TRACE(separator ? "lines" : "NUL");
    std::string names;
    for (const std::string& n : {tree.evil_exe, tree.white_exe, gone, tree.evil_bin})
      names += n + separator;
    if (separator == '\n') names += "\r\n";  // an empty line, as a text editor may leave
    const std::string list = write_file(dir_.file("names"), names);
    Result r = scan({"--model", "off", "--json", "--files-from", list});
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, nlohmann::json> rows;
    const auto lines = lines_of(r.out);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const auto j = nlohmann::json::parse(lines[i]);
      rows[j["path"]] = j;
    }
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows.at(tree.evil_exe)["state"], "dangerous");
    EXPECT_EQ(rows.at(tree.evil_bin)["state"], "dangerous");  // any name, as listed
    EXPECT_EQ(rows.at(tree.white_exe)["state"], "safe");
    EXPECT_EQ(rows.at(gone)["state"], "not_checked");
    EXPECT_EQ(rows.at(gone)["reason"], "vanished");
    const auto summary = nlohmann::json::parse(lines.back())["summary"];
    EXPECT_EQ(summary["vanished"], 1);
    EXPECT_EQ(summary["complete"], false);
    // A name not there, and no threat: not clean.
    write_file(list, tree.white_exe + separator + gone + separator);
    EXPECT_EQ(scan({"--model", "off", "--files-from", list}).status, 2);
  }
  EXPECT_EQ(scan({"--files-from", dir_.file("no such list")}).status, 2);
}

// N shards of one folder give the rows of one scan between them, each file once, on every
// system (the hash is of the path below the folder).
TEST_F(QorvaScanFolders, TheShardsOfAFolderMakeUpOneScan) {
  std::vector<std::string> black{black_};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "share/" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".exe";
    const std::string path = file(name, unique(name));
    if (i % 4 == 0) black.push_back(path);
  }
  write_lists(black, {});
  const std::string share = dir_.file("share");
  const Result whole = scan({"--model", "off", "--json", "--no-summary", share});
  EXPECT_EQ(whole.status, 1);
  std::multiset<std::string> joined;
  size_t other = 0;
  for (int i = 0; i < 3; ++i) {
    const Result part =
        scan({"--model", "off", "--json", "--shard", std::to_string(i) + "/3", share});
    auto lines = lines_of(part.out);
    ASSERT_FALSE(lines.empty());
    other += nlohmann::json::parse(lines.back())["summary"]["other_shard"].get<size_t>();
    lines.pop_back();
    EXPECT_LT(lines.size(), 30u);
    joined.insert(lines.begin(), lines.end());
  }
  EXPECT_EQ(joined, set_of(whole.out));
  EXPECT_EQ(other, 2u * 40);
  // The share of each file is the same on every system: f7.exe below "share/1" is in shard
  // FNV-1a("1/f7.exe") % 3.
  const Result mine = scan({"--model", "off", "--json", "--no-summary", "--shard",
                            std::to_string(shard_hash("1/f7.exe") % 3) + "/3", share});
  EXPECT_NE(mine.out.find("f7.exe\""), std::string::npos);
}

TEST_F(QorvaScan, FourThousandArgumentsWithTheModel) {
  install_model(261);
  // A Windows command line holds 32767 characters: there as many as fit.
#ifdef _WIN32
  const size_t count = std::min<size_t>(4000, (32000 - SCAN.size()) / (plain_.size() + 3) - 1);
#else
  const size_t count = 4000;
#endif
  std::vector<std::string> args(count, plain_);
  args.push_back(pe_);
  // ONNX Runtime reads these to decide on its telemetry; the product must not depend on them.
  Env env;
  for (const char* name :
       {"CI", "TF_BUILD", "GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "TRAVIS", "JENKINS_URL",
        "CODEBUILD_BUILD_ID", "BUILDKITE", "TEAMCITY_VERSION", "APPVEYOR", "BITBUCKET_BUILD_NUMBER",
        "SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", "ORT_RUNNING_UNIT_TESTS", "XDG_CACHE_HOME"}) {
    env[name] = std::nullopt;
  }
  env["ORT_DISABLE_TELEMETRY"] = "0";
  const std::string home = dir_.file("home"), tmp = dir_.file("tmp");
  testing::make_folders(home);
  testing::make_folders(tmp);
  env["HOME"] = home;
  env["TMPDIR"] = tmp;

  const Result r = scan(args, env);
  ASSERT_EQ(r.status, 1) << r.err;  // it exits, and tool.exe is the model's threat
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), count + 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), plain_ + ": AI检测分数: 0.2000"),
            static_cast<std::ptrdiff_t>(count));
  EXPECT_EQ(lines.back(), pe_ + ": AI检测分数: 0.7300");
  // Nothing about this machine or run is kept for upload: no device id, no event store, no log.
  EXPECT_EQ(testing::list_folder(home), std::vector<std::string>{});
  EXPECT_EQ(testing::list_folder(tmp), std::vector<std::string>{});
}

#ifndef _WIN32
// Runs the program with standard error on a terminal of its own; what the terminal showed.
Result scan_on_terminal(const std::vector<std::string>& args, const std::string& root,
                        const std::string& out_file) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  std::vector<std::string> text{SCAN};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The engines' words, and settings of the test's own (none saved).
  std::vector<std::string> env_text{"QORVA_INSTALL_ROOT=" + root, "LANG=zh_CN.UTF-8",
                                    "XDG_CONFIG_HOME=" + root + "/config"};
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    if (name != "QORVA_INSTALL_ROOT" && name != "XDG_CONFIG_HOME" && name != "LANGUAGE" &&
        !name.starts_with("LC_") && name != "LANG")
      env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(125);
    ::close(master);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  Result r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program closed the terminal
    r.err.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_file(out_file);
  return r;
}

TEST_F(QorvaScanFolders, ProgressOnlyOnATerminalAndErasedBeforeTheSummary) {
  const Tree tree = make_tree();
  for (int i = 0; i < 40; ++i)
    file("tree/more/m" + std::to_string(i) + ".exe", unique("m" + std::to_string(i)));
  const Result r = scan_on_terminal({"--infected", tree.root}, paths_.root, dir_.file("stdout"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, hash_line(tree.evil_exe) + "\n");
  const std::string ERASE = "\r\033[K";
  ASSERT_NE(r.err.find(ERASE + "qorva-scan: collecting " + tree.root), std::string::npos) << r.err;
  // The last progress line is erased: after it come whole lines only, the summary last.
  const std::string tail = r.err.substr(r.err.rfind(ERASE) + ERASE.size());
  EXPECT_EQ(tail.find("collecting"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("to check"), std::string::npos) << tail;
  const std::string summary =
      "qorva-scan: 2 files checked, 42 by the lists only, 1 threat; 2 other_extension";
  EXPECT_EQ(tail.substr(tail.size() - summary.size() - 2), summary + "\r\n") << tail;
}
#endif

TEST_F(QorvaScan, JsonLinesWithTheModel) {
  install_model(261);
  std::vector<std::string> args = {"--json", plain_, pe_, black_};
#ifndef _WIN32
  // A name that is not UTF-8: Linux's alone (Windows names are UTF-16).
  args.push_back(write_file(dir_.file("bad\xFFname.exe"), "MZ" + std::string(2000, 'o')));
#endif
  const Result r = scan(args);
  EXPECT_EQ(r.status, 1);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), args.size()) << r.out << r.err;  // and the summary
  EXPECT_EQ(lines[0].rfind("{\"path\":", 0), 0u);          // keys in their order
  const auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "state", "label", "engine", "score", "sha256"}));
  struct Expected {
    std::string path;
    std::string state;
    nlohmann::json label;
    std::string engine;
    nlohmann::json score;
  };
  std::vector<Expected> expected = {
      {plain_, "safe", nullptr, "heuristic", 0.2f},
      {pe_, "dangerous", "AI检测 (分数: 0.7300)", "heuristic", 0.2f + 0.53f},
      {black_, "dangerous", "病毒库匹配 (SHA-256)", "hash_db", nullptr},
      // A name that is not UTF-8 shows each such byte, as the console does.
      {dir_.file("bad\\xffname.exe"), "dangerous", "AI检测 (分数: 0.7300)", "heuristic",
       0.2f + 0.53f}};
  expected.resize(lines.size() - 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["path"], expected[i].path);
    EXPECT_EQ(j["state"], expected[i].state);
    EXPECT_EQ(j["label"], expected[i].label);
    EXPECT_EQ(j["engine"], expected[i].engine);
    if (expected[i].score.is_null()) {
      EXPECT_TRUE(j["score"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(j["score"].get<double>(), expected[i].score.get<double>());
    }
    EXPECT_EQ(j["sha256"], ascii_lower(hex_upper(*sha256_file(i < 3 ? args[i + 1] : args[4]))));
  }
  EXPECT_EQ(nlohmann::json::parse(lines.back())["summary"]["threats"], expected.size() - 1);
  EXPECT_NE(r.err.find("[AI引擎] 模型加载成功"), std::string::npos) << r.err;
  EXPECT_EQ(scan({"--json", plain_}).status, 0);
}

TEST_F(QorvaScan, FeaturesAtFullPrecision) {
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  content.replace(0, 2, "MZ");
  const std::string file = write_file(dir_.file("f.bin"), content);
  const std::string small = write_file(dir_.file("small.bin"), std::string(1023, 'x'));

  // The feature list alone decides the length; no model is installed here.
  write_file(paths_.config, testing::read_file(feature_list(dir_, 300)));
  Result r = scan({"--features", file});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto printed = nlohmann::json::parse(r.out);
  const auto expected = extract_file_features(file, 300);
  ASSERT_TRUE(expected);
  ASSERT_EQ(printed.size(), 300u);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(printed[i].get<double>(), (*expected)[i]) << "position " << i;  // bit for bit
  }
  EXPECT_EQ(scan({"--features", small}).out, "null\n");
  EXPECT_EQ(scan({"--features", dir_.file("missing")}).out, "null\n");
  // A feature list without a length: no vector at all. No feature list: an empty one.
  write_file(paths_.config, "5");
  EXPECT_EQ(scan({"--features", file}).out, "null\n");
  fs::remove(paths_.config);
  EXPECT_EQ(scan({"--features", file}).out, "[]\n");
}

}  // namespace
}  // namespace qorva
