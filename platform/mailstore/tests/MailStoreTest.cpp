// Tests of the mail store on real Maildirs: folders, IDs, changes, properties, other programs, bad input, new mail.
#include "MailStore.h"

#include "MailStoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using platform::testsupport::MakeTestMessage;
using platform::testsupport::TTempMaildir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode, so CR bytes come back untouched; a path that cannot be
// opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers the entry names of one directory, sorted so they can be compared with a literal vector
// whatever order the directory yields; fs::directory_iterator throws if the directory does not
// exist.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh temporary Maildir and a store opened on its root; FCounter keeps
// delivered file names unique within one test.
class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  // Drops the previous store before opening a new one on the same root, so checks after Reopen see
  // only what was kept in the Maildir and its index, not state held by the old instance.
  void Reopen() {
    FStore.reset();
    TMailStoreConfig config;
    config.Root = FMaildir.Root();
    FStore = TMailStore::Open(config);
  }
  // Delivers a message into INBOX's new/ and answers its ID.
  std::string DeliverInbox(const std::string& subject, const std::string& body = "Hello\n",
                           const std::string& extra = "", bool crlf = false) {
    // File names take a Maildir-like unique form; the first delivery is "1700000000.M1P1.test",
    // the next M2, and so on.
    std::string name = "1700000000.M" + std::to_string(++FCounter) + "P1.test";
    FMaildir.Deliver("", "new", name, MakeTestMessage(subject, body, extra, crlf));
    // Delivered into new/ without a ":2," suffix, so the listed BaseName equals the file name, and
    // matching on it finds the ID the store gave the message.
    for (const TMessageInfo& m : FStore->ListMessages(FStore->Inbox().Id))
      if (m.BaseName == name) return m.Id;
    // Records a failure but lets the test go on with an empty ID, which later lookups treat as
    // unknown.
    ADD_FAILURE() << "delivered message not listed";
    return {};
  }
  TTempMaildir FMaildir;
  std::shared_ptr<TMailStore> FStore;
  int FCounter = 0;
};

TEST_F(MailStoreTest, FoldersFollowDovecotsLayoutAndNames) {
  // Folder directories are dot-prefixed, with dots separating levels; ".INBOX.Sub" is expected as
  // a child of INBOX, not as a top folder.
  FMaildir.MakeFolder(".Junk");
  FMaildir.MakeFolder(".INBOX.Sub");
  FMaildir.MakeFolder(".Projects");
  FMaildir.MakeFolder(".Projects.2026");
  FMaildir.MakeFolder(".Entw&APw-rfe");
  fs::create_directories(FMaildir.Root() + "/.NotAFolder");  // no cur/: not a folder
  std::vector<std::string> top;
  for (const TFolderInfo& f : FStore->ListTopFolders()) top.push_back(f.FullName);
  // INBOX comes first, then the decoded names, so "Entwürfe" precedes "Junk" here.
  EXPECT_EQ(top, (std::vector<std::string>{"INBOX", "Entwürfe", "Junk", "Projects"}));

  std::vector<TFolderInfo> inboxChildren = FStore->ListSubFolders(FStore->Inbox().Id);
  ASSERT_EQ(inboxChildren.size(), 1u);
  EXPECT_EQ(inboxChildren[0].FullName, "INBOX.Sub");
  EXPECT_EQ(inboxChildren[0].Name, "Sub");

  std::optional<TFolderInfo> projects = FStore->FindFolderByName("Projects");
  ASSERT_TRUE(projects);
  std::vector<TFolderInfo> sub = FStore->ListSubFolders(projects->Id);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].Name, "2026");
  // Compared through SameId rather than ==, since folder IDs are matched in any letter case
  // (checked below).
  EXPECT_TRUE(TMailStore::SameId(sub[0].ParentId, projects->Id));

  // A created folder is encoded as Dovecot encodes it, with Dovecot's marker file.
  TFolderInfo made = FStore->CreateFolder(projects->Id, "Café & Co");
  // The new folder's directory is the parent's path plus the encoded name: "é" becomes "&AOk-",
  // "&" becomes "&-", and the space is kept as is.
  EXPECT_EQ(made.Path, FMaildir.Root() + "/.Projects.Caf&AOk- &- Co");
  EXPECT_TRUE(fs::exists(made.Path + "/maildirfolder"));
  EXPECT_EQ(made.FullName, "Projects.Café & Co");
  // A dot would split the name into levels, so "a.b" is refused, and so is an empty name.
  EXPECT_THROW(FStore->CreateFolder("", "a.b"), EMailStoreError);
  EXPECT_THROW(FStore->CreateFolder("", ""), EMailStoreError);

  // Folder IDs: stable, any case, unknown ones not found.
  std::string id = projects->Id;
  // Lower-cases every character of the ID to show that lookups ignore case.
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(FStore->FindFolder(lower));
  EXPECT_EQ(FStore->FindFolder(lower)->FullName, "Projects");
  // After a reopen the same folder answers the same ID.
  Reopen();
  EXPECT_EQ(FStore->FindFolderByName("Projects")->Id, id);
  EXPECT_FALSE(FStore->FindFolder("00"));
  // Keeps the first 29 characters of the inbox's ID and appends "F"; no folder may be found under
  // that string.
  EXPECT_FALSE(FStore->FindFolder(FStore->Inbox().Id.substr(0, 29) + "F"));
}

