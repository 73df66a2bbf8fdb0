// Another local user against the store: the console's user (root here) quarantines and restores
// files of a folder it shares with `nobody`, who swaps names for links, hard links and folders
// in between, or exchanges a file and a link without pause. Whatever happens, the store acts on
// the file that was checked or refuses; nothing of the user's private file is read, written or
// sealed. Then the store run by `nobody` on files it cannot seal or remove.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/file_ops.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using testing::LogCapture;
using testing::make_folders;
using testing::NOBODY;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

const std::string INFO = QUARANTINE_INFO_NAME;
const std::string EVIL = "MZ the attacker's program";

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// What a check of this content read at this name, taken from the entry itself (no link
// followed, nothing read through one).
CheckedFile checked_entry(const std::string& path, const std::string& content) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  return {identity_of(st), sha256(content)};
}

// The user's private file (0644 inside a 0700 folder), a folder shared with nobody (nobody's,
// sticky and open to all, as /tmp is), and the store.
struct Scene {
  TempFolder tmp;
  std::string home = tmp / "home";
  std::string secret = home + "/taxes.txt";
  std::string shared = tmp / "shared";
  std::string q = tmp / "q";
  LogCapture log;
  QuarantineManager store{q};
  struct stat secret_before {};

  Scene() {
    make_folders(home);
    ::chmod(home.c_str(), 0700);
    write_file(secret, "the user's own numbers");
    ::chmod(secret.c_str(), 0644);
    // A last access before the last change: any read of it now moves its access time.
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ::utimensat(AT_FDCWD, secret.c_str(), times, 0);
    ::lstat(secret.c_str(), &secret_before);
    make_folders(shared);
    testing::give_to_nobody(shared);
    ::chmod(shared.c_str(), 01777);
  }

  std::string in_shared(const std::string& name) const { return shared + "/" + name; }

  // A file of nobody's in the shared folder.
  std::string plant(const std::string& name, const std::string& content = EVIL) const {
    const std::string path = in_shared(name);
    write_file(path, content);
    testing::give_to_nobody(path);
    return path;
  }

