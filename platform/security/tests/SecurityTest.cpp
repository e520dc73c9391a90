// Tests of the shared-group grant: ACL entries on files and trees, inheritance, failures.
#include "Security.h"

#include <acl/libacl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "System.h"
#include "TestSupport.h"
#include "WinError.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Permissions of the named-group entry for `gid` in one ACL of `path`, as
// "rwx"-style text; nullopt when there is no such entry.
std::optional<std::string> GroupEntry(const std::string& path, acl_type_t type, gid_t gid) {
  // A failed read gives nullopt as well, so an ACL that cannot be read reports the same as one
  // without an entry for `gid`.
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return std::nullopt;
  std::optional<std::string> result;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(entry, &tag);
    if (tag != ACL_GROUP) continue;
    auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
    bool same = *qualifier == gid;
    acl_free(qualifier);
    if (!same) continue;
    // A second entry for the same group turns the result into "duplicate", so a comparison with
    // "rw-" fails instead of passing on the first match.
    if (result) {
      result = "duplicate";
      break;
    }
    acl_permset_t permset;
    acl_get_permset(entry, &permset);
    // Permissions become three characters in r, w, x order, for example read and write without
    // execute gives "rw-".
    result = std::string(acl_get_perm(permset, ACL_READ) ? "r" : "-") + (acl_get_perm(permset, ACL_WRITE) ? "w" : "-") +
             (acl_get_perm(permset, ACL_EXECUTE) ? "x" : "-");
  }
  // Each qualifier is freed inside the loop, the ACL itself only here, after the walk.
  acl_free(acl);
  return result;
}

// Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
// bits; a failed stat leaves the zeroed struct, so the result is 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void WriteFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "data";
  // The file is created with the umask applied, so the exact mode is set afterwards.
  chmod(path.c_str(), mode);
}

// Each test gets its own temporary group and points MAILVANE_SHARED_GROUP at it, so grants never
// reach a real group.
class SharedGroupGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here, before groupadd, leaves FGroupCreated false, so TearDown deletes no group.
    if (geteuid() != 0) GTEST_SKIP() << "creating a group needs root";
    // The process id keeps the group name distinct when several test processes run at once.
    FGroup = "mvtest" + std::to_string(getpid());
    ASSERT_EQ(std::system(("groupadd " + FGroup).c_str()), 0);
    // Set only after groupadd succeeded, because the ASSERT above returns from SetUp on failure.
    FGroupCreated = true;
    ASSERT_TRUE(LookupGroupId(FGroup, FGid));
    // GetSharedGroupName reads this variable, so the functions under test grant to the temporary
    // group.
    FEnv.Set("MAILVANE_SHARED_GROUP", FGroup);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion, hence the guard on FGroupCreated.
    if (FGroupCreated) std::system(("groupdel " + FGroup).c_str());
    // Immutable files would outlast the folder's removal.
    if (geteuid() == 0) std::system(("chattr -R -i " + FDir + " 2>/dev/null").c_str());
  }
  // Members are initialised in declaration order, so FFolder exists before FDir reads its path.
  testsupport::TTempFolder FFolder{"mv-security"};
  testsupport::TEnvGuard FEnv;
  const std::string FDir = FFolder.Path();
  std::string FGroup;
  bool FGroupCreated = false;
  gid_t FGid = 0;
};

}  // namespace