TEST_F(MailStoreTest, MailboxNamesUseModifiedUtf7) {
  struct TCase {
    const char* Utf8;
    const char* Encoded;
  } cases[] = {
      {"INBOX", "INBOX"}, {"Entwürfe", "Entw&APw-rfe"}, {"A & B", "A &- B"}, {"日本語", "&ZeVnLIqe-"},
      {"😀", "&2D3eAA-"},  {"~peter/mail", "~peter/mail"},
  };
  // Each case must encode to the expected form and decode back to the original UTF-8.
  for (const TCase& c : cases) {
    EXPECT_EQ(EncodeMailboxName(c.Utf8), c.Encoded) << c.Utf8;
    EXPECT_EQ(DecodeMailboxName(c.Encoded).value_or("<invalid>"), c.Utf8) << c.Encoded;
  }
  // Each malformed encoded name must decode to nothing rather than to a partial name.
  for (const char* broken : {"&", "&Jjo", "&AGE-", "&2D0-"}) EXPECT_FALSE(DecodeMailboxName(broken)) << broken;
}

TEST_F(MailStoreTest, SpecialFoldersAreConfigurableAndMadeOnDemand) {
  // With false, a missing special folder is only looked up, never created; with true it is made.
  EXPECT_FALSE(FStore->GetSpecialFolder(TSpecialFolder::sfJunk, false));
  std::optional<TFolderInfo> junk = FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->Path, FMaildir.Root() + "/.Junk");
  // INBOX is the Maildir root itself, not a dot folder.
  EXPECT_EQ(FStore->GetSpecialFolder(TSpecialFolder::sfInbox, false)->Path, FMaildir.Root());

  // A second store on the same root with a configured trash name; the ID the fixture's store
  // issued works in it too.
  TMailStoreConfig config;
  config.Root = FMaildir.Root();
  config.TrashName = "Gelöscht";
  std::shared_ptr<TMailStore> other = TMailStore::Open(config);
  std::string id = DeliverInbox("to delete");
  ASSERT_TRUE(other->DeleteMessage(id));
  EXPECT_EQ(other->FindMessage(id)->FolderId, other->FindFolderByName("Gelöscht")->Id);
  // The configured name is stored on disk in the same encoded form, and the folder gets its cur/
  // directory.
  EXPECT_TRUE(fs::exists(FMaildir.Root() + "/.Gel&APY-scht/cur"));
}

