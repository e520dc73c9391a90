// Tests of the Outlook adapter against a real Maildir store.
#include "OutlookTestFixture.h"

#include <chrono>
#include <thread>

using namespace outlooktest;
using mailclients::TMailItem;

namespace {

TEST_F(OutlookFixture, MailIdentityContentAndProperties) {
  // Pads the body with 'x' so that the stored message comes to exactly 2047 bytes, as the
  // assertion below checks. The next line swaps the last 'x' for a newline, which keeps that
  // length.
  const std::string body(2047 - platform::testsupport::MakeTestMessage("Size", "").size(), 'x');
  const std::string id = Add(Inbox(), "Size", false, "", body.substr(0, body.size() - 1) + "\n");
  ASSERT_EQ(FStore->FindMessage(id)->Size, 2047);
  TMailItem mail = Mail(id);
  ASSERT_TRUE(mail);
  EXPECT_TRUE(FUtils->IsMailItem(mail));
  EXPECT_FALSE(FUtils->IsMessageItem(mail));
  EXPECT_EQ(FUtils->GetIDFromMail(mail), id);
  EXPECT_TRUE(FUtils->GetMailFromID(ToLowerCopy(id)));  // IDs compare without regard to case
  // The store holds 2047 bytes, yet the adapter answers 1. A size one byte below 2048 pins down
  // the adapter's unit and rounding at that boundary.
  EXPECT_EQ(FUtils->GetMailSize(mail), 1);
  EXPECT_EQ(FUtils->GetMailSubject(mail), "Size");
  EXPECT_FALSE(FUtils->IsMailRead(mail));
  EXPECT_EQ(FUtils->GetFolderIDOfMail(mail), Inbox());
  // Converted to time_t so the adapter's time point is compared with the store's value at
  // whole-second precision.
  const auto received = std::chrono::system_clock::to_time_t(FUtils->GetReceivedTime(mail));
  EXPECT_EQ(received, FStore->FindMessage(id)->ReceivedTime);
  // An unknown ID: no mail and no exception; other objects are no mails.
  EXPECT_FALSE(FUtils->GetMailFromID("00FF00FF"));
  // The failed lookup is written to the log rather than raised, so the caller only sees an empty
  // item.
  EXPECT_NE(NewLog().find("TOLUtils.GetMailFromID: failed to get MAIL from ID (00FF00FF):"), std::string::npos);
  // The inbox folder stands in for any non-mail object. Each mail accessor then gives a neutral
  // answer: size -1, empty IDs, and "read" so that it never counts as unread.
  TMailItem folder = FUtils->GetDefaultInboxFolder();
  EXPECT_FALSE(FUtils->IsMailItem(folder));
  EXPECT_EQ(FUtils->GetMailSize(folder), -1);
  EXPECT_TRUE(FUtils->IsMailRead(folder));
  EXPECT_EQ(FUtils->GetIDFromMail(folder), "");
  EXPECT_EQ(FUtils->GetFolderIDOfMail(folder), "");
}

TEST_F(OutlookFixture, ContentIsTheMessagesBytes) {
  // 8-bit text and CR LF: nothing transcoded, nothing converted.
  const std::string bytes = "From: a@example.org\r\nSubject: Gr\xFC\xDF\x65\r\n\r\nK\xE4se \xC3\xA4\r\n";
  // Added straight to the store with CR LF line ends, bypassing the helper that builds a test
  // message, so the bytes on disk are exactly these.
  const std::string id = FStore->AddMessage(Inbox(), bytes, false);
  EXPECT_EQ(FUtils->GetMailContent(id), bytes);
  EXPECT_EQ(FUtils->GetMailContent(Mail(id)), bytes);
  // Wrapping the literal in std::string selects the ID overload, as with `id` above. An unknown ID
  // gives an empty string, not an exception.
  EXPECT_EQ(FUtils->GetMailContent(std::string("ABCDEF")), "");
  const std::string file = FMaildir.Base() + "/saved.eml";
  // Written to a file in the fixture's Maildir base and read back below for a byte-for-byte
  // comparison.
  FUtils->SaveMailAsEML(Mail(id), file);
  std::string saved;
  ASSERT_TRUE(ReadFileBytes(file, saved));
  EXPECT_EQ(saved, bytes);  // no byte-order mark, no UTF-16
}

TEST_F(OutlookFixture, DefaultFoldersAndFolderIds) {
  EXPECT_EQ(FUtils->GetIDFromFolder(FUtils->GetDefaultInboxFolder()), Inbox());
  // A null folder has no ID; the adapter answers an empty string instead of failing.
  EXPECT_EQ(FUtils->GetIDFromFolder(nullptr), "");
  const std::string trash = FUtils->GetIDFromFolder(FUtils->GetDefaultDeletedItemsFolder());
  // The default Deleted Items folder is the store's folder named "Trash".
  EXPECT_EQ(FStore->FindFolder(trash)->FullName, "Trash");
  // No Junk folder yet: Deleted Items stands in.
  EXPECT_EQ(FUtils->GetIDFromFolder(FUtils->GetDefaultJunkFolder()), trash);
  // The failed Junk lookup is logged; the fallback to Deleted Items happens only after it.
  EXPECT_NE(NewLog().find("TOLUtils:getting olFolderJunk raised Exception: "), std::string::npos);
  // Once the store has a Junk folder, the adapter's default Junk folder is that folder, not Trash.
  const auto junk = FStore->GetSpecialFolder(platform::TSpecialFolder::sfJunk, true);
  EXPECT_EQ(FUtils->GetIDFromFolder(FUtils->GetDefaultJunkFolder()), junk->Id);
  // Folder IDs, like mail IDs, resolve regardless of letter case.
  EXPECT_EQ(FUtils->GetIDFromFolder(FUtils->GetFolderFromID(ToLowerCopy(junk->Id))), junk->Id);
  // Unlike GetMailFromID, which answers an empty item, an unknown folder ID raises EOleError.
  EXPECT_THROW(FUtils->GetFolderFromID("0123ABCD"), com::EOleError);
  Add(Inbox(), "a");
  Add(Inbox(), "b", true);
  // Two mails, one marked read, give an item count of 2 and an unread count of 1.
  EXPECT_EQ(FUtils->GetFolderItemCount(FUtils->GetDefaultInboxFolder()), 2);
  EXPECT_EQ(FUtils->GetFolderUnreadItemCount(FUtils->GetDefaultInboxFolder()), 1);
  EXPECT_EQ(FUtils->GetSubFolderCount(FUtils->GetDefaultInboxFolder()), 1);
  // A null folder counts as empty for both counters.
  EXPECT_EQ(FUtils->GetFolderUnreadItemCount(nullptr), 0);
  EXPECT_EQ(FUtils->GetFolderItemCount(nullptr), 0);
}

TEST_F(OutlookFixture, ReadStateMovesAndDeletes) {
  int cleared = 0;
  // The sink counts every OnNewMailIndicatorCleared event for the rest of the test.
  com::TEventSink sink(FApp->OnNewMailIndicatorCleared, std::function<void()>([&] { ++cleared; }));
  const std::string readId = Add(Inbox(), "already read", true);
  // In Maildir the read state is part of the file name, so an unchanged path shows that the
  // message was not saved again.
  const std::string before = Path(readId);
  TMailItem mail = Mail(readId);
  FUtils->SetMailRead(mail, true);  // same state: no save, no indicator
  EXPECT_EQ(Path(readId), before);
  EXPECT_EQ(cleared, 0);

  const std::string unreadId = Add(Inbox(), "unread");
  TMailItem unread = Mail(unreadId);
  // Going from unread to read saves the flag and clears the new-mail indicator once.
  FUtils->SetMailRead(unread, true);
  EXPECT_TRUE(FStore->FindMessage(unreadId)->Read);
  EXPECT_EQ(cleared, 1);
  // Marking a mail unread again saves the flag but leaves the indicator alone, so the count stays
  // at 1.
  FUtils->SetMailRead(unread, false);
  EXPECT_FALSE(FStore->FindMessage(unreadId)->Read);
  EXPECT_EQ(cleared, 1);

  // Into its own folder: nothing moves, the indicator is still cleared.
  const std::string inInbox = Path(unreadId);
  FUtils->MoveMail(unread, FUtils->GetDefaultInboxFolder());
  EXPECT_EQ(Path(unreadId), inInbox);
  EXPECT_EQ(cleared, 2);
  const auto junk = FStore->GetSpecialFolder(platform::TSpecialFolder::sfJunk, true);
  // A real move into Junk. The message keeps its ID, and the adapter's view of the folder follows
  // the store.
  FUtils->MoveMail(unread, FUtils->GetFolderFromID(junk->Id));
  EXPECT_EQ(FStore->FindMessage(unreadId)->FolderId, junk->Id);  // same ID after the move
  EXPECT_EQ(FUtils->GetFolderIDOfMail(unread), junk->Id);
  // Only the already-read mail is left in the inbox.
  EXPECT_EQ(FStore->ListMessages(Inbox()).size(), 1u);

  // The move to Junk and this delete together raise the indicator count from 2 to 4.
  FUtils->DeleteMail(unread);
  // Deleting moves the message to Trash, so it can still be found by its ID.
  EXPECT_EQ(FStore->FindFolder(FStore->FindMessage(unreadId)->FolderId)->FullName, "Trash");
  EXPECT_EQ(cleared, 4);
  // Not a mail: logged, nothing done.
  TMailItem folder = FUtils->GetDefaultInboxFolder();
  // A folder passed as the mail makes both calls log and return without touching the store.
  FUtils->MoveMail(folder, folder);
  FUtils->SetMailRead(folder, true);
  EXPECT_NE(NewLog().find("TOLUtils.MoveMail: Mail is no _MailItem --> exit"), std::string::npos);
  EXPECT_NE(NewLog().find("TOLUtils.SetMailRead: Mail is no _MailItem --> exit"), std::string::npos);
}

TEST_F(OutlookFixture, UserPropertiesLiveInTheIndex) {
  // The message carries an X-Mailvane header in its text. The user property lives in the store's
  // index, so this header must not be read back as the mark.
  const std::string id = Add(Inbox(), "Forged", false, "X-Mailvane: 0#forged\n");
  TMailItem mail = Mail(id);
  EXPECT_EQ(FUtils->GetUserProperty(mail, "X-Mailvane"), "");  // the header is not the mark
  const std::string before = Path(id);
  // The blanks around the name are dropped. The lookups below, exact and in lower case, both find
  // the value.
  FUtils->SetUserProperty(mail, " X-Mailvane ", "55#report");
  EXPECT_EQ(Path(id), before);  // no file rewritten for a property
  EXPECT_EQ(FUtils->GetUserProperty(mail, "X-Mailvane"), "55#report");
  EXPECT_EQ(FUtils->GetUserProperty(Mail(id), "x-mailvane"), "55#report");
  // The value is stored in the index under the trimmed name, where the store itself reads it back.
  EXPECT_EQ(*FStore->GetProperty(id, "X-Mailvane"), "55#report");
  EXPECT_EQ(FUtils->GetUserProperty(mail, "Other"), "");
  // The subject: one rewrite, the ID stays.
  FUtils->SetMailSubject(mail, "{***SPAM***} Forged");
  EXPECT_EQ(FUtils->GetMailSubject(Mail(id)), "{***SPAM***} Forged");
  EXPECT_EQ(*FStore->GetProperty(id, "X-Mailvane"), "55#report");
}

TEST_F(OutlookFixture, UnreadQueryFindsForgedMarksAndSkipsScanned) {
  // Four inbox mails: an unread one with a forged header, an unread one already marked in the
  // index, a read one, and a plain unread one. Only the unread, unmarked ones match the query.
  const std::string forged = Add(Inbox(), "forged", false, "X-Mailvane: 0#\n");
  const std::string scanned = Add(Inbox(), "scanned");
  Add(Inbox(), "read", true);
  const std::string plain = Add(Inbox(), "plain");
  FStore->SetProperty(scanned, "X-Mailvane", "10#x");
  // With 500 ms pacing the handler receives one ID per interval. The check below allows 10 ms of
  // timer slack.
  FUtils->QueryPacing = std::chrono::milliseconds(500);
  std::vector<std::string> ids;
  std::vector<std::chrono::steady_clock::time_point> times;
  bool filtered = false;
  // A limit of 3 is above the two matches, so both are delivered. The filter would record a call
  // if it were asked.
  FUtils->IterateThroughMails(FUtils->GetDefaultInboxFolder(), 3, [&](const TMailItem&) { return filtered = true; },
                              [&](const std::string& id) {
                                ids.push_back(id);
                                times.push_back(std::chrono::steady_clock::now());
                              });
  EXPECT_FALSE(filtered);  // the query path does not ask the filter
  EXPECT_EQ(ids, (std::vector<std::string>{forged, plain}));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(490));  // one ID per 500 ms
  const std::string log = NewLog();
  EXPECT_NE(log.find("TOLUtils.IterateThroughMails:new execSQL method: mails to Scan: 2"), std::string::npos);
  EXPECT_NE(log.find("TOLUtils.IterateThroughMails:new execSQL method: adding mail " + forged), std::string::npos);
  // Any other query is refused with a clear error.
  auto table = com::MakeComObject<outlook::TMAPITable>(FApp->GetNamespace("MAPI")->Context(), Inbox());
  EXPECT_THROW(table->ExecSQL("SELECT * FROM Folder"), com::EOleError);
  // The query the adapter uses finds the same two records.
  EXPECT_EQ(table->ExecSQL(outlook::UnreadUnscannedQuery())->RecordCount(), 2);
}