// A 0600 file gets "rw-"; a 0700 file gets "rwx" because it already has an execute bit; a folder
// gets "rwx" in both its access and default ACL.
TEST_F(SharedGroupGrant, SingleObjects) {
  struct TCase {
    const char* name;
    bool folder;
    mode_t mode;
    const char* access;
    const char* defaults;  // nullptr: no default entry
  };
  const TCase cases[] = {
      {"plain file", false, 0600, "rw-", nullptr},
      {"program", false, 0700, "rwx", nullptr},
      {"folder", true, 0700, "rwx", "rwx"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = FDir + "/" + c.name;
    if (c.folder) {
      fs::create_directory(path);
      chmod(path.c_str(), c.mode);
    } else {
      WriteFile(path, c.mode);
    }
    ASSERT_TRUE(GrantSharedGroupAccess(path)) << GetLastError();
    EXPECT_EQ(GroupEntry(path, ACL_TYPE_ACCESS, FGid), c.access);
    EXPECT_EQ(GroupEntry(path, ACL_TYPE_DEFAULT, FGid), c.defaults ? std::optional<std::string>(c.defaults)
                                                                   : std::nullopt);
    // Group bits are left out of the comparison because, once a named entry exists, they show the
    // ACL mask: a 0600 file becomes 0660, and 0660 & 0707 is still 0600.
    EXPECT_EQ(Mode(path) & 0707, c.mode & 0707) << "owner and other bits unchanged";
  }
}

TEST_F(SharedGroupGrant, RepeatedGrantReplacesTheEntry) {
  std::string file = FDir + "/prefs";
  WriteFile(file, 0644);
  // A read-only entry for the group exists before the grants, so the grant must replace it rather
  // than add a second one.
  std::string command = "setfacl -m g:" + FGroup + ":r " + file;
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(GrantSharedGroupAccess(file));
  ASSERT_TRUE(GrantSharedGroupAccess(file));
  EXPECT_EQ(GroupEntry(file, ACL_TYPE_ACCESS, FGid), "rw-");
  // 04 is the others' read bit; the grant must not add write for others.
  EXPECT_EQ(Mode(file) & 07, 04u) << "others keep read only";
}

TEST_F(SharedGroupGrant, TreeSkipsHiddenEntriesAndLinksAndIsInherited) {
  std::string top = FDir + "/profile";
  fs::create_directories(top + "/sub/deeper");
  fs::create_directories(top + "/.hidden");
  WriteFile(top + "/user_prefs", 0644);
  WriteFile(top + "/sub/deeper/bayes_toks", 0600);
  WriteFile(top + "/.hidden/secret", 0600);
  WriteFile(top + "/.dotfile", 0600);
  std::string outside = FDir + "/outside";
  WriteFile(outside, 0600);
  // The link points outside the tree; the walk must not follow it.
  fs::create_symlink(outside, top + "/link-out");

  ASSERT_TRUE(GrantSharedGroupAccessToTree(top)) << GetLastError();
  // The empty suffix checks the top folder itself.
  for (const char* granted : {"", "/sub", "/sub/deeper"}) {
    EXPECT_EQ(GroupEntry(top + granted, ACL_TYPE_ACCESS, FGid), "rwx") << granted;
    EXPECT_EQ(GroupEntry(top + granted, ACL_TYPE_DEFAULT, FGid), "rwx") << granted;
  }
  EXPECT_EQ(GroupEntry(top + "/user_prefs", ACL_TYPE_ACCESS, FGid), "rw-");
  EXPECT_EQ(GroupEntry(top + "/sub/deeper/bayes_toks", ACL_TYPE_ACCESS, FGid), "rw-");
  // "outside" staying without an entry shows the link was not followed.
  for (const std::string& untouched : {top + "/.hidden", top + "/.hidden/secret", top + "/.dotfile", outside})
    EXPECT_EQ(GroupEntry(untouched, ACL_TYPE_ACCESS, FGid), std::nullopt) << untouched;

  // A file created later inherits the grant through the default ACL.
  std::ofstream(top + "/sub/later") << "x";
  // Only presence is checked: the inherited entry's effective rights depend on the mode the file
  // was created with.
  EXPECT_TRUE(GroupEntry(top + "/sub/later", ACL_TYPE_ACCESS, FGid).has_value());
  for (const char* path : {"", "/user_prefs", "/sub", "/sub/later"})
    EXPECT_EQ(Mode(top + path) & 02, 0u) << "never world-writable: " << path;
}

// The top folder is granted before the walk reaches a/locked, so it must keep its entry when the
// walk fails there.
TEST_F(SharedGroupGrant, WalkStopsAtFirstFailure) {
  std::string top = FDir + "/tree";
  fs::create_directories(top + "/a");
  WriteFile(top + "/a/locked", 0600);
  // An immutable file cannot get an ACL, even from root.
  if (std::system(("chattr +i " + top + "/a/locked 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "file system has no immutable attribute";
  // Cleared first so the expectation below sees only the error set by this call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(GrantSharedGroupAccessToTree(top));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GroupEntry(top, ACL_TYPE_ACCESS, FGid), "rwx") << "entries before the failure stay granted";
}

TEST_F(SharedGroupGrant, Failures) {
  struct TCase {
    const char* label;
    std::string path;
    const char* group;
    long error;
  };
  std::string file = FDir + "/f";
  WriteFile(file, 0600);
  // A missing intermediate folder reports ERROR_FILE_NOT_FOUND, while a path continuing below a
  // regular file reports ERROR_PATH_NOT_FOUND.
  const TCase cases[] = {
      {"empty path", "", nullptr, ERROR_INVALID_PARAMETER},
      {"missing path", FDir + "/missing", nullptr, ERROR_FILE_NOT_FOUND},
      {"missing folder", FDir + "/missing/f", nullptr, ERROR_FILE_NOT_FOUND},
      {"below a file", file + "/x", nullptr, ERROR_PATH_NOT_FOUND},
      {"unknown group", file, "no-such-group-mv", ERROR_NONE_MAPPED},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the unknown-group case overrides the group; it is set back after each case.
    if (c.group) FEnv.Set("MAILVANE_SHARED_GROUP", c.group);
    // Every case runs through both the single-object and the tree function, which must agree on
    // the error.
    for (bool tree : {false, true}) {
      SetLastError(ERROR_SUCCESS);
      EXPECT_FALSE(tree ? GrantSharedGroupAccessToTree(c.path) : GrantSharedGroupAccess(c.path));
      EXPECT_EQ(GetLastError(), c.error);
    }
    FEnv.Set("MAILVANE_SHARED_GROUP", FGroup);
  }
  // With an unknown group the lookup fails before the file is opened, so it never gets an entry.
  EXPECT_EQ(GroupEntry(file, ACL_TYPE_ACCESS, FGid), std::nullopt) << "nothing granted with an unknown group";
}

TEST(SharedGroupName, DefaultAndSetting) {
  testsupport::TEnvGuard env;
  // Unset and empty both fall back to the default name.
  env.Set("MAILVANE_SHARED_GROUP", nullptr);
  EXPECT_EQ(GetSharedGroupName(), "mailvane");
  env.Set("MAILVANE_SHARED_GROUP", "");
  EXPECT_EQ(GetSharedGroupName(), "mailvane");
  env.Set("MAILVANE_SHARED_GROUP", "mailusers");
  EXPECT_EQ(GetSharedGroupName(), "mailusers");
}

TEST(OwnerAccount, GivesTheFolderAwayButNeverALinksTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  const testsupport::TTempFolder temp("owner-test");
  const std::string folder = temp.Path();
  TUserAccount nobody;
  ASSERT_TRUE(LookupAccount("nobody", nobody));
  fs::create_directories(folder + "/profile");
  std::ofstream(folder + "/precious") << "x";
  // The target is created by root, so its owner is uid 0 before the call.
  fs::create_symlink(folder + "/precious", folder + "/link");
  struct stat info {};

  EXPECT_TRUE(SetOwnerAccount(folder + "/profile", "nobody")) << GetLastError();
  ASSERT_EQ(stat((folder + "/profile").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody.Uid);
  EXPECT_EQ(info.st_gid, nobody.Gid);

  EXPECT_FALSE(SetOwnerAccount(folder + "/link", "nobody"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(stat((folder + "/precious").c_str(), &info), 0);
  // The link was refused, so the target's owner must still be root.
  EXPECT_EQ(info.st_uid, 0u) << "the link's target kept its owner";

  EXPECT_FALSE(SetOwnerAccount(folder + "/profile", "no-such-user-mv"));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  EXPECT_FALSE(SetOwnerAccount(folder + "/missing", "nobody"));
  // A missing path fails at open, with ENOENT reported as ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SetOwnerAccount("", "nobody"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