TEST_F(MailStoreTest, MessageIdSurvivesReadStateRewriteAndMove) {
  std::string id = DeliverInbox("Original");
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Message IDs, like folder IDs, are found in any letter case.
  ASSERT_TRUE(FStore->FindMessage(lower));

  // Read state: a rename, same inode, same bytes, "S" in the name.
  std::string before = FStore->FindMessage(id)->Path;
  // The inode numbers from stat show that marking as read renames the file and does not copy it.
  struct stat st1{}, st2{};
  ASSERT_EQ(stat(before.c_str(), &st1), 0);
  ASSERT_TRUE(FStore->SetRead(id, true));
  TMessageInfo read = *FStore->FindMessage(id);
  ASSERT_EQ(stat(read.Path.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_TRUE(read.Read);
  EXPECT_NE(read.Path.find("/cur/"), std::string::npos);
  // The read flag appears as the Maildir info suffix ":2,S" at the end of the file name.
  EXPECT_EQ(read.Path.substr(read.Path.size() - 4), ":2,S");

  // Rewrite: a new file under a new name, the old name gone, received time kept.
  ASSERT_TRUE(FStore->SetSubject(id, "[SPAM] Original"));
  TMessageInfo rewritten = *FStore->FindMessage(id);
  EXPECT_NE(rewritten.BaseName, read.BaseName);
  EXPECT_FALSE(fs::exists(read.Path));
  EXPECT_TRUE(rewritten.Read);
  EXPECT_EQ(rewritten.ReceivedTime, read.ReceivedTime);
  EXPECT_EQ(FStore->GetSubject(id), "[SPAM] Original");
  EXPECT_EQ(FilesIn(FMaildir.Root() + "/tmp"), std::vector<std::string>{});

  // Move: same ID, same flags, in the other folder.
  TFolderInfo junk = *FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true);
  // The move keeps the ID and the read flag, and the inbox is left empty.
  ASSERT_TRUE(FStore->MoveMessage(id, junk.Id));
  TMessageInfo moved = *FStore->FindMessage(id);
  EXPECT_EQ(moved.FolderId, junk.Id);
  EXPECT_TRUE(moved.Read);
  EXPECT_EQ(FStore->ListMessages(FStore->Inbox().Id).size(), 0u);
  // Into the folder that already holds it: nothing changes.
  ASSERT_TRUE(FStore->MoveMessage(id, junk.Id));
  EXPECT_EQ(FStore->FindMessage(id)->Path, moved.Path);

  // After a reopen the rewritten subject and the Junk folder are still tied to the same ID.
  Reopen();
  EXPECT_EQ(FStore->GetSubject(id), "[SPAM] Original");
  EXPECT_EQ(FStore->FindMessage(id)->FolderId, junk.Id);
  // The old file of the rewrite is gone for good once the store is closed.
  EXPECT_EQ(FilesIn(FMaildir.Root() + "/mailvane-retired"), std::vector<std::string>{});
}

TEST_F(MailStoreTest, IdsOfAnotherIndexAreNotFound) {
  std::string id = DeliverInbox("Tagged");
  // The store is closed first, then the index file and its SQLite "-wal" and "-shm" companions are
  // removed, so the reopen builds the index from the Maildir alone.
  FStore.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(FMaildir.Root() + "/mailvane-index.sqlite" + suffix);
  Reopen();
  ASSERT_EQ(FStore->ListMessages(FStore->Inbox().Id).size(), 1u);
  // The index was built anew: the old ID names nothing (not another message).
  EXPECT_FALSE(FStore->FindMessage(id));
  // Empty, non-hex, short and well-shaped but never issued strings must all be unknown.
  for (const char* bad : {"", "xyz", "4D5601", "4D5601000000000000000000000001"}) EXPECT_FALSE(FStore->FindMessage(bad)) << bad;
}

TEST_F(MailStoreTest, HeaderBlockIsCrLfAtTheInterfaceAndKeepsTheFilesLineEnds) {
  // Runs once with an LF file and once with a CR LF file; SCOPED_TRACE labels failures with the
  // case.
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CR LF file" : "LF file");
    // The extra header is folded over two lines, to check that continuation lines stay in the
    // block.
    std::string id = DeliverInbox("Headers", "Body line 1\nBody line 2\n", "X-Folded: one\n two\n", crlf);
    std::string block = *FStore->GetHeaderBlock(id);
    EXPECT_NE(block.find("Subject: Headers\r\n"), std::string::npos);
    EXPECT_NE(block.find("X-Folded: one\r\n two\r\n"), std::string::npos);
    // The block holds only the fields: no blank separator line, and it ends with the CR LF of the
    // last field.
    EXPECT_EQ(block.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(block.substr(block.size() - 2), "\r\n");

    // Appends one field in the interface's CR LF form and writes the block back.
    block += "X-Spam-Status: Yes, score=9.9\r\n";
    ASSERT_TRUE(FStore->SetHeaderBlock(id, block));
    std::string bytes = *FStore->ReadMessage(id);
    const std::string eol = crlf ? "\r\n" : "\n";
    // The file keeps its own line ending: the added field, then the blank line, then the body, all
    // with the file's eol.
    EXPECT_NE(bytes.find("X-Spam-Status: Yes, score=9.9" + eol + eol + "Body line 1"), std::string::npos);
    // An LF file must not gain any CR byte from the CR LF block.
    if (!crlf) {
      EXPECT_EQ(bytes.find('\r'), std::string::npos);
    }
    // Reading the block back answers exactly what was set.
    EXPECT_EQ(*FStore->GetHeaderBlock(id), block);
  }
}

TEST_F(MailStoreTest, RefusedHeaderBlocksChangeNothing) {
  std::string id = DeliverInbox("Keep me");
  std::string path = FStore->FindMessage(id)->Path;
  std::string bytes = ReadFile(path);
  struct TCase {
    const char* Label;
    const char* Block;
  } cases[] = {
      {"blank line inside", "Subject: x\r\n\r\nInjected body\r\n"},
      {"not a field", "Subject: x\r\nthis is not a header\r\n"},
      {"starts folded", " folded\r\nSubject: x\r\n"},
      {"stray CR", "Subject: x\ry\r\n"},
  };
  // Every refused block must throw and leave the file's path and bytes as they were.
  for (const TCase& c : cases) {
    EXPECT_THROW(FStore->SetHeaderBlock(id, c.Block), EMailStoreError) << c.Label;
    EXPECT_EQ(FStore->FindMessage(id)->Path, path) << c.Label;
    EXPECT_EQ(ReadFile(path), bytes) << c.Label;
  }
}

TEST_F(MailStoreTest, ForgedMarkHeaderDoesNotCountAsScanned) {
  // A mark written into the file's header by the sender; only the index value set through
  // SetProperty counts.
  std::string forged = DeliverInbox("Forged", "spam\n", "X-Mailvane: 0#\n");
  std::string plain = DeliverInbox("Plain");
  std::string read = DeliverInbox("Read");
  std::string marked = DeliverInbox("Marked");
  std::string report = DeliverInbox("Report");
  // Read messages, marked messages and messages committed with a REPORT message class are all left
  // out of the query.
  ASSERT_TRUE(FStore->SetRead(read, true));
  ASSERT_TRUE(FStore->SetProperty(marked, "X-Mailvane", "12#report"));
  TMessageChange change;
  change.MessageClass = "REPORT.IPM.Note.NDR";
  ASSERT_TRUE(FStore->Commit(report, change));

  // The forged header is not answered as a property, while property names are matched in any case.
  EXPECT_FALSE(FStore->GetProperty(forged, "X-Mailvane"));
  EXPECT_EQ(FStore->GetProperty(marked, "x-mailvane"), "12#report");
  std::vector<std::string> unscanned = FStore->QueryUnreadUnmarked(FStore->Inbox().Id, "X-Mailvane");
  // Only the forged and the plain message remain, expected in delivery order.
  EXPECT_EQ(unscanned, (std::vector<std::string>{forged, plain}));
}

TEST_F(MailStoreTest, PropertiesLiveInTheIndexAndFollowTheMessage) {
  std::string id = DeliverInbox("Props");
  std::string path = FStore->FindMessage(id)->Path;
  std::string bytes = ReadFile(path);
  // Properties live in the index, so setting them changes neither the file's path nor its bytes.
  ASSERT_TRUE(FStore->SetProperty(id, "X-Mailvane", "50#report"));
  ASSERT_TRUE(FStore->SetProperty(id, "Other", "1"));
  // No file was touched.
  EXPECT_EQ(FStore->FindMessage(id)->Path, path);
  EXPECT_EQ(ReadFile(path), bytes);
  // Properties must survive a rewrite, a move and a reopen; ListProperties answers them keyed by
  // name in map order.
  ASSERT_TRUE(FStore->SetSubject(id, "Props 2"));
  ASSERT_TRUE(FStore->MoveMessage(id, FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true)->Id));
  Reopen();
  EXPECT_EQ(FStore->ListProperties(id), (std::map<std::string, std::string>{{"Other", "1"}, {"X-Mailvane", "50#report"}}));
  // Removal matches the name in any case.
  ASSERT_TRUE(FStore->RemoveProperty(id, "other"));
  EXPECT_FALSE(FStore->GetProperty(id, "Other"));
  // Setting a property on an unknown ID fails without throwing.
  EXPECT_FALSE(FStore->SetProperty("4D5601000000000000000000000099", "X", "1"));
}