TEST_F(OutlookFixture, ItemWalkRunsLastToFirstAndStopsAtTheFilter) {
  const std::string first = Add(Inbox(), "first", true);
  const std::string second = Add(Inbox(), "second", true);
  // Turning the third message into an IPM.Post item makes it no mail. The walk neither hands it on
  // nor asks the filter about it.
  FStore->Commit(Add(Inbox(), "not a mail"), [] {
    platform::TMessageChange c;
    c.MessageClass = "IPM.Post";
    return c;
  }());
  const std::string last = Add(Inbox(), "last", true);
  std::vector<std::string> ids, seen;
  auto collect = [&](const std::string& id) { ids.push_back(id); };
  // 2147483647, the largest int, puts no practical limit on the walk. The filter accepts
  // everything, and the order shows the walk goes from newest to oldest.
  FUtils->IterateThroughMails(FUtils->GetDefaultInboxFolder(), 2147483647, [&](const TMailItem& m) {
    seen.push_back(FUtils->GetMailSubject(m));
    return true;
  }, collect);
  EXPECT_EQ(ids, (std::vector<std::string>{last, second, first}));
  EXPECT_EQ(seen, (std::vector<std::string>{"last", "second", "first"}));
  // The filter rejects the last mail: nothing is handed on, no end line.
  ids.clear();
  // Moves the log start to the current end, so NewLog shows only what this walk writes.
  FLogStart = ReadLog().size();
  // The first mail visited is "last", and the filter rejects it. The whole walk ends there, before
  // "second" and "first" are reached.
  FUtils->IterateThroughMails(FUtils->GetDefaultInboxFolder(), 2147483647,
                              [&](const TMailItem& m) { return FUtils->GetMailSubject(m) != "last"; }, collect);
  EXPECT_TRUE(ids.empty());
  EXPECT_NE(NewLog().find("TOLUtils.IterateThroughMails:old iterative method"), std::string::npos);
  EXPECT_EQ(NewLog().find("TOLUtils.IterateThroughMails:end"), std::string::npos);
  // A mail the user deletes while the walk runs is skipped, not an error.
  ids.clear();
  FUtils->IterateThroughMails(FUtils->GetDefaultInboxFolder(), 2147483647, [&](const TMailItem& m) {
    // While "last" is being filtered, "second" is deleted from the store. The walk then passes
    // over it and still reaches "first".
    if (FUtils->GetMailSubject(m) == "last") FStore->DeleteMessage(second);
    return true;
  }, collect);
  EXPECT_EQ(ids, (std::vector<std::string>{last, first}));
  // No folder: nothing.
  ids.clear();
  // A null folder yields no callbacks at all.
  FUtils->IterateThroughMails(nullptr, 5, [](const TMailItem&) { return true; }, collect);
  EXPECT_TRUE(ids.empty());
}

