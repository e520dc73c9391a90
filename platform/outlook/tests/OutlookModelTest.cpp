// Tests of the Outlook object model over a real Maildir: the profile, saving
// of recorded changes, the table query, collections and the folder picker.
#include "MailProfile.h"
#include "MailStoreTestSupport.h"
#include "Outlook.h"
#include "Redemption.h"
#include "TestSupport.h"
#include "UserInterface.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace outlook;
using platform::testsupport::MakeTestMessage;

namespace {

class OutlookModelTest : public ::testing::Test {
 protected:
  // The profile is saved before OpenProfileContext runs, which is given an empty name;
  // ProfileRoundTripAndDefault then expects the context for "Outlook" to be this same FContext.
  void SetUp() override {
    // The registry folder exists before the first profile is saved.
    std::filesystem::create_directories(FHome.File("registry"));
    FProfile.MaildirRoot = FMaildir.Root();
    FProfile.DisplayName = "Ann";
    FProfile.Address = "ann@example.org";
    SaveMailProfile(FProfile, true);
    FContext = OpenProfileContext({});
    // The store is kept apart from the object model so tests can add, change and delete messages
    // behind the items' backs.
    FStore = FContext->Store;
    FNameSpace = com::MakeComObject<TNameSpace>(FContext);
  }
  // Resolves a store message id through the namespace and narrows the item to a mail item, as a
  // script would.
  TComPtr<TMailItem> Mail(const std::string& id) {
    return FNameSpace->GetItemFromID(id).QueryInterface<TMailItem>();
  }
  ::testsupport::TTempHome FHome{"mailvane-olmodel"};
  platform::testsupport::TTempMaildir FMaildir;
  TMailProfile FProfile;
  TContextPtr FContext;
  std::shared_ptr<platform::TMailStore> FStore;
  TComPtr<TNameSpace> FNameSpace;
};

// Saves a second profile with the second argument false, then checks that its fields survive a
// load and that unknown profile names fail.
TEST_F(OutlookModelTest, ProfileRoundTripAndDefault) {
  EXPECT_EQ(DefaultProfileName(), "Outlook");
  TMailProfile work = FProfile;
  work.Name = "Work";
  work.AddressType = "EX";
  work.JunkName = "Spam";
  work.ExchangeDirectory["/o=A/cn=b"] = "b@a.example";
  SaveMailProfile(work, false);
  auto loaded = LoadMailProfile("work");  // key names compare without regard to case
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AddressType, "EX");
  EXPECT_EQ(loaded->JunkName, "Spam");
  EXPECT_EQ(loaded->ExchangeDirectory.at("/o=A/cn=b"), "b@a.example");
  // StoreConfig carries the profile's junk folder name into the store's settings.
  EXPECT_EQ(loaded->StoreConfig().JunkName, "Spam");
  EXPECT_FALSE(LoadMailProfile("Nobody"));
  EXPECT_THROW(OpenProfileContext("Nobody"), com::EOleError);
  EXPECT_EQ(OpenProfileContext("Outlook"), FContext);  // one store per profile
}