TEST_F(MailStoreTest, CommitCostsOneRewriteForAllContentChanges) {
  std::string id = DeliverInbox("Batch");
  TMessageChange change;
  std::string block = *FStore->GetHeaderBlock(id) + "X-Spam-Flag: YES\r\n";
  change.HeaderBlock = block;
  change.Subject = "{SPAM} Batch";
  change.Read = true;
  change.Properties["X-Mailvane"] = "70#r";
  // Header block, subject, read flag and property go through one Commit, expected to write a
  // single new file.
  ASSERT_TRUE(FStore->Commit(id, change));
  // One new file in cur/, nothing in new/ or tmp/.
  EXPECT_EQ(FilesIn(FMaildir.Root() + "/cur").size(), 1u);
  EXPECT_EQ(FilesIn(FMaildir.Root() + "/new").size(), 0u);
  EXPECT_EQ(FilesIn(FMaildir.Root() + "/tmp").size(), 0u);
  EXPECT_EQ(FStore->GetSubject(id), "{SPAM} Batch");
  EXPECT_NE(FStore->GetHeaderBlock(id)->find("X-Spam-Flag: YES"), std::string::npos);
  EXPECT_TRUE(FStore->FindMessage(id)->Read);
  // A subject that is already there costs nothing.
  std::string path = FStore->FindMessage(id)->Path;
  // Setting the subject it already has leaves the file where it is.
  ASSERT_TRUE(FStore->SetSubject(id, "{SPAM} Batch"));
  EXPECT_EQ(FStore->FindMessage(id)->Path, path);
  // A non-ASCII subject is encoded and read back.
  ASSERT_TRUE(FStore->SetSubject(id, "{SPAM} Grüße"));
  EXPECT_EQ(FStore->GetSubject(id), "{SPAM} Grüße");
  EXPECT_NE(FStore->GetHeaderBlock(id)->find("=?"), std::string::npos);
}