TEST_F(OutlookFixture, FolderDeletedDuringIterateThroughFolders) {
  const std::string inbox = Inbox();
  FStore->CreateFolder(inbox, "A");
  const auto b = FStore->CreateFolder(inbox, "B");
  FStore->CreateFolder(inbox, "C");
  std::vector<std::string> seen;
  FUtils->IterateThroughFolders(FUtils->GetDefaultInboxFolder(), [&](const mailclients::TFolder& f, bool sub) {
    EXPECT_TRUE(sub);
    seen.push_back(f.QueryInterface<outlook::TMAPIFolder>()->Name());
    // After the first subfolder is seen, B is removed from disk behind the adapter's back.
    if (seen.size() == 1) std::filesystem::remove_all(b.Path);  // another program deletes B
  });
  // The deletion is logged and the walk ends there, so C, which comes after B, is never visited.
  EXPECT_EQ(seen, std::vector<std::string>{"A"});
  EXPECT_NE(NewLog().find("TOLUtils.IterateThroughFolders: folder \"2\" has been deleted"), std::string::npos);
}

TEST_F(OutlookFixture, HeaderBlockAndSpamHeaders) {
  // The mail starts with older spam headers, which the processed text below must replace or
  // remove.
  const std::string id = Add(Inbox(), "Offer", false,
                             "X-Spam-Status: No, old\nX-Spam-Report: old report\nX-Spam-Info: old info\n");
  TMailItem mail = Mail(id);
  // The file is stored with LF line ends, but the header block comes back with CR LF.
  const std::string header = FUtils->GetMailHeader(mail);
  EXPECT_NE(header.find("Subject: Offer\r\n"), std::string::npos);  // CR LF at the interface
  const std::string processed =
      "X-Spam-Checker-Version: SpamAssassin 4.0.0\r\nX-Spam-Flag: YES\r\nX-Spam-Level: ****\r\n"
      "X-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE\r\n\tautolearn=no\r\n"
      "X-Spam-Report: \r\n\t* 1000 GTUBE BODY: Generic Test\r\n\t*  0.0 OTHER other\r\n"
      "Subject: Offer\r\n\r\nbody\r\n";
  // False means the X-Spam fields are written under their own names. Folded values are rewritten:
  // the Status continuation is joined with one blank, and the tab-indented Report lines become
  // lines indented by five blanks.
  FUtils->AddSpamHeaders(mail, processed, false);
  const std::string after = FUtils->GetMailHeader(Mail(id));
  EXPECT_NE(after.find("X-Spam-Status: Yes, score=1000.0 required=5.0 tests=GTUBE autolearn=no\r\n"),
            std::string::npos);
  EXPECT_NE(after.find("X-Spam-Report: \r\n     * 1000 GTUBE BODY: Generic Test\r\n     *  0.0 OTHER other\r\n"),
            std::string::npos) << after;
  EXPECT_NE(after.find("X-Spam-Level: ****\r\n"), std::string::npos);
  EXPECT_EQ(after.find("X-Spam-Info"), std::string::npos);  // absent in the processed text: removed
  EXPECT_EQ(after.find("old report"), std::string::npos);
  EXPECT_EQ(after.find("X-Spam-Flag"), std::string::npos);  // not one of the six
  // The raw file is read back to show that the CR LF text at the interface did not leak into
  // storage.
  std::string raw = *FStore->ReadMessage(id);
  EXPECT_EQ(raw.find('\r'), std::string::npos);  // the file keeps its LF line ends
  EXPECT_EQ(FUtils->GetMailSubject(Mail(id)), "Offer");

  // Renamed: the X-Spam lines stay as they were, X-Mailvane lines are added.
  const std::string second = Add(Inbox(), "Second", false, "X-Spam-Status: No, kept\n");
  TMailItem m2 = Mail(second);
  // True keeps the mail's X-Spam lines as they are and adds the processed values under
  // X-Mailvane-prefixed names, with the same folding.
  FUtils->AddSpamHeaders(m2, processed, true);
  const std::string renamed = FUtils->GetMailHeader(Mail(second));
  EXPECT_NE(renamed.find("X-Spam-Status: No, kept\r\n"), std::string::npos);
  EXPECT_NE(renamed.find("X-Mailvane-Status: Yes, score=1000.0"), std::string::npos);
  EXPECT_NE(renamed.find("X-Mailvane-Checker-Version: SpamAssassin 4.0.0\r\n"), std::string::npos);
  EXPECT_NE(renamed.find("X-Mailvane-Report: \r\n     * 1000 GTUBE"), std::string::npos);
  EXPECT_EQ(FUtils->GetUserProperty(m2, "X-Mailvane"), "");  // headers are not the mark
}

