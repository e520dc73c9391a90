// What a mail client sees over IMAP (a real Dovecot on the same Maildir) after the store's changes, and the other way round.
#include "MailStore.h"

#include "MailStoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace platform;
using namespace platform::testsupport;

namespace {

class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DovecotAvailable()) GTEST_SKIP() << "Dovecot's imap program is not installed (scripts/install-deps.sh)";
    TMailStoreConfig config;
    config.Root = FMaildir.Root();
    FStore = TMailStore::Open(config);
  }
  std::string Deliver(const std::string& name, const std::string& subject, const std::string& body) {
    FMaildir.Deliver("", "new", name, MakeTestMessage(subject, body));
    for (const TMessageInfo& m : FStore->ListMessages(FStore->Inbox().Id))
      if (m.BaseName == name) return m.Id;
    return {};
  }
  static const TImapMessage* FindBySubject(const std::vector<TImapMessage>& messages, const std::string& subject) {
    const TImapMessage* found = nullptr;
    for (const TImapMessage& m : messages)
      if (m.Header.find("Subject: " + subject + "\r\n") != std::string::npos) {
        EXPECT_EQ(found, nullptr) << "subject seen twice: " << subject;
        found = &m;
      }
    return found;
  }
  TTempMaildir FMaildir;
  std::shared_ptr<TMailStore> FStore;
};

TEST_F(DovecotTest, ClientSeesTheStoresChanges) {
  std::string spam = Deliver("1.spam.test", "Cheap pills", "Buy now\n");
  std::string tagged = Deliver("2.tagged.test", "Meeting", "Agenda\n");
  std::string plain = Deliver("3.plain.test", "Hello", "Just hello\n");
  // Dovecot has seen the folder before the changes (its index holds the old names).
  {
    TDovecotImap imap(FMaildir.Root());
    ASSERT_EQ(imap.FetchAll("INBOX").size(), 3u);
  }
  // What the add-in does with spam: headers, tag, read, moved to Junk.
  TMessageChange change;
  change.HeaderBlock = *FStore->GetHeaderBlock(spam) +
                       "X-Spam-Status: Yes, score=12.0 required=5.0\r\n"
                       "X-Spam-Report: \r\n     * 3.0 PILLS pills\r\n     * 9.0 CHEAP cheap\r\n";
  change.Subject = "{***SPAM***} Cheap pills";
  change.Read = true;
  change.Properties["X-Mailvane"] = "120#report";
  ASSERT_TRUE(FStore->Commit(spam, change));
  ASSERT_TRUE(FStore->MoveMessage(spam, FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true)->Id));
  ASSERT_TRUE(FStore->SetSubject(tagged, "[checked] Meeting"));
  TFolderInfo drafts = FStore->CreateFolder("", "Entwürfe");
  ASSERT_TRUE(FStore->DeleteMessage(plain));

  TDovecotImap imap(FMaildir.Root());
  std::vector<std::string> folders = imap.ListFolders();
  for (const char* name : {"INBOX", "Junk", "Trash", "Entw&APw-rfe"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), name), folders.end()) << name;

  std::vector<TImapMessage> inbox = imap.FetchAll("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_TRUE(FindBySubject(inbox, "[checked] Meeting"));
  EXPECT_EQ(inbox[0].Text, "Agenda\r\n");
  EXPECT_FALSE(inbox[0].HasFlag("\\Seen"));

  std::vector<TImapMessage> junk = imap.FetchAll("Junk");
  ASSERT_EQ(junk.size(), 1u);
  const TImapMessage* moved = FindBySubject(junk, "{***SPAM***} Cheap pills");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->HasFlag("\\Seen"));
  EXPECT_NE(moved->Header.find("X-Spam-Status: Yes, score=12.0 required=5.0\r\n"), std::string::npos);
  EXPECT_NE(moved->Header.find("X-Spam-Report: \r\n     * 3.0 PILLS pills\r\n     * 9.0 CHEAP cheap\r\n"),
            std::string::npos);
  // The mark stays in the index; no header of ours reaches the client.
  EXPECT_EQ(moved->Header.find("X-Mailvane"), std::string::npos);
  EXPECT_EQ(moved->Text, "Buy now\r\n");

  std::vector<TImapMessage> trash = imap.FetchAll("Trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(FindBySubject(trash, "Hello"));
  EXPECT_EQ(imap.FetchAll("Entw&APw-rfe").size(), 0u);
  (void)drafts;
}

// Folders the store makes are subscribed, so that clients showing only
// subscribed folders show them; the user's own subscriptions stay.
TEST_F(DovecotTest, FoldersTheStoreMakesAreSubscribed) {
  {
    TDovecotImap imap(FMaildir.Root());
    imap.Command("CREATE Archive");
    imap.Command("SUBSCRIBE Archive");
  }
  FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true);
  TFolderInfo parent = FStore->CreateFolder("", "Entwürfe");
  FStore->CreateFolder(parent.Id, "Alt");
  FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true);  // exists: not listed twice

  TDovecotImap imap(FMaildir.Root());
  std::vector<std::string> subscribed;
  for (const std::string& line : imap.Command("LSUB \"\" \"*\"")) {
    size_t quote = line.find("\".\" ");
    if (quote != std::string::npos) subscribed.push_back(line.substr(quote + 4));
  }
  for (const char* name : {"Archive", "Junk", "Entw&APw-rfe", "Entw&APw-rfe.Alt"})
    EXPECT_EQ(std::count(subscribed.begin(), subscribed.end(), name), 1) << name;
  std::ifstream file(FMaildir.Root() + "/subscriptions");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.rfind("V\t2\n\n", 0), 0u) << text;
  EXPECT_EQ(text.find("Junk\nJunk"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(FMaildir.Root() + "/subscriptions.lock"));
}

TEST_F(DovecotTest, StoreFollowsTheClientsChanges) {
  std::string first = Deliver("1.first.test", "First", "one\n");
  std::string second = Deliver("2.second.test", "Second", "two\n");
  {
    TDovecotImap imap(FMaildir.Root());
    imap.Command("CREATE Archive");
    imap.Command("SELECT INBOX");
    imap.Command("STORE 1:* +FLAGS (\\Seen)");
    // Move "Second" into Archive (Dovecot renames the file, keeping its base name).
    imap.Command("MOVE 2 Archive");
  }
  std::optional<TMessageInfo> firstInfo = FStore->FindMessage(first);
  ASSERT_TRUE(firstInfo);
  EXPECT_TRUE(firstInfo->Read);
  std::optional<TFolderInfo> archive = FStore->FindFolderByName("Archive");
  ASSERT_TRUE(archive);
  std::vector<TMessageInfo> archived = FStore->ListMessages(archive->Id);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(FStore->GetSubject(archived[0].Id), "Second");
  // Dovecot moves the file keeping its base name: the store finds it again under the same ID.
  EXPECT_EQ(archived[0].Id, second);
  EXPECT_TRUE(FStore->QueryUnreadUnmarked(FStore->Inbox().Id, "X-Mailvane").empty());
  EXPECT_TRUE(FStore->CheckIndex().empty());
}

}  // namespace