// A mail item records setter calls in memory; only Save writes them to the store, and a call that
// changes nothing is not recorded.
TEST_F(OutlookModelTest, SaveStoresRecordedChangesAtOnce) {
  const std::string id = FStore->AddMessage(FStore->Inbox().Id, MakeTestMessage("Hi", "x\n"), false);
  auto mail = Mail(id);
  const std::string before = FStore->FindMessage(id)->Path;
  mail->SetSubject("Hi");  // unchanged: nothing recorded
  mail->UserProperties()->Add("Score", olText)->SetValue(com::TVariant("5"));
  EXPECT_TRUE(mail->Dirty());
  EXPECT_FALSE(FStore->GetProperty(id, "Score"));  // not before Save
  // User property names are looked up without regard to case: "score" finds "Score".
  EXPECT_EQ(mail->UserProperties()->Item("score")->Value().AsString(), "5");
  mail->Save();
  // Saving only a user property leaves the message file at the same path.
  EXPECT_EQ(FStore->FindMessage(id)->Path, before);
  EXPECT_EQ(*FStore->GetProperty(id, "Score"), "5");
  mail->SetSubject("New");
  mail->SetUnRead(false);
  EXPECT_EQ(mail->Subject(), "New");
  EXPECT_FALSE(mail->UnRead());
  mail->Save();
  EXPECT_FALSE(mail->Dirty());
  EXPECT_EQ(*FStore->GetSubject(id), "New");
  // SetUnRead(false) is stored as the message's read flag.
  EXPECT_TRUE(FStore->FindMessage(id)->Read);
  EXPECT_FALSE(mail->UserProperties()->Item("Missing"));
  // A property type of 5 is not accepted.
  EXPECT_THROW(mail->UserProperties()->Add("N", 5), com::EOleError);
  // A message that vanished: not found, never another message.
  FStore->DeleteMessage(id);
  // A second delete of the same id is expected not to throw.
  FStore->DeleteMessage(id);
  EXPECT_THROW(mail->Subject(), com::EOleError);
  EXPECT_THROW(mail->Save(), com::EOleError);
}

// Removing one attachment of two cannot be stored: Save fails with E_NOTIMPL and the message keeps
// both attachments.
TEST_F(OutlookModelTest, PartialAttachmentRemovalIsRefused) {
  const std::string bytes =
      "From: a@example.org\nSubject: two\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n"
      "--B\nContent-Type: text/plain\n\ntext\n"
      "--B\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\nAAA\n"
      "--B\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=b.pdf\n\nBBB\n--B--\n";
  const std::string id = FStore->AddMessage(FStore->Inbox().Id, bytes, false);
  auto mail = Mail(id);
  auto attachments = mail->Attachments();
  ASSERT_EQ(attachments->Count(), 2);
  // Attachment indexes start at 1.
  EXPECT_EQ(attachments->Item(2)->FileName(), "b.pdf");
  attachments->Remove(1);
  try {
    mail->Save();
    FAIL() << "a partial removal was stored";
  } catch (const com::EOleError& e) {
    EXPECT_EQ(e.Code(), com::E_NOTIMPL);
  }
  EXPECT_EQ(FStore->ListAttachments(id)->size(), 2u);  // nothing lost
}

// Runs the unread-and-unscanned query through the RDO table and exports a message in MIME form.
TEST_F(OutlookModelTest, TableQueryAndMimeExport) {
  const std::string inbox = FStore->Inbox().Id;
  const std::string a = FStore->AddMessage(inbox, MakeTestMessage("a", "1\n"), false);
  FStore->AddMessage(inbox, MakeTestMessage("b", "2\n"), true);
  auto session = com::MakeComObject<TRDOSession>();
  EXPECT_THROW(session->GetMessageFromID(a), com::EOleError);  // not logged on
  session->Logon();
  auto table = session->GetFolderFromID(inbox)->Items()->MAPITable();
  // Blanks and keyword case may differ; the names may not.
  std::string sql = UnreadUnscannedQuery();
  // Rewrites " FROM " as a line break plus lowercase "from", so the table must accept other
  // spacing and keyword case.
  sql.replace(sql.find(" FROM "), 6, "\n   from ");
  auto records = table->ExecSQL(sql);
  ASSERT_EQ(records->RecordCount(), 1);
  // The field is named by its quoted DASL property path, and its value is the message id a; the
  // bare name "EntryID" is refused.
  const std::string field = "\"" + std::string(kDaslSchema) + "/mapi/proptag/0x66700102\"";
  EXPECT_EQ(records->Fields(field).AsString(), a);
  EXPECT_THROW(records->Fields("EntryID"), com::EOleError);
  records->MoveNext();
  EXPECT_TRUE(records->EOF_());
  std::string other = UnreadUnscannedQuery();
  // Changing only the header name turns the query into one the table refuses.
  other.replace(other.find("X-Mailvane"), 10, "X-Other");
  EXPECT_THROW(table->ExecSQL(other), com::EOleError);
  EXPECT_THROW(session->GetFolderFromID("ABCDEF"), com::EOleError);

  auto message = session->GetMessageFromID(a);
  // A message reached through the RDO session does not offer TMailItem.
  EXPECT_FALSE(com::TComPtr<com::IUnknown>(message.QueryInterface<com::IUnknown>()).QueryInterface<TMailItem>());
  auto exporter = message.QueryInterface<TMimeExport>();
  ASSERT_TRUE(exporter);
  std::string stream;
  // Saving in internet format yields exactly the bytes the store holds.
  EXPECT_EQ(exporter->Save(stream, TMimeExport::kFlagInternetFormat), com::S_OK);
  EXPECT_EQ(stream, *FStore->ReadMessage(a));
}

