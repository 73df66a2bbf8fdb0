// Where the installed files are: under QORVA_INSTALL_ROOT or the executable's own folder, with
// the platform's separators; the profile folder as USERPROFILE gives it, even empty.
#include "platform/install_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/test_support.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Nothing creates this folder, so the tests below compare path text only and need no installation
// on the machine.
constexpr const char* ROOT = "C:\\Program Files\\talvo";
#else
constexpr const char* ROOT = "/opt/qorva";
#endif

TEST(InstallPaths, EveryInstalledFileLiesUnderTheRootWithTheSystemsSeparators) {
  const InstallPaths p = InstallPaths::under(ROOT);
  const std::string r = ROOT;
#ifdef _WIN32
  EXPECT_EQ(p.html, r + "\\UI\\index.html");
  EXPECT_EQ(p.model, r + "\\Engine\\Brelm Model.onnx");
  EXPECT_EQ(p.virus_db, r + "\\Engine\\virus\\virus-SHA-256\\black\\QORVA Security-virus.json");
  EXPECT_EQ(p.white_db, r + "\\Engine\\virus\\virus-SHA-256\\white\\QORVA Security-white.json");
  EXPECT_EQ(p.junk_cleaner, r + "\\QORVA-垃圾清理.exe");
  EXPECT_EQ(p.console, r + "\\QORVA.exe");
  EXPECT_EQ(p.scanner, r + "\\qorva-scan.exe");
  EXPECT_EQ(p.memory_cleaner, r + "\\QORVA-内存清理.exe");
  EXPECT_EQ(join_path("C:\\", "x"), "C:\\x");
  EXPECT_EQ(join_path("C:/a/", "x"), "C:/a/x");
#else
  EXPECT_EQ(p.html, r + "/UI/index.html");
  EXPECT_EQ(p.model, r + "/Engine/Brelm Model.onnx");
  EXPECT_EQ(p.virus_db, r + "/Engine/virus/virus-SHA-256/black/QORVA Security-virus.json");
  EXPECT_EQ(p.white_db, r + "/Engine/virus/virus-SHA-256/white/QORVA Security-white.json");
  EXPECT_EQ(p.junk_cleaner, r + "/QORVA-垃圾清理");
  EXPECT_EQ(p.console, r + "/QORVA");
  EXPECT_EQ(p.scanner, r + "/qorva-scan");
  EXPECT_EQ(p.memory_cleaner, r + "/QORVA-内存清理");
  EXPECT_EQ(join_path("/", "x"), "/x");
#endif
  EXPECT_EQ(p.root, r);
  EXPECT_EQ(p.icon, join_path(r, "talvoLOGO.ico"));
  EXPECT_EQ(p.config, join_path(join_path(r, "Engine"), "Brelm Model setup.json"));
  EXPECT_EQ(join_path("", "name"), "name");
}

TEST(InstallPaths, TheRootIsTheNamedOneOrTheExecutablesFolder) {
  testing::ScopedEnv env("QORVA_INSTALL_ROOT", ROOT);
  EXPECT_EQ(install_root(), ROOT);
  // An empty value must count as no value, or the install root would be an empty path.
  for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("QORVA_INSTALL_ROOT", unset);
    const fs::path exe = executable_path();
    ASSERT_TRUE(fs::exists(exe)) << exe;
    // Compared as paths, not strings, so a difference in separator style alone does not fail the
    // test.
    EXPECT_EQ(fs::path(install_root()), exe.parent_path());
  }
}

TEST(InstallPaths, TheProfileIsUserprofileAsGivenEvenEmpty) {
  testing::ScopedEnv env("USERPROFILE", "/home/someone");
  EXPECT_EQ(profile_folder(), "/home/someone");
  env.set("USERPROFILE", "");
  EXPECT_EQ(profile_folder(), "");
  // Only a missing variable reaches the fallback, unlike the install root, where an empty one does
  // as well.
  env.set("USERPROFILE", std::nullopt);
#ifdef _WIN32
  EXPECT_EQ(profile_folder(), "C:\\Users");
#else
  env.set("HOME", "/home/me");
  EXPECT_EQ(profile_folder(), "/home/me");
#endif
}

TEST(InstallPaths, TheSettingsFolderIsTheUsersConfigFolder) {
#ifdef _WIN32
  testing::ScopedEnv env("APPDATA", "C:\\Users\\me\\AppData\\Roaming");
  EXPECT_EQ(user_settings_folder(), "C:\\Users\\me\\AppData\\Roaming\\QORVA");
  // Unset, the system's roaming folder (under Wine the prefix's own).
  env.set("APPDATA", std::nullopt);
  const std::string known = user_settings_folder();
  EXPECT_TRUE(known.ends_with("\\AppData\\Roaming\\QORVA")) << known;
#else
  struct Case {
    std::optional<std::string> config, home;
    std::string folder;
  };
  const Case cases[] = {
      {"/cfg", "/home/me", "/cfg/qorva"},
      {"/cfg/", "/home/me", "/cfg/qorva"},
      // Relative or empty: not a base folder, as the base-directory rules say.
      {"cfg", "/home/me", "/home/me/.config/qorva"},
      {"", "/home/me", "/home/me/.config/qorva"},
      {std::nullopt, "/home/me", "/home/me/.config/qorva"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("XDG_CONFIG_HOME", c.config);
    env.set("HOME", c.home);
    EXPECT_EQ(user_settings_folder(), c.folder)
        << c.config.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
#endif
}

TEST(InstallPaths, AFileNameIsCutOnlyAtThisSystemsSeparators) {
  struct Case {
    const char* path;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"/home/a/tool", "tool"},
      {"name", "name"},
      {"dir/", ""},
#ifdef _WIN32
      {"C:\\Users\\a\\setup.exe", "setup.exe"},
      {"C:\\Users/a\\back\\nslash.msi", "nslash.msi"},
#else
      // A backslash is a character of a Linux name: the name is shown whole.
      {"/home/a/back\\nslash.msi", "back\\nslash.msi"},
      {"C:\\Users\\a\\setup.exe", "C:\\Users\\a\\setup.exe"},
      {"/home/a\\b/c\\d.exe", "c\\d.exe"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace qorva