TEST_F(MailStoreTest, DeleteMovesToTrashAndRemovesFromTrash) {
  std::string id = DeliverInbox("Bye");
  // The first delete moves the message into Trash, made if missing; a delete inside Trash removes
  // the file; a third delete finds nothing and fails.
  ASSERT_TRUE(FStore->DeleteMessage(id));
  std::optional<TFolderInfo> trash = FStore->GetSpecialFolder(TSpecialFolder::sfTrash, false);
  ASSERT_TRUE(trash);
  EXPECT_EQ(FStore->FindMessage(id)->FolderId, trash->Id);
  ASSERT_TRUE(FStore->DeleteMessage(id));
  EXPECT_FALSE(FStore->FindMessage(id));
  EXPECT_EQ(FilesIn(trash->Path + "/cur").size(), 0u);
  EXPECT_FALSE(FStore->DeleteMessage(id));
}

TEST_F(MailStoreTest, AttachmentsAreListedReadAndRemoved) {
  std::string message =
      "From: a@example.org\nSubject: With attachment\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\n\n"
      "--XX\nContent-Type: text/plain\n\nThe text stays.\n"
      "--XX\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"virus.exe\"\n"
      "Content-Transfer-Encoding: base64\n\nWDVPIVAlQEFQ\n"
      "--XX\nContent-Type: image/png; name=\"pic.png\"\nContent-Transfer-Encoding: base64\n\niVBORw0K\n"
      "--XX--\n";
  // Delivered into cur/ with an empty ":2," info part, so the message counts as unread with no
  // flags.
  FMaildir.Deliver("", "cur", "1.att:2,", message);
  std::string id = FStore->ListMessages(FStore->Inbox().Id).at(0).Id;
  std::vector<TAttachmentInfo> list = *FStore->ListAttachments(id);
  // Two attachments: the one with an attachment disposition and the image that has only a name
  // parameter; the text part without either is not listed.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].FileName, "virus.exe");
  EXPECT_EQ(list[0].ContentType, "application/octet-stream");
  EXPECT_EQ(list[1].FileName, "pic.png");
  // ReadAttachment answers content with the transfer encoding undone; index 3 lies past both
  // listed attachments and answers nothing.
  EXPECT_EQ(FStore->ReadAttachment(id, 1), "X5O!P%@AP");
  EXPECT_FALSE(FStore->ReadAttachment(id, 3));

  // Removing attachments keeps the text part and the subject, and an LF file gains no CR.
  ASSERT_TRUE(FStore->RemoveAttachments(id));
  std::string bytes = *FStore->ReadMessage(id);
  EXPECT_EQ(FStore->ListAttachments(id)->size(), 0u);
  EXPECT_NE(bytes.find("The text stays."), std::string::npos);
  EXPECT_EQ(bytes.find("WDVPIVAlQEFQ"), std::string::npos);
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(FStore->GetSubject(id), "With attachment");
}

TEST_F(MailStoreTest, AddressesAndEmlExport) {
  // MakeTestMessage supplies From and To; the extra Cc line adds a quoted name holding a comma and
  // an encoded-word name.
  std::string id = DeliverInbox("Addr", "x\n", "Cc: \"Doe, Jane\" <jane@example.org>, =?utf-8?q?J=C3=B6rg?= <joerg@example.org>\n");
  std::vector<TMailAddress> addresses = *FStore->GetAddresses(id);
  // Four addresses in header order: From, To, then the two Cc entries, the comma inside the quotes
  // not splitting the name.
  ASSERT_EQ(addresses.size(), 4u);
  EXPECT_EQ(addresses[0].Kind, "From");
  EXPECT_EQ(addresses[0].Address, "sender@example.org");
  EXPECT_EQ(addresses[1].Address, "user@example.org");
  EXPECT_EQ(addresses[2].Name, "Doe, Jane");
  EXPECT_EQ(addresses[3].Name, "Jörg");
  EXPECT_EQ(addresses[3].Kind, "Cc");

  std::string eml = FMaildir.Base() + "/saved.eml";
  // An existing file at the target is overwritten, and afterwards it holds exactly the message's
  // bytes; an unknown ID fails.
  std::ofstream(eml) << "old content";
  ASSERT_TRUE(FStore->SaveAsEml(id, eml));
  EXPECT_EQ(ReadFile(eml), *FStore->ReadMessage(id));
  EXPECT_FALSE(FStore->SaveAsEml("4D5601000000000000000000000099", eml));
}

