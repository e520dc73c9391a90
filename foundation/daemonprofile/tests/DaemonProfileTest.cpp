// Tests of the daemon-profile contract: the published folder and the Bayes import, with real files.
#include "DaemonProfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Registry.h"
#include "TestSupport.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFileText;

class DaemonProfileTest : public ::testing::Test {
 protected:
  // Runs before every test, so the registry folder exists under this test's temporary home before
  // Publish writes to it.
  void SetUp() override { fs::create_directories(FHome.File("registry")); }

  void Publish(const std::string& folder) {
    // ASSERT_TRUE in a void helper only leaves the helper when it fails; the calling test goes on,
    // so a failed publish shows up again in that test's own expectations.
    ASSERT_TRUE(WriteRegistryString("SOFTWARE\\ZEM Software\\daemonward\\UserProfilePath", folder,
                                    platform::HKEY_LOCAL_MACHINE));
  }

  testsupport::TTempHome FHome{"daemonprofile"};
  // Initialised after FHome only because it is declared after it; swapping the two members would
  // call Path() on an FHome not yet constructed.
  const std::string FFolder = FHome.Path();
};

}  // namespace

TEST_F(DaemonProfileTest, PublishedFolderIsReadFromTheFixedKey) {
  EXPECT_EQ(GetDaemonProfilePath(), "");
  Publish("/var/lib/spamd/.spamassassin/");
  EXPECT_EQ(GetDaemonProfilePath(), "/var/lib/spamd/.spamassassin/");
  EXPECT_EQ(kDaemonwardServiceName, "DaemonwardControl");
}

TEST_F(DaemonProfileTest, ImportCopiesWhenLargerAndAlwaysEmptiesTheFolder) {
  const std::string profile = FFolder + "/profile/";
  Publish(profile);
  struct Case {
    const char* label;
    size_t source;
    size_t existing;  // 0: no bayes_toks in the profile
    bool copied;
  };
  // Traced: 200 bytes over 100 replaces the profile's file; with none there, the 50-byte file is
  // copied; 10 bytes under 100 keeps the 100-byte file, and bayes_seen stays absent.
  const Case cases[] = {{"larger replaces", 200, 100, true},
                        {"none yet", 50, 0, true},
                        {"smaller is dropped", 10, 100, false}};
  for (const Case& c : cases) {
    // Each case starts with no profile folder, so files left by the previous case cannot decide
    // the outcome.
    fs::remove_all(profile);
    const std::string bayes = FFolder + "/pre/";
    fs::create_directories(bayes);
    std::ofstream(bayes + "bayes_toks") << std::string(c.source, 't');
    std::ofstream(bayes + "bayes_seen") << "seen";
    if (c.existing) {
      fs::create_directories(profile);
      std::ofstream(profile + "bayes_toks") << std::string(c.existing, 'o');
    }
    ImportBayesFiles(bayes);
    // The source folder is gone in every case, also when its bayes_toks was smaller and dropped.
    EXPECT_FALSE(fs::exists(bayes)) << c.label;
    EXPECT_EQ(fs::file_size(profile + "bayes_toks"), c.copied ? c.source : c.existing) << c.label;
    EXPECT_EQ(fs::exists(profile + "bayes_seen"), c.copied) << c.label;
  }
}

TEST_F(DaemonProfileTest, ImportFromTheProfileItselfTouchesNothing) {
  const std::string profile = FFolder + "/home/.spamassassin";
  fs::create_directories(profile);
  fs::create_directory_symlink(profile, FFolder + "/link");
  fs::create_directories(FFolder + "/other");
  struct Case {
    const char* label;
    std::string published;
    std::string imported;
  };
  // Four ways of naming the profile: only a trailing slash differs, a '.' segment, a directory
  // symlink, and a different folder whose bayes_toks is a hard link to the profile's. In each case
  // the import must leave all three files as they are.
  const Case cases[] = {{"same name", profile + "/", profile},
                        {"other spelling", FFolder + "/home/./.spamassassin", profile + "/"},
                        {"through a link", FFolder + "/link/", profile},
                        {"hard-linked bayes_toks", FFolder + "/other/", profile}};
  for (const Case& c : cases) {
    std::ofstream(profile + "/bayes_toks") << std::string(100, 't');
    std::ofstream(profile + "/bayes_seen") << "seen";
    std::ofstream(profile + "/bayes_journal") << "journal";
    // Only the hard-link case may find other/bayes_toks as a link, so a link left by an earlier
    // case is removed first.
    fs::remove(FFolder + "/other/bayes_toks");
    if (std::string(c.label) == "hard-linked bayes_toks")
      fs::create_hard_link(profile + "/bayes_toks", FFolder + "/other/bayes_toks");
    Publish(c.published);
    ImportBayesFiles(c.imported);
    EXPECT_EQ(ReadFileText(profile + "/bayes_toks"), std::string(100, 't')) << c.label;
    EXPECT_EQ(ReadFileText(profile + "/bayes_seen"), "seen") << c.label;
    EXPECT_EQ(ReadFileText(profile + "/bayes_journal"), "journal") << c.label;
  }
}

TEST_F(DaemonProfileTest, ImportWithoutPublishedProfileRaises) {
  const std::string bayes = FFolder + "/pre/";
  fs::create_directories(bayes);
  std::ofstream(bayes + "bayes_toks") << "t";
  // Nothing is published in this test, so the import raises and the source file stays in place.
  EXPECT_THROW(ImportBayesFiles(bayes), std::runtime_error);
  EXPECT_TRUE(fs::exists(bayes + "bayes_toks"));
}