TEST_F(OutlookFixture, HeaderHelpers) {
  // The first match, found regardless of case, is replaced together with its continuation line,
  // under the caller's spelling "b". The later duplicate "b: 3" stays.
  EXPECT_EQ(mailclients::SetHeaderField("A: 1\r\nB: 2\r\n cont\r\nb: 3\r\n", "b", "x"), "A: 1\r\nb: x\r\nb: 3\r\n");
  // A missing field is appended at the end of the block.
  EXPECT_EQ(mailclients::SetHeaderField("A: 1\r\n", "C", "y"), "A: 1\r\nC: y\r\n");
  // An empty value removes the field.
  EXPECT_EQ(mailclients::SetHeaderField("A: 1\r\nC: 2\r\n", "c", ""), "A: 1\r\n");
  // The search stops at the blank line, so the body's "X" is ignored. The fold "\t b" unfolds to "
  // b", giving "a b".
  EXPECT_EQ(mailclients::GetHeaderField("A: 1\r\nX: a\r\n\t b\r\n\r\nX: body\r\n", "x"), "a b");
  // LF-only text is also understood. Here X appears only in the body, so the answer is empty.
  EXPECT_EQ(mailclients::GetHeaderField("A: 1\n\nX: body\n", "X"), "");
  // A value that starts on the next line keeps the blank of its fold, so its
  // first report line becomes a continuation line like the others.
  EXPECT_EQ(mailclients::GetHeaderField("X-Spam-Report: \r\n\t* 1 A a\r\n\t* 2 B b\r\n", "X-Spam-Report"),
            " * 1 A a * 2 B b");
  // A value made only of blanks gives an empty string.
  EXPECT_EQ(mailclients::GetHeaderField("X:   \r\n", "X"), "");
  // Text without any field gives an empty string, not an error.
  EXPECT_EQ(mailclients::GetHeaderField("no header section", "X"), "");
}