TEST_F(MailStoreTest, OtherProgramsRenamingMovingAndDeleting) {
  std::string id = DeliverInbox("Shared");
  TMessageInfo info = *FStore->FindMessage(id);
  // mutt marks it read and flagged: new/ to cur/ with flags.
  std::string renamed = FMaildir.Root() + "/cur/" + info.BaseName + ":2,FS";
  ASSERT_EQ(rename(info.Path.c_str(), renamed.c_str()), 0);
  // FindMessage follows the rename by base name and reads the read state from the new suffix.
  std::optional<TMessageInfo> found = FStore->FindMessage(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, renamed);
  EXPECT_TRUE(found->Read);
  // The store's own read change keeps the other flag.
  ASSERT_TRUE(FStore->SetRead(id, false));
  EXPECT_EQ(FStore->FindMessage(id)->Path, FMaildir.Root() + "/cur/" + info.BaseName + ":2,F");

  // Dovecot moves it into another folder: found there with the same ID once listed.
  std::string archive = FMaildir.MakeFolder(".Archive");
  // Moved by hand into another folder: FindMessage no longer sees it until that folder is listed,
  // and then it has the same ID.
  ASSERT_EQ(rename(FStore->FindMessage(id)->Path.c_str(), (archive + "/cur/" + info.BaseName + ":2,F").c_str()), 0);
  EXPECT_FALSE(FStore->FindMessage(id));
  std::vector<TMessageInfo> listed = FStore->ListMessages(FStore->FindFolderByName("Archive")->Id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Id, id);
  EXPECT_EQ(FStore->GetSubject(id), "Shared");

  // Deleted between listing and opening: not found, never another message.
  std::string other = DeliverInbox("Other");
  // Only "Other" is in the inbox now, since "Shared" was moved out.
  std::vector<TMessageInfo> inbox = FStore->ListMessages(FStore->Inbox().Id);
  ASSERT_EQ(inbox.size(), 1u);
  // The file vanishes behind the store's back; every call on that ID must fail and none may reach
  // another message.
  fs::remove(inbox[0].Path);
  EXPECT_FALSE(FStore->ReadMessage(other));
  EXPECT_FALSE(FStore->GetHeaderBlock(other));
  EXPECT_FALSE(FStore->SetSubject(other, "x"));
  EXPECT_FALSE(FStore->SetRead(other, true));
  EXPECT_FALSE(FStore->MoveMessage(other, FStore->Inbox().Id));
  EXPECT_FALSE(FStore->DeleteMessage(other));
  // CheckIndex answers an empty list when the index agrees with the Maildir.
  EXPECT_TRUE(FStore->CheckIndex().empty());
}

TEST_F(MailStoreTest, FolderUnchangedForAWhileIsStillFollowed) {
  std::string first = DeliverInbox("first");
  ASSERT_EQ(FStore->ListMessages(FStore->Inbox().Id).size(), 1u);
  // Let the folder's modification times age, so that the store trusts them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Listing twice after the wait lets the store rely on the aged modification times.
  ASSERT_EQ(FStore->ListMessages(FStore->Inbox().Id).size(), 1u);
  ASSERT_EQ(FStore->ListMessages(FStore->Inbox().Id).size(), 1u);
  // A new delivery and an outside rename must both be noticed even though the folder's times had
  // settled.
  DeliverInbox("second");
  TMessageInfo info = *FStore->FindMessage(first);
  ASSERT_EQ(rename(info.Path.c_str(), (FMaildir.Root() + "/cur/" + info.BaseName + ":2,S").c_str()), 0);
  std::vector<std::string> unread = FStore->QueryUnreadUnmarked(FStore->Inbox().Id, "X-Mailvane");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(FStore->GetSubject(unread[0]), "second");
  // Both messages are still counted, the read one included.
  EXPECT_EQ(FStore->CountMessages(FStore->Inbox().Id)->Total, 2);
}

TEST_F(MailStoreTest, FolderDeletedWhileWalked) {
  FMaildir.MakeFolder(".A");
  FMaildir.MakeFolder(".B");
  FMaildir.MakeFolder(".C");
  FMaildir.Deliver(".B", "cur", "1.b:2,", MakeTestMessage("in B", "x"));
  // Four folders: INBOX, A, B and C, in that order, so folders[2] is B.
  std::vector<TFolderInfo> folders = FStore->ListTopFolders();
  ASSERT_EQ(folders.size(), 4u);
  std::string messageId = FStore->ListMessages(folders[2].Id).at(0).Id;
  // B disappears after it was listed; walking the old list must skip it without throwing.
  fs::remove_all(FMaildir.Root() + "/.B");
  std::vector<std::string> reached;
  for (const TFolderInfo& f : folders) {
    if (!FStore->FindFolder(f.Id)) continue;
    reached.push_back(f.Name);
    FStore->ListMessages(f.Id);
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"INBOX", "A", "C"}));
  // For the gone folder, listing answers an empty list, counting answers nothing, its message is
  // unknown, and creating a child throws.
  EXPECT_EQ(FStore->ListMessages(folders[2].Id).size(), 0u);
  EXPECT_FALSE(FStore->CountMessages(folders[2].Id));
  EXPECT_FALSE(FStore->FindMessage(messageId));
  EXPECT_THROW(FStore->CreateFolder(folders[2].Id, "X"), EMailStoreError);
}

