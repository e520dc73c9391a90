// Tests of the settings and the options controller: a registry in a temporary
// folder, the real preference file in a temporary home, and the real Outlook
// adapter over a temporary Maildir.
#include "OptionsControll.h"
#include "OptionsData.h"

#include "MailProfile.h"
#include "MailStoreTestSupport.h"
#include "OutlookUtils.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Threading.h"
#include "Unicode.h"
#include "ZemUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Registry, home (preference file) and diagnostic log of this test program:
// one temporary home for the whole program (the diagnostic log's file name
// is decided once per process), removed when the program ends. HOME is its
// sub-folder "home", made up front.
const std::string& ProcessFolder() {
  static ::testsupport::TTempHome home("mailvane-optionstest");
  static const std::string folder = [] {
    fs::create_directories(home.File("registry"));
    fs::create_directories(home.File("home"));
    home.Env().Set("HOME", home.File("home"));
    home.Env().Set("XDG_CONFIG_HOME", home.File("home/.config"));
    return home.Path();
  }();
  return folder;
}

std::string ReadLog() {
  std::string bytes;
  ReadFileBytes(ProcessFolder() + "/debug.log", bytes);
  return platform::Utf16LeToUtf8(bytes);
}

const std::string kKeyBase = "Software\\ZEM Software\\Testhost";

std::string PrefsFile() { return ProcessFolder() + "/home/.spamassassin/user_prefs"; }

void SetRegString(const std::string& path, const std::string& name, const std::string& value) {
  platform::TRegKey key;
  ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_CURRENT_USER, path, platform::KEY_ALL_ACCESS, key),
            platform::ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(name, value), platform::ERROR_SUCCESS);
}

std::string GetRegString(const std::string& path, const std::string& name) {
  platform::TRegKey key;
  if (platform::TRegKey::Open(platform::HKEY_CURRENT_USER, path, platform::KEY_READ, key) != platform::ERROR_SUCCESS) return "<no key>";
  std::string text;
  if (key.QueryString(name, text) != platform::ERROR_SUCCESS) return "<no value>";
  return text;
}

class OptionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessFolder();
    DebugLogEnabled = true;
    platform::RegDeleteTree(platform::HKEY_CURRENT_USER, "Software\\ZEM Software");
    std::error_code ignored;
    fs::remove_all(ProcessFolder() + "/home/.spamassassin", ignored);
    OpenProfile("Outlook");
  }
  void TearDown() override {
    FUtils.Reset();
    FApp.Reset();
  }
  // Makes `name` the default mail profile on the Maildir and attaches the adapter.
  void OpenProfile(const std::string& name) {
    FUtils.Reset();
    FApp.Reset();
    outlook::TMailProfile profile;
    profile.Name = name;
    profile.MaildirRoot = FMaildir.Root();
    profile.DisplayName = "Ann User";
    profile.Address = "ann@example.org";
    outlook::SaveMailProfile(profile, true);
    FApp = outlook::TApplication::Create();
    FUtils = mailclients::TOLUtils::Create(FApp);
    FStore = FApp->GetNamespace("MAPI")->Context()->Store;
  }
  com::TComPtr<mailclients::IPluginUtils> Adapter() { return com::TComPtr<mailclients::IPluginUtils>(FUtils.Get()); }

  platform::testsupport::TTempMaildir FMaildir;
  com::TComPtr<outlook::TApplication> FApp;
  com::TComPtr<mailclients::TOLUtils> FUtils;
  std::shared_ptr<platform::TMailStore> FStore;
};