// Item lists, default folders and the folder picker.
TEST_F(OutlookModelTest, FoldersItemsAndPicker) {
  const std::string inbox = FStore->Inbox().Id;
  FStore->CreateFolder("", "Archive");
  const std::string id = FStore->AddMessage(inbox, MakeTestMessage("x", "1\n"), false);
  auto items = FNameSpace->GetDefaultFolder(olFolderInbox)->Items();
  ASSERT_EQ(items->Count(), 1);
  FStore->DeleteMessage(id);
  EXPECT_THROW(items->Item(1), com::EOleError);  // gone since the list was made
  // Index 2 lies past the one item counted.
  EXPECT_THROW(items->Item(2), com::EOleError);
  // The fixture's profile names no junk folder.
  EXPECT_THROW(FNameSpace->GetDefaultFolder(olFolderJunk), com::EOleError);
  EXPECT_THROW(FNameSpace->GetDefaultFolder(olFolderContacts), com::EOleError);  // no contacts in this profile
  // 99 is not one of the default folder ids.
  EXPECT_THROW(FNameSpace->GetDefaultFolder(99), com::EOleError);

  // A recording user interface replaces the current one, which is restored at the end of the test.
  auto ui = std::make_shared<platform::TRecordingUserInterface>();
  auto previous = platform::SetUserInterface(ui);
  // With no folder choice set, the recording interface acts as a cancelled dialog.
  EXPECT_FALSE(FNameSpace->PickFolder());  // cancelled
  ui->SetFolderChoice("Archive");
  auto picked = FNameSpace->PickFolder();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Name(), "Archive");
  EXPECT_EQ(ui->OfferedFolders().front(), "INBOX");
  platform::SetUserInterface(previous);
}

// Explorers: adding one raises OnNewExplorer and activates it; closing the active one hands
// activation back to the one that remains.
TEST_F(OutlookModelTest, ExplorersFollowActivationAndClose) {
  auto app = TApplication::Create();
  auto explorers = app->Explorers();
  auto first = app->ActiveExplorer();
  ASSERT_TRUE(first);
  int newExplorers = 0;
  // The sink counts OnNewExplorer events for as long as it lives.
  com::TEventSink sink(explorers->OnNewExplorer,
                       std::function<void(const TComPtr<TExplorer>&)>([&](const TComPtr<TExplorer>&) { ++newExplorers; }));
  auto second = explorers->Add(app->GetNamespace("MAPI")->GetDefaultFolder(olFolderInbox));
  EXPECT_EQ(newExplorers, 1);
  EXPECT_EQ(app->ActiveExplorer(), second);
  first->Activate();
  EXPECT_EQ(app->ActiveExplorer(), first);
  first->Close();
  // A second Close is expected to be harmless.
  first->Close();
  EXPECT_EQ(explorers->Count(), 1);
  EXPECT_EQ(app->ActiveExplorer(), second);
  // Only the "MAPI" namespace is offered.
  EXPECT_THROW(app->GetNamespace("OTHER"), com::EOleError);
}

}  // namespace