TEST_F(MailStoreTest, BadInput) {
  // A 100 KiB subject line.
  std::string longValue(100 * 1024, 'x');
  std::string nested;
  // Nests 100 multipart levels, each opening its own boundary, with one PDF attachment at the
  // bottom and the boundaries closed in reverse order.
  for (int i = 0; i < 100; ++i) nested += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  nested += "Content-Type: application/pdf\nContent-Disposition: attachment; filename=deep.pdf\n\nPDF\n";
  for (int i = 99; i >= 0; --i) nested += "--b" + std::to_string(i) + "--\n";

  struct TCase {
    std::string Label, File, Bytes;
    std::string Subject;  // expected subject
    size_t Attachments;
  } cases[] = {
      {"no header section", "1.nohdr:2,", "\nJust a body\n", "", 0},
      {"body only, no blank line", "2.nohdr2:2,", "Just text without any header\n", "", 0},
      {"100 KB header line", "3.long:2,", "Subject: " + longValue + "\n\nbody\n", longValue, 0},
      {"MIME nested 100 deep", "4.nested:2,", "Subject: deep\nMIME-Version: 1.0\n" + nested, "deep", 1},
      {"binary junk", "5.junk:2,", std::string("\0\xff\xfe: \x01\n\n\0", 9), "", 0},
      {"empty file", "6.empty:2,", "", "", 0},
  };
  // All six files go into cur/ with an empty ":2," info part; all must be listed.
  for (const TCase& c : cases) FMaildir.Deliver("", "cur", c.File, c.Bytes);
  std::map<std::string, std::string> ids;
  for (const TMessageInfo& m : FStore->ListMessages(FStore->Inbox().Id)) ids[m.BaseName] = m.Id;
  ASSERT_EQ(ids.size(), std::size(cases));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The base name is the file name before ':'.
    std::string id = ids[c.File.substr(0, c.File.find(':'))];
    EXPECT_EQ(FStore->GetSubject(id), c.Subject);
    EXPECT_EQ(FStore->ListAttachments(id)->size(), c.Attachments);
    // Addresses are answered, possibly as an empty list, even for messages without usable headers.
    EXPECT_TRUE(FStore->GetAddresses(id));
    // Every message, however broken, must take a new subject and lose its attachments.
    ASSERT_TRUE(FStore->SetSubject(id, "[tagged]"));
    EXPECT_EQ(FStore->GetSubject(id), "[tagged]");
    ASSERT_TRUE(FStore->RemoveAttachments(id));
    EXPECT_EQ(FStore->ListAttachments(id)->size(), 0u);
  }
  EXPECT_TRUE(FStore->CheckIndex().empty());
}

TEST_F(MailStoreTest, FileNamesThatAreNotOurs) {
  FMaildir.Deliver("", "cur", "plain-name-without-info", MakeTestMessage("no info", "x"));
  FMaildir.Deliver("", "cur", "odd:1,experimental", MakeTestMessage("old info", "x"));
  FMaildir.Deliver("", "cur", "spaces and ünïcode:2,S", MakeTestMessage("spaces", "x"));
  FMaildir.Deliver("", "cur", "kw:2,Sab", MakeTestMessage("keywords", "x"));
  FMaildir.Deliver("", "cur", ".hidden:2,", MakeTestMessage("hidden", "x"));
  fs::create_directories(FMaildir.Root() + "/cur/subdir");
  fs::create_symlink("/etc/passwd", FMaildir.Root() + "/cur/link:2,");
  std::map<std::string, TMessageInfo> byBase;
  for (const TMessageInfo& m : FStore->ListMessages(FStore->Inbox().Id)) byBase[m.BaseName] = m;
  // Four messages are expected: the hidden file, the subdirectory and the symlink are not listed.
  ASSERT_EQ(byBase.size(), 4u);
  EXPECT_TRUE(byBase.count("plain-name-without-info"));
  // The base name is the part before ':', whatever follows it.
  EXPECT_TRUE(byBase.count("odd"));
  EXPECT_TRUE(byBase["spaces and ünïcode"].Read);
  // Keywords (lower-case letters) survive a read change.
  ASSERT_TRUE(FStore->SetRead(byBase["kw"].Id, false));
  // Lower-case letters after ":2," are kept when "S" is dropped.
  EXPECT_EQ(FStore->FindMessage(byBase["kw"].Id)->Path, FMaildir.Root() + "/cur/kw:2,ab");
  // A name without any info part can still be marked read, and its subject still reads the same.
  ASSERT_TRUE(FStore->SetRead(byBase["plain-name-without-info"].Id, true));
  EXPECT_EQ(FStore->GetSubject(byBase["plain-name-without-info"].Id), "no info");
}