TEST_F(OptionsFixture, FreshProfileGivesEveryDefault) {
  TOptionsData data(Adapter(), "Testhost");
  EXPECT_EQ(data.RegPath(), kKeyBase);  // the default profile: no suffix
  EXPECT_EQ(data.LoadError(), "");
  EXPECT_TRUE(data.MarkSpam);
  EXPECT_EQ(data.MarkString, "{***SPAM***}");
  EXPECT_EQ(data.SpamFolderID, "");
  EXPECT_EQ(data.Threshold, 50);
  EXPECT_DOUBLE_EQ(data.SAConfigFile().RequiredScore, 5.0);
  EXPECT_EQ(data.ScanNumber, 2);
  EXPECT_EQ(data.ScanMode, smNOT_MAILVANE_SCANED);
  EXPECT_TRUE(data.AddRecipient);
  EXPECT_TRUE(data.MarkRead);
  EXPECT_FALSE(data.Local);
  EXPECT_EQ(data.ToolbarPos, 1);
  EXPECT_EQ(data.ToolbarRow, 0);
  EXPECT_EQ(data.ToolbarX, 0);
  EXPECT_EQ(data.ToolbarY, 0);
  EXPECT_EQ(data.VirusDetectBehaviour, vbDEL_MAIL);
  EXPECT_TRUE(data.UseClamAV);
  EXPECT_EQ(data.ClamAVDBDir, GetModuleDirectory() + "ClamAV");
  EXPECT_TRUE(data.UseVirustest);
  EXPECT_FALSE(data.ScoreInSubject);
  EXPECT_FALSE(data.ScoreHamSubject);
  EXPECT_TRUE(data.MoveBLMailsToSpam);
  EXPECT_FALSE(data.Statistic);
  EXPECT_TRUE(data.DoOlInitScan);
  EXPECT_FALSE(data.ScanEmptyHeaderMails);
  EXPECT_FALSE(data.DebugMode);
  EXPECT_FALSE(DebugLogEnabled.load());  // follows DebugMode
  EXPECT_FALSE(data.IsConnectedToExchangeServer);
  EXPECT_EQ(data.VirusTestTempPath, "");
  EXPECT_EQ(data.SpamdServer, "localhost");
  EXPECT_FALSE(data.StopDaemonward);
  EXPECT_EQ(data.SpamcTimeout, 180);
  EXPECT_TRUE(data.MoveHamToInbox);
  EXPECT_FALSE(data.PreserveSpamHeaderFields);
  EXPECT_EQ(data.MAXRUNNINGTHREADS, 2 * static_cast<int32_t>(platform::GetNumberOfProcessors()));
  EXPECT_EQ(data.SpamdPort, 783);
  EXPECT_EQ(data.ClamAVSystemDBDir, "");
  // The pool updates its own folder, ClamAVDBDir.
  ASSERT_TRUE(data.ClamAVPool());
  EXPECT_EQ(data.ClamAVPool()->DatabaseFolder(), data.ClamAVDBDir + "/");
  EXPECT_TRUE(data.ClamAVPool()->RunsUpdates());
  // The preference file was created with the defaults.
  EXPECT_TRUE(fs::exists(PrefsFile()));
  // Reading writes no value.
  EXPECT_EQ(GetRegString(kKeyBase, "MarkString"), "<no value>");
}

