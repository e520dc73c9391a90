// The scan work item; see ScanWorkerItem.h.
#include "ScanWorkerItem.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "AntiVirus.h"
#include "TcpClient.h"
#include "ZEMSpamTest.h"
#include "ZemClamAV.h"
#include "ZemUtils.h"

namespace scanning {

using mailclients::TMailItem;

namespace {

// Compares byte by byte, ignoring ASCII case, after checking that the lengths match. The cast to
// unsigned char keeps bytes above 127 valid input for tolower. ItemFinished uses it to compare
// folder IDs.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Default delays in milliseconds. Each use reads them with load, so a change made while workers
// run applies to the next Clone or start-up folder walk.
std::atomic<int> TScanWorkerItem::RetryDelayMs{2000};
std::atomic<int> TScanWorkerItem::InitialScanDelayMs{5000};

// fetch_sub returns the value before the decrement, so only the call that takes the pending count
// from 1 to 0 reports. For example, with three folder items queued, the third FolderDone sees 1
// and passes the total of queued mails to FOnWalked.
void TFolderScanRun::FolderDone() {
  if (FPendingFolders.fetch_sub(1) == 1 && FOnWalked) FOnWalked(FQueued.load());
}

// Each item gets its own cancellation object, so Terminate on one item aborts only that item's
// spamd exchange.
TScanWorkerItem::TScanWorkerItem(mailclients::TMessageID mailID, bool learnAsSpam, bool learn,
                                 std::shared_ptr<IScanHost> plugin, std::shared_ptr<const TScanSettings> settings)
    : MailID(std::move(mailID)),
      Plugin(std::move(plugin)),
      Learn(learn),
      LearnAsSpam(learnAsSpam),
      FSettings(std::move(settings)),
      FCancellation(std::make_shared<platform::TcpCancellation>()) {}

TScanWorkerItem::TScanWorkerItem(std::shared_ptr<IScanHost> plugin, bool initialScan, mailclients::TFolder folder,
                                 std::shared_ptr<const TScanSettings> settings, std::shared_ptr<TFolderScanRun> run)
    : Plugin(std::move(plugin)),
      FolderScan(true),
      InitialScan(initialScan),
      Folder(std::move(folder)),
      FSettings(std::move(settings)),
      FRun(std::move(run)),
      FCancellation(std::make_shared<platform::TcpCancellation>()) {
  // The run is counted at construction, before the item can be queued. The run's pending count
  // therefore rises before any folder can report done, and FRunDone later pairs this with exactly
  // one FolderDone.
  if (FRun) FRun->FolderQueued();
}

TScanWorkerItem::~TScanWorkerItem() {
  // A folder item that never walked (dropped from the queue, stopped) still
  // ends its part of the run.
  if (FRun && !FRunDone.exchange(true)) FRun->FolderDone();
}

// The base class marks the item terminated first. Cancelling then ends a blocking spamd exchange
// at once instead of after its time-out.
void TScanWorkerItem::Terminate() {
  TBasicWorkItem::Terminate();
  FCancellation->Cancel();
}

// An item stops on its own termination or on host shutdown. Every long step checks this.
bool TScanWorkerItem::Stopped() { return IsTerminated() || Plugin->ShuttingDown(); }

// Sleeps in slices of at most 50 ms and checks Stopped after each one. A 2000 ms pause takes about
// 40 slices, a 20 ms pause one slice. With ms of 0 or less there is no sleep, and the result is
// just !Stopped().
bool TScanWorkerItem::Pause(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (Stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
  }
  return !Stopped();
}

std::string TScanWorkerItem::ScoreText(double score) {
  if (score == 0) score = 0;  // SpamAssassin's "-0.0" is written as "0", not "-0"
  char buffer[64];
  // to_chars without a format writes the shortest text that reads back as the same double: 53
  // gives "53", 53.5 gives "53.5". 64 bytes hold any double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, score);
  return std::string(buffer, result.ptr);
}

std::string TScanWorkerItem::SubjectScoreText(double score) {
  // "0000.#": at least four integer digits, at most one decimal digit.
  const long long tenths = std::llround(std::fabs(score) * 10.0);
  // The sign is kept only if something is left after rounding: -0.04 rounds to 0 tenths and gives
  // "0000", not "-0000".
  const bool negative = score < 0 && tenths != 0;
  std::string whole = std::to_string(tenths / 10);
  if (whole.size() < 4) whole.insert(0, 4 - whole.size(), '0');
  std::string text = (negative ? "-" : "") + whole;
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

std::string TScanWorkerItem::CheckVirus(std::string_view text, bool useClamAV, TZemClamAVPool* pool,
                                        const std::string& tempFolder) {
  std::string result;
  if (useClamAV) {
    // Without a pool the result is empty, which reads the same as a clean text.
    if (!pool) return result;
    std::string message;
    if (ClamScanText(*pool, text, message)) {
      result = "'" + message + "'";
    } else if (message.size() >= 6 && message[5] == '#') {
      result = "!";  // the installed antivirus software removed ClamAV's file
    }
  } else if (CheckWithInstalledAntivirus(text, tempFolder)) {
    result = "!";
  }
  return result;
}

// FRunDone.exchange lets only the first of three paths report the run item done: the catch block,
// the normal end or the destructor. Because of this, an exception never leaves the run waiting
// forever, and no path reports twice.
void TScanWorkerItem::DoWork() {
  try {
    if (Stopped()) return;
    WriteDebugLog("TScanWorkerItem.DoWork START");
    if (FolderScan) {
      DoFolder();
    } else {
      DoMessage();
    }
  } catch (...) {
    if (FRun && !FRunDone.exchange(true)) FRun->FolderDone();
    throw;
  }
  if (FRun && !FRunDone.exchange(true)) FRun->FolderDone();
}

void TScanWorkerItem::DoFolder() {
  WriteDebugLog("TScanWorkerItem: ScanFolder(param):starting..");
  auto adapter = Plugin->Adapter();
  if (!adapter) return;
  if (InitialScan) {
    // The start-up walk first waits InitialScanDelayMs (5000 ms by default) and gives up if
    // stopped meanwhile. It then queues one folder item per subfolder with the same settings and
    // run.
    if (!Pause(InitialScanDelayMs.load())) return;
    adapter->IterateThroughFolders(Folder, [this](const mailclients::TFolder& sub, bool initial) {
      if (!Stopped()) Plugin->ScanFolder(sub, initial, FSettings, FRun);
    });
  }
  const int32_t n = adapter->GetFolderUnreadItemCount(Folder);
  // With no unread mail the folder is not walked. The run is still reported done through DoWork.
  if (n == 0) return;
  // Both of the adapter's walks end in the same rules: its item walk asks
  // the filter, its query path hands out every unread unscanned mail without
  // asking, so such an ID is checked here (size, mark, scanned) before it is
  // queued. A folder scan and the new-mail path thus pick the same mails.
  bool filtered = false;
  // The filter stores its verdict in filtered for the collector call that follows. It always
  // returns true, so the walk goes on past skipped mails.
  auto filter = [this, &filtered](const TMailItem& mail) {
    if (Stopped()) return false;
    filtered = Plugin->IsToScan(mail, *FSettings);
    return true;  // a mail that is not to be scanned does not end the walk
  };
  // The collector takes the verdict and clears it, so one verdict covers one ID only. An ID that
  // arrived without a verdict is looked up and checked here. An ID whose mail is not found is
  // skipped.
  auto collector = [this, &filtered, &adapter](const mailclients::TMessageID& id) {
    if (Stopped()) return;
    bool take = filtered;
    filtered = false;
    if (!take) {
      TMailItem mail = adapter->GetMailFromID(id);
      take = mail && Plugin->IsToScan(mail, *FSettings);
    }
    if (!take) return;
    // The mail is counted before it is queued, so the run's total includes every mail handed to
    // Scan.
    if (FRun) FRun->MailQueued();
    Plugin->Scan(id, FSettings);
  };
  adapter->IterateThroughMails(Folder, n, filter, collector);
  WriteDebugLog("TScanWorkerItem: ScanFolder(param):end");
  WriteDebugLog("TScanWorkerItem.DoWork END; WorkItemsCount: " + std::to_string(Plugin->WorkItemsCount()));
  // For a folder item, ItemFinished only logs and returns.
  ItemFinished();
}

void TScanWorkerItem::DoMessage() {
  // Without spamd the item ends without a verdict, and ThreadTerminated is not called.
  if (!Plugin->SpamdAvailable()) return;
  auto adapter = Plugin->Adapter();
  if (!adapter) return;
  const TScanSettings& settings = *FSettings;
  // The timeout setting is multiplied by 1000 here: a setting of 30 becomes 30000.
  TZEMSpamTest test(settings.SpamdServer, settings.SpamdPort, settings.SpamcTimeout * 1000);
  test.Protocol().Cancellation = FCancellation;
  std::string user = GetCurrentUserName();
  // The user name sent to spamd is cut to at most 260 characters.
  if (user.size() > 260) user.resize(260);
  test.SetUser(user);
  if (Stopped()) return;
  try {
    Content = adapter->GetMailContent(MailID);
  } catch (const std::exception& e) {
    WriteDebugLog("TScanWorkerItem.DoWork:Getting mailcontent raised Exception: ", &e);
    if (!Stopped()) {
      WriteDebugLog("TScanWorkerItem.DoWork:Getting mailcontent raised Exception: re-queue message");
      // Clone holds this worker for the retry delay before queuing the copy. If the item is
      // stopped during that delay, no retry is queued.
      Clone();
    }
    return;
  }
  if (IsTerminated() || Content.empty()) return;
  // A learn item never reaches the virus or spam steps. Its ItemFinished returns early because
  // Learn is set.
  if (Learn) {
    const bool learned = test.Learn(Content, LearnAsSpam);
    if (DebugLogEnabled) WriteDebugLog(std::string("TScanWorkerItem.DoWork:learned Mail: ") + (learned ? "-1" : "0"));
    WriteDebugLog("TScanWorkerItem.DoWork END; WorkItemsCount: " + std::to_string(Plugin->WorkItemsCount()));
    ItemFinished();
    return;
  }
  if (settings.UseVirustest) {
    if (Stopped()) return;
    VirusName = CheckVirus(Content, settings.UseClamAV, settings.ClamAVPool.get(), settings.VirusTestTempPath);
    VirusFound = !VirusName.empty();
    // A virus find skips spamd. ItemFinished then runs ThreadTerminated with the virus name, but
    // with ProcessedMessage still empty it writes no headers, mark or subject.
    if (VirusFound) {
      WriteDebugLog("VIRUS FOUND! - don't scan for spam");
      ItemFinished();
      return;
    }
  }
  if (IsTerminated() || Content.empty()) return;
  // The setting is in tenths: 50 becomes 5.0 for spamd. Score10 comes back on the same scale as
  // the setting, which ItemFinished compares directly.
  test.Threshold = settings.Threshold / 10.0;
  if (Stopped()) return;
  try {
    test.Process(Content, true);
  } catch (const platform::TcpReplyTooLarge&) {
    throw;  // not a network fault: a retry would meet the same reply
  } catch (const platform::TcpError& e) {
    WriteDebugLog("TScanWorkerItem.DoWork:Scan raised Exception: ", &e);
    if (!Stopped()) {
      WriteDebugLog("TScanWorkerItem.DoWork:Scan raised Exception: re-queue message");
      Clone();
    }
    return;
  }
  Score = test.Score10();
  Report = test.GetReport();
  ProcessedMessage = test.ProcessedText();
  WriteDebugLog("TScanWorkerItem.DoWork END; WorkItemsCount: " + std::to_string(Plugin->WorkItemsCount()));
  ItemFinished();
}

void TScanWorkerItem::Clone() {
  WriteDebugLog("TScanWorkerItem.Clone: self.InstanceNumber:" + std::to_string(InstanceNumber));
  // The first item has number 0, and an item numbered 10 does not clone. So a mail gets at most 11
  // attempts. The copy is built with its arguments in constructor order: MailID, LearnAsSpam,
  // Learn.
  if (InstanceNumber < kMaxInstanceNumber) {
    // A learn item's retry learns too, and finds its mail by the same ID
    // (the store keeps it across moves).
    auto copy = std::make_shared<TScanWorkerItem>(MailID, LearnAsSpam, Learn, Plugin, FSettings);
    copy->InstanceNumber = InstanceNumber + 1;
    if (!Pause(RetryDelayMs.load())) return;
    Plugin->AddWorkItem(copy);
  } else {
    WriteDebugLog("TScanWorkerItem.Clone EXIT too many times.");
  }
}

void TScanWorkerItem::ItemFinished() {
  // A terminated item carries out no verdict at all.
  if (IsTerminated()) return;
  WriteDebugLog("TScanWorkerItem.ItemFinished(: BEGIN");
  if (Learn || FolderScan) return;
  auto adapter = Plugin->Adapter();
  if (!adapter) return;
  const TScanSettings& settings = *FSettings;
  TMailItem mail = adapter->GetMailFromID(MailID);
  if (!mail) return;
  Plugin->ThreadTerminated(mail, VirusFound, VirusName, settings);
  if (ProcessedMessage.empty()) return;
  // The read state is taken before any change, so MarkRead later acts only on a mail that was
  // unread before the scan.
  const bool wasRead = adapter->IsMailRead(mail);
  if (Score == kNoScore) return;
  // A score above the threshold is spam. Equal is ham: with threshold 50, 50 is ham and 50.5 is
  // spam.
  const bool isSpam = static_cast<double>(settings.Threshold) < Score;
  adapter->AddSpamHeaders(mail, ProcessedMessage, settings.PreserveSpamHeaderFields);
  // The mark holds the score text and the report, joined by '#', for example "53.5#" followed by
  // the report.
  adapter->SetUserProperty(mail, mailclients::kScannedMarkName, ScoreText(Score) + "#" + Report);
  // Items that are not mails keep their headers and mark, but their subject, read state and folder
  // are left unchanged.
  if (!adapter->IsMailItem(mail)) return;
  std::string subject = adapter->GetMailSubject(mail);
  const std::string scoreText = SubjectScoreText(Score);
  // With ScoreHamSubject on, every scored mail gets the prefix here, and the spam branch skips its
  // own prefix. A subject therefore gets at most one score prefix, and an empty subject gets none.
  if (settings.ScoreHamSubject && settings.ScoreInSubject && !subject.empty()) {
    adapter->SetMailSubject(mail, "[" + scoreText + "] " + subject);
  }
  if (isSpam) {
    // The subject is read again because the ham-subject step may have changed it.
    subject = adapter->GetMailSubject(mail);
    if (settings.ScoreInSubject && !settings.ScoreHamSubject && !subject.empty()) {
      adapter->SetMailSubject(mail, "[" + scoreText + "] " + subject);
    }
    if (settings.MarkSpam) {
      try {
        WriteDebugLog("TScanWorkerItem.ItemFinished:'" + subject + "' ;marking Mail...");
        subject = adapter->GetMailSubject(mail);
        // MarkString goes in front of any score prefix. A failure is logged and rethrown, which
        // ends ItemFinished and DoWork.
        if (!subject.empty()) adapter->SetMailSubject(mail, settings.MarkString + subject);
        WriteDebugLog("TScanWorkerItem.ItemFinished: marked Mail: " + subject);
      } catch (const std::exception& e) {
        WriteDebugLog("TScanWorkerItem.ItemFinished: Exception: could not mark mail in subject", &e);
        throw;
      }
    }
    if (settings.MarkRead && !wasRead) adapter->SetMailRead(mail, true);
    if (DebugLogEnabled) adapter->IsMailRead(mail);
    // Marking and moving exclude each other: marked spam stays in its folder. A failed move is
    // only logged.
    if (!settings.MarkSpam) {
      WriteDebugLog("TScanWorkerItem.ItemFinished: moving Mail...: " + subject);
      try {
        adapter->MoveMail(mail, settings.SpamFolder);
      } catch (const std::exception& e) {
        WriteDebugLog("TScanWorkerItem.ItemFinished: Exception:" + subject + " moving Mail raised Exception: ", &e);
      }
      WriteDebugLog("TScanWorkerItem.ItemFinished: moved mail: " + subject);
    }
  } else {
    WriteDebugLog("TScanWorkerItem.ItemFinished: mail is Ham: " + subject);
    if (settings.MoveHamToInbox && mail) {
      const std::string folderID = adapter->GetFolderIDOfMail(mail);
      // Ham goes back to the default inbox only when its folder matches SpamFolderID, ignoring
      // case. An empty SpamFolderID turns this off.
      if (!settings.SpamFolderID.empty() && EqualsNoCase(folderID, settings.SpamFolderID)) {
        adapter->MoveMail(mail, adapter->GetDefaultInboxFolder());
      }
    }
  }
  // The mail reference is released before the final log line, which uses only the subject text.
  mail.Reset();
  WriteDebugLog("TScanWorkerItem.ItemFinished: mail: " + subject + "   DONE");
}

}  // namespace scanning