  void expect_secret_untouched() const {
    struct stat st {};
    ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, secret_before.st_ino);
    EXPECT_EQ(st.st_mode, secret_before.st_mode) << "the private file was sealed or changed";
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_atim.tv_sec, secret_before.st_atim.tv_sec) << "the private file was read";
    EXPECT_EQ(st.st_mtim.tv_sec, secret_before.st_mtim.tv_sec);
    char mark[16];
    EXPECT_LT(::lgetxattr(secret.c_str(), "user.qorva.mode", mark, sizeof mark), 0);
    EXPECT_EQ(testing::list_folder(home), std::vector<std::string>{"taxes.txt"});
  }

  // Every entry in the quarantine folder is a regular file of ours, sealed.
  void expect_quarantine_clean() const {
    for (const std::string& name : testing::quarantine_names(q)) {
      struct stat st {};
      ASSERT_EQ(::lstat((q + "/" + name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is no regular file";
      EXPECT_EQ(st.st_uid, ::geteuid()) << name;
      if (name != INFO) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      }
    }
  }
};

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(QuarantineAttack, AFileSwappedForALinkOrAHardLinkIsRefused) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  struct Case {
    const char* what;
    std::function<void(Scene&, const std::string& flagged)> swap;
    bool hard_link = false;  // the test's own second name of the private file, removed after
  };
  const std::vector<Case> cases = {
      {"a symbolic link to the private file",
       [](Scene& s, const std::string& flagged) {
         testing::run_unprivileged([&] {
           ASSERT_EQ(::unlink(flagged.c_str()), 0);
           ASSERT_EQ(::symlink(s.secret.c_str(), flagged.c_str()), 0);
         });
       }},
      {"a hard link to the private file",
       [](Scene& s, const std::string& flagged) {
         testing::run_unprivileged([&] { ASSERT_EQ(::unlink(flagged.c_str()), 0); });
         // The kernel keeps nobody from linking a file it may not write; the attack stands
         // for one that could, as on a system without that guard.
         ASSERT_EQ(::link(s.secret.c_str(), flagged.c_str()), 0);
       },
       true},
      {"another file of the attacker's",
       [](Scene& s, const std::string& flagged) {
         testing::run_unprivileged([&] { ASSERT_EQ(::unlink(flagged.c_str()), 0); });
         s.plant("setup.msi", "MZ something else, never checked");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const std::string flagged = s.plant("setup.msi");
    const CheckedFile checked = checked_entry(flagged, EVIL);
    c.swap(s, flagged);
    struct stat swapped {};
    ASSERT_EQ(::lstat(flagged.c_str(), &swapped), 0);

    EXPECT_FALSE(s.store.add_file_copy(flagged, "MSI文件 (直接判毒)", checked));
    const auto failed = s.log.starting_with("[隔离区] 隔离失败: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("changed since it was checked"), std::string::npos) << failed[0];
    EXPECT_TRUE(s.store.get_items().empty());
    EXPECT_TRUE(testing::quarantine_names(s.q).empty());
    // What stands at the name stays as it stands.
    struct stat after {};
    ASSERT_EQ(::lstat(flagged.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, swapped.st_ino);
    EXPECT_EQ(after.st_mode, swapped.st_mode);
    if (c.hard_link) {
      ASSERT_EQ(::unlink(flagged.c_str()), 0);
    }
    s.expect_secret_untouched();
  }
}

// With nothing read by the check (an .msi file judged by its name alone) the store still never
// takes a link: it acts on what it opens itself, and a link it does not open.
TEST(QuarantineAttack, WithoutACheckALinkIsStillNeverTaken) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  Scene s;
  const std::string flagged = s.in_shared("setup.msi");
  testing::run_unprivileged([&] { ASSERT_EQ(::symlink(s.secret.c_str(), flagged.c_str()), 0); });
  EXPECT_FALSE(s.store.add_file_copy(flagged, "MSI文件 (直接判毒)"));
  EXPECT_EQ(s.log.starting_with("[隔离区] 隔离失败: ").size(), 1u);
  EXPECT_TRUE(is_link(flagged));
  EXPECT_TRUE(testing::quarantine_names(s.q).empty());
  s.expect_secret_untouched();
}

// Before a restore the attacker puts links where the file and its ".restored" names would go:
// the restore writes a new file under the next free name and never through a link.
TEST(QuarantineAttack, RestoreNeverWritesThroughALink) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  Scene s;
  const std::string flagged = s.plant("setup.msi");
  ASSERT_TRUE(s.store.add_file_copy(flagged, "t", checked_entry(flagged, EVIL)));
  testing::run_unprivileged([&] {
    for (const std::string& name : {flagged, flagged + ".restored"}) {
      ASSERT_EQ(::symlink(s.secret.c_str(), name.c_str()), 0);
    }
  });
  ASSERT_TRUE(s.store.restore_file(s.store.get_items().at(0)["id"]));
  EXPECT_TRUE(is_link(flagged));
  EXPECT_TRUE(is_link(flagged + ".restored"));
  EXPECT_FALSE(is_link(flagged + ".restored_1"));
  EXPECT_EQ(read_file(flagged + ".restored_1"), EVIL);
  s.expect_secret_untouched();
}

// A folder on the way swapped for a link of the attacker's before a restore: the restore
// writes nowhere but the real folder, or fails and keeps the item.
TEST(QuarantineAttack, RestoreNeverFollowsAFolderSwappedForALink) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  Scene s;
  const std::string box = s.in_shared("box");
  make_folders(box);
  testing::give_to_nobody(box);
  const std::string flagged = box + "/setup.msi";
  write_file(flagged, EVIL);
  testing::give_to_nobody(flagged);
  ASSERT_TRUE(s.store.add_file_copy(flagged, "t", checked_entry(flagged, EVIL)));
  testing::run_unprivileged([&] {
    ASSERT_EQ(::rename(box.c_str(), (box + ".old").c_str()), 0);
    ASSERT_EQ(::symlink(s.home.c_str(), box.c_str()), 0);
  });
  const std::string id = s.store.get_items().at(0)["id"];
  EXPECT_FALSE(s.store.restore_file(id));
  const auto failed = s.log.starting_with("[隔离区] 恢复失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("belongs to another user"), std::string::npos) << failed[0];
  EXPECT_EQ(s.store.get_items().size(), 1u);
  EXPECT_TRUE(testing::list_folder(box + ".old").empty());
  s.expect_secret_untouched();

  // Once the real folder is back the restore goes there.
  testing::run_unprivileged([&] {
    ASSERT_EQ(::unlink(box.c_str()), 0);
    ASSERT_EQ(::rename((box + ".old").c_str(), box.c_str()), 0);
  });
  ASSERT_TRUE(s.store.restore_file(id));
  EXPECT_EQ(read_file(flagged), EVIL);
}

// A link that only root or the user can have made (a moved home, /var/run) is followed.
TEST(QuarantineAttack, ALinkOfTheUsersOwnOnTheWayIsFollowed) {
  TempFolder tmp;
  LogCapture quiet;
  make_folders(tmp / "real");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "via").c_str()), 0);
  const std::string path = tmp / "via/gone/a.exe";
  write_file(path, EVIL);
  QuarantineManager store(tmp / "q");
  ASSERT_TRUE(store.add_file_copy(path, "t", checked_entry(path, EVIL)));
  testing::remove_tree(tmp / "real/gone");
  ASSERT_TRUE(store.restore_file(store.get_items().at(0)["id"]));
  EXPECT_EQ(read_file(tmp / "real/gone/a.exe"), EVIL);
}