TEST_F(OptionsFixture, SavedValuesComeBackAndSnapshotHoldsThem) {
  {
    TOptionsData data(Adapter(), "Testhost");
    data.MarkSpam = false;
    data.MarkString = "[spam] \xC3\xA4";
    data.SetThreshold(55);
    EXPECT_DOUBLE_EQ(data.SAConfigFile().RequiredScore, 5.5);
    data.ScanMode = smNOT_SCANED_AT_ALL;
    data.VirusDetectBehaviour = vbDEL_ATTACHMENT;
    data.SpamdServer = "127.0.0.1";
    data.SpamdPort = 7830;
    data.SpamcTimeout = 30;
    data.MAXRUNNINGTHREADS = 3;
    data.ClamAVSystemDBDir = "/var/lib/clamav";
    data.SaveOptions();
  }
  EXPECT_EQ(GetRegString(kKeyBase, "ClassName"), "TOptionsData");
  EXPECT_EQ(GetRegString(kKeyBase, "Threshold"), "55");
  EXPECT_EQ(GetRegString(kKeyBase, "MarkSpam"), "0");
  std::string prefs;
  ASSERT_TRUE(ReadFileBytes(PrefsFile(), prefs));
  EXPECT_NE(prefs.find("required_score 5.5"), std::string::npos) << prefs;

  TOptionsData data(Adapter(), "Testhost");
  EXPECT_EQ(data.Threshold, 55);
  EXPECT_DOUBLE_EQ(data.SAConfigFile().RequiredScore, 5.5);
  auto s = data.Snapshot();
  EXPECT_FALSE(s->MarkSpam);
  EXPECT_EQ(s->MarkString, "[spam] \xC3\xA4");
  EXPECT_EQ(s->Threshold, 55);
  EXPECT_TRUE(s->IsSpamScore(56));
  EXPECT_FALSE(s->IsSpamScore(55));
  EXPECT_EQ(s->EffectiveScanMode(), smNOT_SCANED_AT_ALL);
  EXPECT_EQ(s->VirusDetectBehaviour, vbDEL_ATTACHMENT);
  EXPECT_EQ(s->SpamdServer, "127.0.0.1");
  EXPECT_EQ(s->SpamdPort, 7830);
  EXPECT_EQ(s->SpamcTimeout, 30);
  EXPECT_EQ(s->MAXRUNNINGTHREADS, 3);  // the stored number applies once saved
  EXPECT_EQ(s->ClamAVSystemDBDir, "/var/lib/clamav");
  // A system signature folder: the pool loads it and leaves updates to others.
  ASSERT_EQ(s->ClamAVPool, data.ClamAVPool());
  EXPECT_EQ(s->ClamAVPool->DatabaseFolder(), "/var/lib/clamav/");
  EXPECT_FALSE(s->ClamAVPool->RunsUpdates());
  // The snapshot does not follow later changes; a new one does.
  data.MarkString = "changed";
  data.SetThreshold(70);
  EXPECT_EQ(s->MarkString, "[spam] \xC3\xA4");
  EXPECT_EQ(s->Threshold, 55);
  EXPECT_EQ(data.Snapshot()->Threshold, 70);
  // Back to the own folder: a new pool for new snapshots; the old snapshot
  // keeps its pool alive for the items that hold it.
  data.ClamAVSystemDBDir = "";
  data.SaveOptions();
  EXPECT_NE(data.ClamAVPool(), s->ClamAVPool);
  EXPECT_EQ(s->ClamAVPool->DatabaseFolder(), "/var/lib/clamav/");
  EXPECT_TRUE(data.ClamAVPool()->RunsUpdates());
  EXPECT_EQ(data.Snapshot()->ClamAVPool, data.ClamAVPool());

  // A folder for this run only: loaded without updates, never saved.
  data.UseClamAVFolderThisRun("/srv/signatures");
  EXPECT_EQ(data.ClamAVPool()->DatabaseFolder(), "/srv/signatures/");
  EXPECT_FALSE(data.ClamAVPool()->RunsUpdates());
  EXPECT_EQ(data.Snapshot()->ClamAVPool, data.ClamAVPool());
  data.SaveOptions();
  EXPECT_EQ(data.ClamAVPool()->DatabaseFolder(), "/srv/signatures/") << "a save dropped the folder of this run";
  EXPECT_EQ(GetRegString(kKeyBase, "ClamAVSystemDBDir"), "");
}

TEST_F(OptionsFixture, NonDefaultProfileUsesSuffixedKey) {
  OpenProfile("Work");
  {
    TOptionsData data(Adapter(), "Testhost");
    EXPECT_EQ(data.RegPath(), kKeyBase + "-WORK");
    data.SetThreshold(60);
    data.SaveOptions();
  }
  EXPECT_EQ(GetRegString(kKeyBase + "-WORK", "Threshold"), "60");
  EXPECT_EQ(GetRegString(kKeyBase, "Threshold"), "<no key>");
  // Back on the default profile: its own (default) settings.
  OpenProfile("Outlook");
  TOptionsData data(Adapter(), "Testhost");
  EXPECT_EQ(data.RegPath(), kKeyBase);
  EXPECT_EQ(data.Threshold, 50);
}

TEST_F(OptionsFixture, StoredScanModeAndBadNumbers) {
  // Table: stored text of ScanMode -> what the scheduling acts on.
  struct TCase {
    const char* Stored;
    TScanMode Effective;
  };
  const TCase cases[] = {
      {"0", smNOT_MAILVANE_SCANED},  // smALL scans like 2
      {"1", smNOT_SCANED_AT_ALL},
      {"2", smNOT_MAILVANE_SCANED},
      {"9", smNOT_MAILVANE_SCANED},    // outside the enumeration: the default stays
      {"abc", smNOT_MAILVANE_SCANED},  // no number: the default stays
  };
  for (const TCase& c : cases) {
    SetRegString(kKeyBase, "ScanMode", c.Stored);
    TOptionsData data(Adapter(), "Testhost");
    EXPECT_EQ(data.Snapshot()->EffectiveScanMode(), c.Effective) << c.Stored;
    EXPECT_EQ(data.LoadError(), "") << c.Stored;
  }
  SetRegString(kKeyBase, "ScanMode", "0");
  TOptionsData data(Adapter(), "Testhost");
  EXPECT_EQ(data.ScanMode, smALL);  // kept as stored: a save writes 0 again
  EXPECT_EQ(data.Snapshot()->ScanMode, 0);
  // Other numbers out of range keep their defaults too.
  SetRegString(kKeyBase, "VirusDetectBehaviour", "7");
  SetRegString(kKeyBase, "SpamdPort", "70000");
  SetRegString(kKeyBase, "Threshold", "garbage");
  SetRegString(kKeyBase, "SpamcTimeout", "0");
  SetRegString(kKeyBase, "MAXRUNNINGTHREADS", "-4");
  TOptionsData again(Adapter(), "Testhost");
  EXPECT_EQ(again.SpamcTimeout, 180);
  EXPECT_EQ(again.MAXRUNNINGTHREADS, TOptionsData::DefaultMaxRunningThreads());
  EXPECT_EQ(again.VirusDetectBehaviour, vbDEL_MAIL);
  EXPECT_EQ(again.SpamdPort, 783);
  EXPECT_EQ(again.Threshold, 50);
}