TEST_F(OutlookFixture, AttachmentsAreRemovedInOneSave) {
  const std::string bytes =
      "From: a@example.org\nSubject: att\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
      "--XX\nContent-Type: text/plain\n\nhello\n"
      "--XX\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=a.bin\n\nAAAA\n"
      "--XX--\n";
  const std::string id = FStore->AddMessage(Inbox(), bytes, false);
  TMailItem mail = Mail(id);
  // Only the attachment part's data is returned: "AAAA" without its line end, and none of the text
  // part.
  EXPECT_EQ(FUtils->GetAttachmentsContent(mail), "AAAA");
  // The attachments go in one save. The text part "hello" must still be in the message afterwards.
  FUtils->DeleteAttachments(mail);
  EXPECT_TRUE(FStore->ListAttachments(id)->empty());
  EXPECT_NE(FStore->ReadMessage(id)->find("hello"), std::string::npos);
}

TEST_F(OutlookFixture, SelectionGivesNoListWithoutMails) {
  auto explorer = FApp->ActiveExplorer();
  // Nothing selected gives null rather than an empty list.
  EXPECT_EQ(FUtils->GetSelectedMails(), nullptr);
  const std::string post = Add(Inbox(), "post");
  platform::TMessageChange c;
  c.MessageClass = "IPM.Post";
  FStore->Commit(post, c);
  // A selection holding only a Post item still contains no mail, so the answer is again null.
  explorer->SetSelection({FApp->GetNamespace("MAPI")->GetItemFromID(post).QueryInterface<com::IUnknown>()});
  EXPECT_EQ(FUtils->GetSelectedMails(), nullptr);  // no list, not an empty one
  const std::string mail = Add(Inbox(), "mail");
  // In a mixed selection, only the mail's ID is listed.
  explorer->SetSelection({FApp->GetNamespace("MAPI")->GetItemFromID(post).QueryInterface<com::IUnknown>(),
                          Mail(mail)});
  auto list = FUtils->GetSelectedMails();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, std::vector<std::string>{mail});
  EXPECT_EQ(FUtils->GetIDFromFolder(FUtils->GetCurrentFolder()), Inbox());
}