// nobody exchanges the flagged file and a link to the private file as fast as it can while the
// store quarantines and restores the file again and again: every quarantine takes the checked
// file or refuses; no link is ever moved and no target sealed.
TEST(QuarantineAttack, AnExchangeLoopNeverGetsALinkMovedOrATargetSealed) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "the user's file (moved by a rename)" : "nobody's file (copied)");
    Scene s;
    const std::string file = s.in_shared("file"), link = s.in_shared("link");
    write_file(file, EVIL);
    if (!ours) testing::give_to_nobody(file);
    testing::run_unprivileged([&] { ASSERT_EQ(::symlink(s.secret.c_str(), link.c_str()), 0); });

    std::fflush(nullptr);
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
      if (!testing::drop_to_nobody()) ::_exit(3);
      const int dir = ::open(s.shared.c_str(), O_RDONLY | O_DIRECTORY);
      for (;;) ::renameat2(dir, "file", dir, "link", RENAME_EXCHANGE);
    }
    // Ended however the test ends: it is our own child.
    struct Stop {
      pid_t pid;
      ~Stop() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } stop{attacker};

    int quarantined = 0, refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
      // What the check read: the one regular file of the two names, as it stands.
      struct stat a {
      }, b{};
      if (::lstat(file.c_str(), &a) != 0 || ::lstat(link.c_str(), &b) != 0) continue;
      const struct stat& real = S_ISREG(a.st_mode) ? a : b;
      const CheckedFile checked{identity_of(real), sha256(EVIL)};
      if (!s.store.add_file_copy(file, "t", checked)) {
        ++refused;
        continue;
      }
      ++quarantined;
      s.expect_quarantine_clean();
      const auto items = s.store.get_items();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(read_file(items[0]["quarantined_path"].get<std::string>()), EVIL);
      ASSERT_TRUE(s.store.restore_file(items[0]["id"]))
          << (s.log.lines().empty() ? "" : s.log.lines().back());
    }
    ASSERT_EQ(::kill(attacker, SIGKILL), 0);
    ASSERT_EQ(::waitpid(attacker, nullptr, 0), attacker);
    stop.pid = 0;
    std::printf("%s: %d quarantined, %d refused\n", ours ? "ours" : "nobody's", quarantined,
                refused);
    EXPECT_GT(quarantined + refused, 0);
    EXPECT_TRUE(s.log.starting_with("[隔离区] 恢复失败").empty());
    // The two names still hold the file and the link, in one order or the other.
    const bool file_is_link = is_link(file);
    EXPECT_NE(file_is_link, is_link(link));
    EXPECT_EQ(read_file(file_is_link ? link : file), EVIL);
    s.expect_secret_untouched();
  }
}

// The store of a user who may not seal or remove the file: a file of another owner is held as
// a sealed copy of the user's own, and a file that cannot leave its folder is not quarantined.
TEST(QuarantineAttack, WhatTheUserCannotSealOrRemove) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  struct Case {
    const char* what;
    mode_t folder_mode;
    bool folder_nobodys, file_nobodys;
    bool quarantined;
  };
  const std::vector<Case> cases = {
      {"root's 0777 file in nobody's folder: a sealed copy of nobody's", 0755, true, false, true},
      {"root's file in root's sticky folder: it cannot go, so it is not taken", 01777, false, false,
       false},
      {"nobody's own file in root's sticky folder: moved", 01777, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    const std::string folder = tmp / "in", q = tmp / "q", path = tmp / "in/a.exe";
    write_file(path, EVIL);
    ::chmod(path.c_str(), 0777);
    ::chmod(folder.c_str(), c.folder_mode);
    if (c.folder_nobodys) testing::give_to_nobody(folder);
    if (c.file_nobodys) testing::give_to_nobody(path);
    make_folders(q);
    testing::give_to_nobody(q);
    testing::run_unprivileged([&] {
      LogCapture log;
      QuarantineManager store(q);
      EXPECT_EQ(store.add_file_copy(path, "t", checked_entry(path, EVIL)).ok, c.quarantined);
      if (!c.quarantined) {
        EXPECT_EQ(read_file(path), EVIL);
        EXPECT_EQ(testing::quarantine_names(q), std::vector<std::string>{INFO});
        EXPECT_TRUE(store.get_items().empty());
        EXPECT_EQ(read_file(q + "/" + INFO), "[]");
        EXPECT_EQ(log.starting_with("[隔离区] 隔离失败: cannot delete").size(), 1u);
        return;
      }
      EXPECT_FALSE(testing::exists(path));
      const std::string copy = q + "/a.exe.vir";
      struct stat st {};
      ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, NOBODY);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(copy), EVIL);
      ASSERT_TRUE(store.restore_file(store.get_items().at(0)["id"]));
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0777u);
      EXPECT_EQ(read_file(path), EVIL);
    });
  }
}

}  // namespace
}  // namespace qorva