TEST_F(OptionsFixture, ValueOfWrongTypeIsReportedNotFatal) {
  SetRegString(kKeyBase, "MarkSpam", "0");
  SetRegString(kKeyBase, "MarkString", "[S]");  // replaced below by a number
  SetRegString(kKeyBase, "MarkRead", "0");      // after the bad value
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Open(platform::HKEY_CURRENT_USER, kKeyBase, platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("MarkString", 5), platform::ERROR_SUCCESS);
  }
  TOptionsData data(Adapter(), "Testhost");
  EXPECT_NE(data.LoadError().find("Invalid data type for 'MarkString'"), std::string::npos) << data.LoadError();
  EXPECT_FALSE(data.MarkSpam);                  // read before the bad value
  EXPECT_EQ(data.MarkString, "{***SPAM***}");   // the default stays
  EXPECT_TRUE(data.MarkRead);                   // the read stopped there, as the options base does
  EXPECT_TRUE(fs::exists(PrefsFile()));         // the preference file was loaded anyway
  // A later read raises the same error; a save repairs the value.
  EXPECT_THROW(data.ReadOptions(), ERegistryException);
  data.SaveOptions();
  EXPECT_EQ(GetRegString(kKeyBase, "MarkString"), "{***SPAM***}");
  TOptionsData repaired(Adapter(), "Testhost");
  EXPECT_EQ(repaired.LoadError(), "");
}

TEST_F(OptionsFixture, SaveWritesRegistryEvenWhenPreferenceFileFails) {
  TOptionsData data(Adapter(), "Testhost");
  // A regular file where the preference file's folder should be.
  const std::string blocker = ProcessFolder() + "/blocker";
  ASSERT_TRUE(ReplaceFileContent(blocker, "x"));
  data.SAConfigFile().FileName = blocker + "/user_prefs";
  data.SetThreshold(65);
  data.MarkString = "[S]";
  data.MAXRUNNINGTHREADS = 5;
  try {
    data.SaveOptions();
    FAIL() << "a failed preference file must be reported";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(blocker + "/user_prefs"), std::string::npos) << e.what();
  }
  EXPECT_EQ(GetRegString(kKeyBase, "Threshold"), "65");
  EXPECT_EQ(GetRegString(kKeyBase, "MarkString"), "[S]");
  EXPECT_EQ(GetRegString(kKeyBase, "MAXRUNNINGTHREADS"), "5");
  EXPECT_EQ(GetRegString(kKeyBase, "SpamdPort"), "783");
  std::filesystem::remove(blocker);
}

TEST_F(OptionsFixture, ToolbarPositionAndWordList) {
  TOptionsData data(Adapter(), "Testhost");
  data.SetToolbarPosition(mailclients::ToolbarPosition{3, 40, 50, 2});
  EXPECT_EQ(GetRegString(kKeyBase, "ToolbarPos"), "3");
  EXPECT_EQ(GetRegString(kKeyBase, "ToolbarX"), "40");  // Top
  EXPECT_EQ(GetRegString(kKeyBase, "ToolbarY"), "50");  // Left
  EXPECT_EQ(GetRegString(kKeyBase, "ToolbarRow"), "2");
  data.SAConfigFile().SetWordListLevel(0);
  data.SetWordList("invoice\r\nproject alpha\n\n");
  EXPECT_EQ(data.GetWordList(), "invoice\nproject alpha\n");
  EXPECT_EQ(data.SAConfigFile().GetWordListLevel(), 1);
}