TEST_F(MailStoreTest, ContactsFromAVcardFolder) {
  std::string vdir = FMaildir.Base() + "/contacts";
  fs::create_directories(vdir);
  // The home address is folded over two lines and must come out joined; the EX address keeps its
  // X-ADDRTYPE.
  std::ofstream(vdir + "/a.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna Example\r\n"
                                    "EMAIL;TYPE=work,internet:anna@work.example\r\n"
                                    "item1.EMAIL;TYPE=home:anna@home.ex\r\n ample\r\n"
                                    "EMAIL;X-ADDRTYPE=EX:/o=Org/ou=Site/cn=Recipients/cn=anna\r\n"
                                    "EMAIL:fourth@example.org\r\nEND:VCARD\r\n";
  // Has no END line, a quoted-printable address and an N field, from which the display name "Bob
  // Bar" is expected.
  std::ofstream(vdir + "/broken.vcf") << "BEGIN:VCARD\nthis line is broken\nN:Bar;Bob;;;\n"
                                         "EMAIL;ENCODING=QUOTED-PRINTABLE:bob=40example.org\n"
                                         ":no name\nEMAIL\n";  // no END
  std::ofstream(vdir + "/group.vcf") << "BEGIN:VCARD\nVERSION:4.0\nKIND:group\nFN:Team\nEND:VCARD\n";
  // Files not ending in ".vcf" are ignored, so three contacts are expected.
  std::ofstream(vdir + "/notes.txt") << "BEGIN:VCARD\nFN:Ignored\nEND:VCARD\n";
  std::vector<TContact> contacts = ReadContacts(vdir);
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts[0].DisplayName, "Anna Example");
  ASSERT_EQ(contacts[0].Addresses.size(), 3u);
  EXPECT_EQ(contacts[0].Addresses[0].Address, "anna@work.example");
  EXPECT_EQ(contacts[0].Addresses[0].Kind, "work,internet");
  EXPECT_EQ(contacts[0].Addresses[1].Address, "anna@home.example");
  EXPECT_EQ(contacts[0].Addresses[2].AddressType, "EX");
  // An address without X-ADDRTYPE defaults to "SMTP".
  EXPECT_EQ(contacts[0].Addresses[0].AddressType, "SMTP");
  EXPECT_EQ(contacts[1].DisplayName, "Bob Bar");
  ASSERT_EQ(contacts[1].Addresses.size(), 1u);
  EXPECT_EQ(contacts[1].Addresses[0].Address, "bob@example.org");
  EXPECT_TRUE(contacts[2].IsGroup);
  // A missing directory yields an empty list rather than an error.
  EXPECT_TRUE(ReadContacts(vdir + "/missing").empty());
}

TEST_F(MailStoreTest, NewMailIsReportedOncePerMessage) {
  std::string existing = DeliverInbox("before the watch");
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reported;
  // The callback may run on another thread, so reports are collected under the mutex and waiters
  // are woken by the condition variable.
  auto watch = FStore->WatchNewMail([&](const std::string& id) {
    std::lock_guard<std::mutex> lock(m);
    reported.push_back(id);
    cv.notify_all();
  });
  // Waits up to ten seconds for at least n reports; it answers false on timeout, failing the
  // assertion.
  auto waitFor = [&](size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return reported.size() >= n; });
  };
  FMaildir.Deliver("", "new", "100.new.test", MakeTestMessage("one", "x"));
  FMaildir.Deliver("", "cur", "101.cur.test:2,", MakeTestMessage("two", "x"));
  ASSERT_TRUE(waitFor(2));
  // Renames of known messages, the store's own additions and moves are not new mail.
  {
    std::lock_guard<std::mutex> lock(m);
    // Marking the reported messages read renames their files; those renames must not be reported
    // again.
    for (const std::string& id : reported) FStore->SetRead(id, true);
  }
  TFolderInfo junk = *FStore->GetSpecialFolder(TSpecialFolder::sfJunk, true);
  // The store's own additions and its move into INBOX must not count as new mail either.
  std::string added = FStore->AddMessage(junk.Id, MakeTestMessage("added", "x"), false);
  ASSERT_TRUE(FStore->MoveMessage(added, FStore->Inbox().Id));
  FStore->AddMessage(FStore->Inbox().Id, MakeTestMessage("added 2", "x"), false);
  FMaildir.Deliver("", "new", "102.new.test", MakeTestMessage("three", "x"));
  ASSERT_TRUE(waitFor(3));
  // After the third report, a short wait catches any late or duplicate report before the watch is
  // stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  watch.reset();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(reported.size(), 3u);
  std::vector<std::string> subjects;
  for (const std::string& id : reported) subjects.push_back(*FStore->GetSubject(id));
  // "one" and "two" arrive together; their order is not fixed.
  std::sort(subjects.begin(), subjects.begin() + 2);
  EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two", "three"}));
  // The message delivered before the watch started is never reported.
  EXPECT_EQ(std::count(reported.begin(), reported.end(), existing), 0);
}

}  // namespace