TEST_F(OutlookFixture, NewMailHandsOverARedemptionMessage) {
  const std::string id = Add(Inbox(), "fresh");
  // The property is set in the index, yet the item handed to the handler reads it as empty. The
  // handler gets a message item, not a mail item.
  FStore->SetProperty(id, "X-Mailvane", "1#x");
  int calls = 0;
  FUtils->SetOnNewMail([&](const com::TComPtr<com::IUnknown>& sender, TMailItem& mail) {
    ++calls;
    EXPECT_TRUE(sender.QueryInterface<outlook::TMAPIUtils>());
    EXPECT_FALSE(FUtils->IsMailItem(mail));
    EXPECT_TRUE(FUtils->IsMessageItem(mail));
    EXPECT_EQ(FUtils->GetUserProperty(mail, "X-Mailvane"), "");
    EXPECT_EQ(FUtils->GetIDFromMail(mail), id);
    EXPECT_EQ(FUtils->GetMailSubject(mail), "fresh");
    EXPECT_FALSE(FUtils->IsMailRead(mail));
  });
  // Firing the event directly calls the handler once, with the MAPI utilities object as sender.
  FUtils->MAPIUtils()->FireNewMail(id);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(NewLog().find("TOLUtils: NewMail Event"), std::string::npos);
}

TEST_F(OutlookFixture, NewMailFromTheStoresWatch) {
  std::mutex mutex;
  std::vector<std::string> ids;
  // The handler runs on the watch's thread, so access to `ids` is locked.
  FUtils->SetOnNewMail([&](const com::TComPtr<com::IUnknown>&, TMailItem& mail) {
    std::lock_guard lock(mutex);
    ids.push_back(FUtils->GetIDFromMail(mail));
  });
  FUtils->MAPIUtils()->StartNewMailWatch();
  // A file dropped into new/ as another delivering program would, which the watch must notice.
  FMaildir.Deliver("", "new", "1.delivered.test", platform::testsupport::MakeTestMessage("delivered", "x\n"));
  // Polls up to 100 times 50 ms, about five seconds, for the handler to run.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!ids.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(FStore->FindMessage(ids[0])->BaseName, "1.delivered.test");
}

TEST_F(OutlookFixture, SendersRecipientsAndContacts) {
  // The Cc line mixes an Exchange-style address with an ordinary one.
  const std::string id = Add(Inbox(), "to send", false,
                             "Cc: Bob <\"/o=Corp/ou=Exchange/cn=Recipients/cn=bob\">, Carl <carl@example.net>\n");
  int sends = 0;
  std::vector<std::string> recipients;
  FUtils->SetOnItemSend([&](const com::TComPtr<com::IUnknown>& sender, TMailItem& mail) {
    ++sends;
    EXPECT_TRUE(sender.QueryInterface<outlook::TApplication>());
    auto list = FUtils->GetRecipients(mail);
    ASSERT_NE(list, nullptr);
    recipients = *list;
  });
  // SendMail raises OnItemSend once, with the application as sender. The handler copies the
  // recipient list it sees.
  EXPECT_TRUE(FApp->SendMail(id));
  EXPECT_EQ(sends, 1);
  ASSERT_FALSE(recipients.empty());
  EXPECT_EQ(recipients.front(), "user@example.org");
  EXPECT_EQ(FUtils->GetSender(Mail(id)), "sender@example.org");
  // A folder is no mail, so there is no recipient list at all, not an empty one.
  EXPECT_EQ(FUtils->GetRecipients(FUtils->GetDefaultInboxFolder()), nullptr);
  EXPECT_EQ(FUtils->GetOwnMailAddress(), "\"Ann User\" <ann@example.org>");

  // The contacts are vCard files in the profile's contacts folder.
  std::filesystem::create_directories(FProfile.ContactsFolder);
  std::ofstream(FProfile.ContactsFolder + "/a.vcf")
      << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob\r\nEMAIL;TYPE=work:bob@example.com\r\n"
         "EMAIL;X-ADDRTYPE=EX:/o=Corp/ou=Exchange/cn=Recipients/cn=bob\r\nEMAIL:not an address\r\nEND:VCARD\r\n";
  std::ofstream(FProfile.ContactsFolder + "/list.vcf")
      << "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nEMAIL:team@example.com\r\nEND:VCARD\r\n";
  auto contacts = FUtils->GetMailAddressesFromContacts();
  ASSERT_NE(contacts, nullptr);
  // The work address is kept, and the EX-type entry comes back as an SMTP address. The entry that
  // is no address and the group card contribute nothing.
  EXPECT_EQ(*contacts, (std::vector<std::string>{"bob@example.com", "bob@corp.example"}));
}