TEST_F(OptionsFixture, ControllerResolvesSpamFolder) {
  const auto junk = FStore->GetSpecialFolder(platform::TSpecialFolder::sfJunk, true);
  const auto other = FStore->CreateFolder(FStore->Inbox().Id, "Caught");
  {
    // Empty ID: the junk folder, through SetSpamFolder (so the ID is set).
    TOptionsControll controll(Adapter(), "Testhost");
    EXPECT_EQ(GetPluginUtils().Get(), static_cast<mailclients::IPluginUtils*>(FUtils.Get()));
    EXPECT_EQ(controll.Data().SpamFolderID, junk->Id);
    EXPECT_EQ(FUtils->GetIDFromFolder(controll.Data().SpamFolder()), junk->Id);
    EXPECT_EQ(controll.Data().Snapshot()->SpamFolderID, junk->Id);
    controll.Data().SetSpamFolder(FUtils->GetFolderFromID(other.Id));
    controll.Data().SaveOptions();
  }
  EXPECT_FALSE(GetPluginUtils());  // cleared by the destructor
  {
    TOptionsControll controll(Adapter(), "Testhost");
    EXPECT_EQ(controll.Data().SpamFolderID, other.Id);
    EXPECT_EQ(FUtils->GetIDFromFolder(controll.Data().SpamFolder()), other.Id);
  }
  // A stored folder that no longer exists: back to Junk, logged.
  SetRegString(kKeyBase, "SpamFolderID", "00DEAD00");
  SetRegString(kKeyBase, "DebugMode", "1");
  const size_t logStart = ReadLog().size();
  TOptionsControll controll(Adapter(), "Testhost");
  EXPECT_EQ(controll.Data().SpamFolderID, junk->Id);
  EXPECT_EQ(FUtils->GetIDFromFolder(controll.Data().SpamFolder()), junk->Id);
  const std::string log = ReadLog().substr(logStart);
  EXPECT_NE(log.find("TOptionsControll.Create: invalid SpamFolderIS using default OL junkmailfolder"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TOptionsControll.Create: seting folder passed"), std::string::npos);
}

TEST_F(OptionsFixture, AddtoListMovesEntriesAndRefusesPatterns) {
  TOptionsControll controll(Adapter(), "Testhost");
  controll.Data().Blacklist() = {"bob@example.org", "*@typed.example"};
  controll.Data().SaveOptions();
  // A sender on the blacklist moves to the whitelist, saved at once.
  auto refused = controll.AddtoList({"bob@example.org", "*@evil.example", "a?@x.org", "two words@x.org",
                                     "carol@example.org"},
                                    true);
  EXPECT_EQ(refused, (std::vector<std::string>{"*@evil.example", "a?@x.org", "two words@x.org"}));
  EXPECT_EQ(controll.Data().Whitelist(), (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
  // The typed glob stays on the blacklist.
  EXPECT_EQ(controll.Data().Blacklist(), (std::vector<std::string>{"*@typed.example"}));
  std::string prefs;
  ASSERT_TRUE(ReadFileBytes(PrefsFile(), prefs));
  EXPECT_NE(prefs.find("whitelist_from bob@example.org"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("blacklist_from bob@example.org"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("evil"), std::string::npos) << prefs;
  // And back: adding twice does not duplicate.
  controll.AddtoList({"bob@example.org", "bob@example.org"}, false);
  EXPECT_EQ(controll.Data().Whitelist(), (std::vector<std::string>{"carol@example.org"}));
  EXPECT_EQ(controll.Data().Blacklist(), (std::vector<std::string>{"*@typed.example", "bob@example.org"}));
}

// Workers read snapshots while the host's thread changes, saves and takes
// new ones: no data race (run under ThreadSanitizer).
TEST_F(OptionsFixture, SnapshotsAreSafeDuringSaves) {
  TOptionsControll controll(Adapter(), "Testhost");
  TOptionsData& data = controll.Data();
  std::mutex lock;
  std::shared_ptr<const TScanSettings> current = data.Snapshot();
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        std::shared_ptr<const TScanSettings> s;
        {
          std::lock_guard<std::mutex> guard(lock);  // the pool's queue hands it over
          s = current;
        }
        // Every value of one snapshot belongs to the same save.
        const std::string expected = "[" + std::to_string(s->Threshold) + "]";
        if (s->MarkString != "{***SPAM***}") {
          EXPECT_EQ(s->MarkString, expected);
        }
        if (s->ClamAVPool) (void)s->ClamAVPool->DatabaseFolder().size();
        ++reads;
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    data.SetThreshold(40 + round);
    data.MarkString = "[" + std::to_string(40 + round) + "]";
    data.SaveOptions();
    auto s = data.Snapshot();
    std::lock_guard<std::mutex> guard(lock);
    current = std::move(s);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(GetRegString(kKeyBase, "Threshold"), "69");
}

}  // namespace
