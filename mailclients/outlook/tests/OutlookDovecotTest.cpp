// What a mail client sees over IMAP (a real Dovecot on the same Maildir)
// after the Outlook adapter handled spam and ham the way the add-in does.
#include "OutlookTestFixture.h"

using namespace outlooktest;
using namespace platform::testsupport;
using mailclients::TMailItem;

namespace {

class OutlookDovecotTest : public OutlookFixture {
 protected:
  void SetUp() override {
    if (!DovecotAvailable()) GTEST_SKIP() << "Dovecot's imap program is not installed (scripts/install-deps.sh)";
    OutlookFixture::SetUp();
  }
  static int CountSubject(const std::vector<TImapMessage>& messages, const std::string& subject) {
    int n = 0;
    for (const auto& m : messages)
      if (m.Header.find("Subject: " + subject + "\r\n") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(OutlookDovecotTest, ClientSeesTheAdaptersWork) {
  FMaildir.Deliver("", "new", "1.spam.test", MakeTestMessage("Cheap pills", "Buy now\n"));
  FMaildir.Deliver("", "new", "2.ham.test", MakeTestMessage("Meeting", "Agenda\n"));
  {
    TDovecotImap imap(FMaildir.Root());
    ASSERT_EQ(imap.FetchAll("INBOX").size(), 2u);  // Dovecot knows the old names
  }
  FStore->GetSpecialFolder(platform::TSpecialFolder::sfJunk, true);
  // The scan's walk over the Inbox, then what the work item does with each.
  std::vector<std::string> ids;
  FUtils->IterateThroughMails(FUtils->GetDefaultInboxFolder(), 2, [](const TMailItem&) { return true; },
                              [&](const std::string& id) { ids.push_back(id); });
  ASSERT_EQ(ids.size(), 2u);
  const std::string processed =
      "X-Spam-Checker-Version: SpamAssassin 4.0.0\r\nX-Spam-Level: **********\r\n"
      "X-Spam-Status: Yes, score=12.0 required=5.0 tests=PILLS\r\n"
      "X-Spam-Report: \r\n\t* 12 PILLS pills\r\n\r\nBuy now\r\n";
  for (const auto& id : ids) {
    TMailItem mail = FUtils->GetMailFromID(id);
    const bool spam = FUtils->GetMailSubject(mail) == "Cheap pills";
    if (spam) {
      FUtils->AddSpamHeaders(mail, processed, false);
      FUtils->SetUserProperty(mail, "X-Mailvane", "120#report");
      FUtils->SetMailSubject(mail, "{***SPAM***} Cheap pills");
      FUtils->SetMailRead(mail, true);
      FUtils->MoveMail(mail, FUtils->GetDefaultJunkFolder());
    } else {
      FUtils->SetUserProperty(mail, "X-Mailvane", "0#report");
    }
  }
  TDovecotImap imap(FMaildir.Root());
  const auto inbox = imap.FetchAll("INBOX");
  const auto junk = imap.FetchAll("Junk");
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_EQ(CountSubject(inbox, "Meeting"), 1);
  EXPECT_FALSE(inbox[0].HasFlag("\\Seen"));
  EXPECT_EQ(CountSubject(junk, "{***SPAM***} Cheap pills"), 1);
  EXPECT_EQ(CountSubject(junk, "Cheap pills"), 0);
  EXPECT_TRUE(junk[0].HasFlag("\\Seen"));
  EXPECT_NE(junk[0].Header.find("X-Spam-Status: Yes, score=12.0 required=5.0 tests=PILLS\r\n"), std::string::npos);
  EXPECT_NE(junk[0].Header.find("X-Spam-Report: \r\n     * 12 PILLS pills\r\n"), std::string::npos);
  EXPECT_NE(junk[0].Header.find("X-Spam-Level: **********\r\n"), std::string::npos);
  EXPECT_EQ(junk[0].Text, "Buy now\r\n");
  // The mark is the store's, not a header a client could see or forge.
  EXPECT_EQ(junk[0].Header.find("X-Mailvane"), std::string::npos);
  EXPECT_EQ(FUtils->GetUserProperty(FUtils->GetMailFromID(ids[0]), "X-Mailvane").empty(), false);
}

}  // namespace