TEST_F(OutlookFixture, RecipientsFailureGivesThePartialListWithOrWithoutTheLog) {
  for (const bool logOn : {true, false}) {
    const std::string id = Add(Inbox(), "gone");
    TMailItem mail = Mail(id);
    // The first delete moves the mail to Trash. The second one removes it for good, so the item
    // held above points at nothing.
    FStore->DeleteMessage(id);
    FStore->DeleteMessage(id);  // removed for good from Trash
    // The same failure is tried with debug logging on and off. The flag is restored before the
    // assertions, so a failing check cannot leave logging switched off.
    DebugLogEnabled = logOn;
    mailclients::TStringList list;
    // The call must not throw and must answer an empty list, not null.
    EXPECT_NO_THROW(list = FUtils->GetRecipients(mail));
    DebugLogEnabled = true;
    ASSERT_NE(list, nullptr) << logOn;
    EXPECT_TRUE(list->empty());
  }
  EXPECT_NE(NewLog().find("TOLUtils.GetRecipients: could not get recipients"), std::string::npos);
}

TEST_F(OutlookFixture, ProfileNameAndExchange) {
  // The fixture's default profile has no name and is not an Exchange profile.
  EXPECT_EQ(FUtils->GetProfileName(), "");
  EXPECT_FALSE(FUtils->IsConnectedToExchangeServer());
  outlook::TMailProfile work = FProfile;
  work.Name = "Work";
  work.AddressType = "EX";
  // A second profile, "Work", with the EX address type; the adapter created for it reports its
  // name in upper case.
  outlook::SaveMailProfile(work, false);
  auto app = outlook::TApplication::Create("Work");
  auto utils = mailclients::TOLUtils::Create(app);
  EXPECT_EQ(utils->GetProfileName(), "WORK");
  EXPECT_TRUE(utils->IsConnectedToExchangeServer());
  EXPECT_NE(NewLog().find("TOLUtils: IsConnectedToExchangeServer: True"), std::string::npos);
  // TVersion trims blanks before parsing. A part that is no number ("x") and empty text both give
  // 0.
  EXPECT_EQ(mailclients::TVersion(" 12.0.4518.1014 ").Major(), 12);
  EXPECT_EQ(mailclients::TVersion("11.x").Numbers[1], 0);
  EXPECT_EQ(mailclients::TVersion("").Major(), 0);
}

TEST_F(OutlookFixture, NewExplorerActivatesFromVersion12) {
  // Version 11 gives one activation, version 12 gives two: from version 12 on, the adapter
  // activates the new window once more itself.
  for (const auto& [version, expected] : {std::pair<std::string, int>{"11.0.8010", 1}, {"12.0.4518.1014", 2}}) {
    FApp->Version = version;
    int activations = 0;
    FUtils->OnActivate = [&](mailclients::TOLUtils*) { ++activations; };
    FApp->Explorers()->Add(FApp->GetNamespace("MAPI")->GetDefaultFolder(outlook::olFolderInbox));
    EXPECT_EQ(activations, expected) << version;  // the window's own Activate counts once
  }
}

TEST_F(OutlookFixture, ToolbarPopupButtonsAndContextMenu) {
  mailclients::ToolbarPosition position{3, 4, 5, 6};
  // An empty toolbar leaves the position untouched.
  FUtils->GetToolBarPosition({}, position);  // no toolbar yet: unchanged
  EXPECT_EQ(position, (mailclients::ToolbarPosition{3, 4, 5, 6}));
  auto toolbar = FUtils->AddToolBar("Mailvane", {1, 10, 20, 2});
  ASSERT_TRUE(toolbar.AsInterface<officebars::TCommandBar>());
  // A second toolbar with the same name in the same window is refused with an empty result.
  EXPECT_TRUE(FUtils->AddToolBar("Mailvane", {1, 10, 20, 2}).IsEmpty());  // one per window
  FUtils->GetToolBarPosition(toolbar, position);
  EXPECT_EQ(position, (mailclients::ToolbarPosition{1, 10, 20, 2}));
  auto explorer = com::TVariant(FUtils->GetIActiveExplorer());
  auto popup = FUtils->AddPopupMenu(explorer, "Mailvane", " Mailvane ");
  ASSERT_TRUE(popup.AsInterface<officebars::TCommandBarPopup>());
  // Asking again for the same popup answers the existing one, not a new one.
  EXPECT_EQ(FUtils->AddPopupMenu(explorer, "Mailvane", " Mailvane ").AsUnknown(), popup.AsUnknown());
  // An unknown command bar raises EOleError.
  EXPECT_THROW(FUtils->AddPopupMenu(explorer, "No such bar", "x"), com::EOleError);  // the add-in catches it
  int clicks = 0;
  auto button = FUtils->AddButton(popup, "Scan Selected Mails", [&] { ++clicks; }, "SCAN", true);
  ASSERT_TRUE(button.AsInterface<officebars::TCommandBarButton>());
  // A second button with the same caption in the same popup is refused. On another bar the same
  // caption is allowed.
  EXPECT_TRUE(FUtils->AddButton(popup, "Scan Selected Mails", [&] { ++clicks; }, "", false).IsEmpty());
  auto other = FUtils->AddButton(toolbar, "Scan Selected Mails", [] {}, "", false);
  auto b1 = button.AsInterface<officebars::TCommandBarButton>();
  auto b2 = other.AsInterface<officebars::TCommandBarButton>();
  // Tags differ even for one caption: each starts with the caption and an underscore, followed by
  // something unique.
  EXPECT_NE(b1->Tag, b2->Tag);
  EXPECT_EQ(b1->Tag.rfind("Scan Selected Mails_", 0), 0u);
  EXPECT_EQ(b1->FaceName, "SCAN");
  EXPECT_EQ(b1->Style, officebars::msoButtonIconAndCaption);
  b1->Execute();
  EXPECT_EQ(clicks, 1);
  FUtils->SetButtonVisible(button, false);
  EXPECT_FALSE(b1->Visible);
  // A value that is no button is logged instead of raised.
  FUtils->SetButtonVisible(com::TVariant("not a button"), true);
  EXPECT_NE(NewLog().find("TOLUtils.SetButtonVisible: could not set button visibility:"), std::string::npos);

  // The item context menu: nothing without a selected mail.
  int updates = 0;
  // On each update the handler clears the buttons it added before and adds its entry again. While
  // it runs, the bar is unprotected.
  FUtils->OnContextMenuUpdate = [&](const com::TVariant& bar) {
    ++updates;
    FUtils->ClearContextMenuButtons();
    FUtils->AddContextMenuButton(bar, "Learn as spam", [&] { clicks += 10; }, "", false);
    EXPECT_EQ(bar.AsInterface<officebars::TCommandBar>()->Protection, officebars::msoBarNoProtection);
  };
  auto bars = FApp->ActiveExplorer()->CommandBars();
  // With no mail selected, the update handler is not called at all.
  bars->FireUpdate();
  EXPECT_EQ(updates, 0);
  FApp->ActiveExplorer()->SetSelection({Mail(Add(Inbox(), "selected"))});
  bars->FireUpdate();
  // Two updates still leave a single entry, because each rebuild clears the previous one.
  bars->FireUpdate();  // rebuilt: still one entry, and it clicks
  EXPECT_EQ(updates, 2);
  auto menu = bars->Item("Context Menu");
  // After the update the menu's protection is back to no-customize.
  EXPECT_EQ(menu->Protection, officebars::msoBarNoCustomize);
  ASSERT_EQ(menu->Controls()->Count(), 1);
  menu->Controls()->Item(1).QueryInterface<officebars::TCommandBarButton>()->Execute();
  // The context-menu button adds 10 to the 1 left by the earlier click.
  EXPECT_EQ(clicks, 11);
  FUtils->ClearContextMenuButtons();
  EXPECT_EQ(menu->Controls()->Count(), 0);
}

TEST_F(OutlookFixture, ExplorerCloseDropsTheExplorer) {
  int closes = 0;
  FUtils->OnExplorerClose = [&](mailclients::TOLUtils*) { ++closes; };
  // Closing the window calls OnExplorerClose once, and the adapter drops its explorer. With no
  // window, there is also no selection.
  FApp->ActiveExplorer()->Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(FUtils->GetIActiveExplorer());
  EXPECT_EQ(FUtils->GetSelectedMails(), nullptr);
  // A window opened later is found through the application.
  FApp->Explorers()->Add(FApp->GetNamespace("MAPI")->GetDefaultFolder(outlook::olFolderInbox));
  // The next active explorer is looked up through the application, not kept from before.
  EXPECT_TRUE(FUtils->GetIActiveExplorer());
}

TEST_F(OutlookFixture, WorkersShareTheAdapter) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Add(Inbox(), "m" + std::to_string(i)));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([this, &ids, t, utils = FUtils] {
      for (size_t i = static_cast<size_t>(t); i < ids.size(); i += 4) {
        TMailItem mail = utils->GetMailFromID(ids[i]);
        EXPECT_FALSE(utils->GetMailContent(ids[i]).empty());
        utils->SetUserProperty(mail, "X-Mailvane", "1#ok");
        utils->SetMailSubject(mail, "tagged " + std::to_string(i));
        utils->SetMailRead(mail, true);
      }
    });
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(FUtils->GetMailSubject(Mail(ids[i])), "tagged " + std::to_string(i));
    EXPECT_TRUE(FUtils->IsMailRead(Mail(ids[i])));
  }
  // After the concurrent property, subject and read-flag writes, the store's index check finds no
  // inconsistency.
  EXPECT_TRUE(FStore->CheckIndex().empty());
  // No message was lost or duplicated in the inbox by the concurrent rewrites.
  EXPECT_EQ(FStore->ListMessages(Inbox()).size(), ids.size());
}

}  // namespace
