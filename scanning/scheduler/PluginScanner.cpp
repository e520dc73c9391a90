// The add-in's scanning half; see PluginScanner.h.
#include "PluginScanner.h"

#include <ctime>

#include "ZemUtils.h"

namespace scanning {

using mailclients::TFolder;
using mailclients::TMailItem;
using mailclients::TMessageID;

namespace {

// Gives "-1" for true and "0" for false; the debug lines below print their yes/no answers this
// way.
const char* BoolText(bool value) { return value ? "-1" : "0"; }

// The local date and time as the statistics file shows it.
std::string DateTimeText(std::chrono::system_clock::time_point when) {
  // localtime_r is the reentrant form, so workers and the host thread can format times at the same
  // moment without sharing a static tm. The fixed "%Y-%m-%d %H:%M:%S" format gives 19 characters
  // plus the terminator, well within the 32-byte buffer.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace

std::shared_ptr<TPluginScanner> TPluginScanner::Create(com::TComPtr<mailclients::IPluginUtils> adapter,
                                                       platform::IDispatcher& dispatcher,
                                                       std::shared_ptr<const TScanSettings> settings) {
  // The constructor is private, so make_shared cannot reach it and the object is built with new.
  // It must be owned by a shared_ptr before anything calls weak_from_this or shared_from_this.
  std::shared_ptr<TPluginScanner> scanner(new TPluginScanner(std::move(adapter), dispatcher, std::move(settings)));
  std::weak_ptr<TPluginScanner> weak = scanner;
  // The pool owns this handler, so it holds only a weak pointer; a strong one would form a cycle
  // and keep the scanner alive forever.
  scanner->FPool->OnAllWorkDone = [weak](TWorkerThreadPool&) {
    // Posted, so that it runs after every ScanStarted posted before it.
    if (auto self = weak.lock()) self->PostToHost(&TPluginScanner::AllThreadsDone);
  };
  TWorkerThreadPool* pool = scanner->FPool.get();
  // The pump holds a raw pool pointer, so Shutdown removes the pump before it frees the pool.
  scanner->FPump = dispatcher.AddPump([pool] { pool->RunSynchronizedCalls(); });
  return scanner;
}

TPluginScanner::TPluginScanner(com::TComPtr<mailclients::IPluginUtils> adapter, platform::IDispatcher& dispatcher,
                               std::shared_ptr<const TScanSettings> settings)
    : FDispatcher(dispatcher), FAdapter(std::move(adapter)), FSettings(std::move(settings)) {
  // A null snapshot is replaced by default settings, so every later dereference of FSettings has
  // an object to read.
  if (!FSettings) FSettings = std::make_shared<const TScanSettings>();
  FPool = std::make_unique<TWorkerThreadPool>(true);
  // A setting of 0 or below is clamped: for example, 0 gives max(1, 0) = 1 running thread.
  FPool->SetMaxRunningThreads(std::max<int32_t>(1, FSettings->MAXRUNNINGTHREADS));
  FPool->SetPriority(tpLower);
  // 24 × 60 × 60 × 1000 = 86,400,000 ms, or 24 hours, which fits in 32-bit unsigned arithmetic.
  FPool->IdleTimeout = 24u * 60u * 60u * 1000u;
  const std::string folder = GetAppDataFolder(CSIDL_APPDATA, "Mailvane", false);
  // The file name is appended directly with no separator added. If no folder comes back,
  // StatisticFileName stays empty and WriteStatistic writes nothing.
  if (!folder.empty()) StatisticFileName = folder + "mailvane_stat.txt";
}

TPluginScanner::~TPluginScanner() {
  // Normally Shutdown ran on the host's thread; this is the last resort.
  if (FPool) {
    try {
      Shutdown();
    } catch (...) {
    }
  }
}

void TPluginScanner::SetSettings(std::shared_ptr<const TScanSettings> settings) {
  if (!settings) return;
  std::lock_guard lock(FLock);
  FSettings = std::move(settings);
}

std::shared_ptr<const TScanSettings> TPluginScanner::CurrentSettings() {
  std::lock_guard lock(FLock);
  return FSettings;
}

com::TComPtr<mailclients::IPluginUtils> TPluginScanner::Adapter() {
  std::lock_guard lock(FLock);
  return FAdapter;
}

void TPluginScanner::AddWorkItem(TWorkItemRef item) {
  std::lock_guard lock(FLock);
  // The check runs under FLock, so it cannot interleave with Shutdown moving FPool out. Items
  // offered after shutdown are dropped silently.
  if (FShuttingDown.load() || !FPool) return;
  FPool->AddWorkItem(std::move(item));
}

int32_t TPluginScanner::WorkItemsCount() {
  std::lock_guard lock(FLock);
  return FPool ? FPool->WorkItemsCount() : 0;
}

void TPluginScanner::PostToHost(void (TPluginScanner::*call)()) {
  std::weak_ptr<TPluginScanner> weak = weak_from_this();
  // The weak capture means a call posted shortly before the scanner is freed does nothing, instead
  // of using a dead object.
  FDispatcher.Post([weak, call] {
    if (auto self = weak.lock()) ((*self).*call)();
  });
}

// --- filters ---------------------------------------------------------------------

bool TPluginScanner::IsToScan(const TMailItem& mail) { return IsToScan(mail, *CurrentSettings()); }

bool TPluginScanner::IsToScan(const TMailItem& mail, const TScanSettings& settings) {
  // The cheap local checks come first; the adapter calls after them may be slower and may raise.
  if (ShuttingDown()) return false;
  auto adapter = Adapter();
  if (!adapter || !mail) return false;
  if (adapter->IsMailRead(mail)) return false;
  // The adapter's size value is compared with 256; a larger mail is never queued.
  if (adapter->GetMailSize(mail) > 256) return false;
  if (IsMarked(mail, settings)) return false;
  bool scanned;
  // In the not-scanned-at-all mode, either a spam-status header or the stored mark counts as
  // scanned. The other modes look only at the stored mark.
  switch (settings.EffectiveScanMode()) {
    case smNOT_SCANED_AT_ALL:
      scanned = IsScored(mail) || IsSAscanned(mail);
      break;
    default:  // smNOT_MAILVANE_SCANED, and smALL which scans the same way
      scanned = IsSAscanned(mail);
      break;
  }
  WriteDebugLog(std::string("Plugin.IsToScan: ") + BoolText(!scanned));
  return !scanned;
}

bool TPluginScanner::IsMarked(const TMailItem& mail, const TScanSettings& settings) {
  auto adapter = Adapter();
  // The empty-mark guard matters: find("") returns 0, which would tag every mail as marked.
  const bool marked = adapter && !settings.MarkString.empty() &&
                      adapter->GetMailSubject(mail).find(settings.MarkString) != std::string::npos;
  WriteDebugLog(std::string("Plugin.IsMarked: ") + BoolText(marked));
  return marked;
}

bool TPluginScanner::IsScored(const TMailItem& mail) {
  auto adapter = Adapter();
  const bool scored = adapter && adapter->GetMailHeader(mail).find("X-Spam-Status:") != std::string::npos;
  WriteDebugLog(std::string("Plugin.IsScored: ") + BoolText(scored));
  return scored;
}

bool TPluginScanner::IsSAscanned(const TMailItem& mail) {
  auto adapter = Adapter();
  const bool scanned = adapter && !adapter->GetUserProperty(mail, mailclients::kScannedMarkName).empty();
  WriteDebugLog(std::string("Plugin.IsSAscanned: ") + BoolText(scanned));
  return scanned;
}

// --- queuing -----------------------------------------------------------------------

void TPluginScanner::Scan(const TMessageID& id) { Scan(id, CurrentSettings()); }

void TPluginScanner::Scan(const TMessageID& id, std::shared_ptr<const TScanSettings> settings) {
  if (ShuttingDown()) return;
  WriteDebugLog("Plugin.Scan:starting..");
  // ScanStarted is posted even for an empty ID. The timer then finds no work and returns the
  // buttons to idle.
  PostToHost(&TPluginScanner::ScanStarted);
  if (id.empty()) {
    WriteDebugLog("Plugin.Scan: mail not assigend (ID empty)");
    return;
  }
  WriteDebugLog("TPlugin.Scan: converting mail");
  if (!ShuttingDown()) {
    // The item holds a strong reference to the scanner, so the scanner outlives any worker still
    // running the item.
    AddWorkItem(std::make_shared<TScanWorkerItem>(id, false, false, shared_from_this(), std::move(settings)));
  }
  WriteDebugLog("TPlugin.Scan: end");
}

void TPluginScanner::LearnMails(const std::vector<TMessageID>& ids, bool asSpam) {
  // One snapshot serves the whole batch, so every learn item sees the same settings. No
  // ScanStarted is posted for learning.
  auto settings = CurrentSettings();
  for (const auto& id : ids) {
    if (ShuttingDown() || id.empty()) continue;
    AddWorkItem(std::make_shared<TScanWorkerItem>(id, asSpam, true, shared_from_this(), settings));
  }
}

void TPluginScanner::ScanFolder(const TFolder& folder, bool initial) {
  // The run's callback writes the statistics "scanning" line once the walk has queued its mails.
  ScanFolder(folder, initial, CurrentSettings(), MakeRun(initial));
}

void TPluginScanner::ScanFolder(const TFolder& folder, bool initial, std::shared_ptr<const TScanSettings> settings,
                                std::shared_ptr<TFolderScanRun> run) {
  WriteDebugLog("Plugin.ScanFolder(param):starting..");
  if (!ShuttingDown()) {
    AddWorkItem(std::make_shared<TScanWorkerItem>(shared_from_this(), initial, folder, std::move(settings),
                                                  std::move(run)));
  }
  WriteDebugLog("Plugin.ScanFolder(param):end");
}

std::shared_ptr<TFolderScanRun> TPluginScanner::MakeRun(bool startupScan) {
  std::weak_ptr<TPluginScanner> weak = weak_from_this();
  // The "scanning: N mails" line is written once the walk has queued its
  // mails, on the host's thread after everything posted before it.
  return std::make_shared<TFolderScanRun>([weak, startupScan](int queued) {
    // The callback may run on a worker thread. It locks the weak pointer only to reach
    // FDispatcher, then locks again inside the posted call, because the scanner could be freed in
    // between.
    auto self = weak.lock();
    if (!self) return;
    self->FDispatcher.Post([weak, queued, startupScan] {
      if (auto s = weak.lock()) s->WriteScanningLine(queued, startupScan);
    });
  });
}

void TPluginScanner::WriteStatistic(const std::string& line) {
  // With no file name, statistics are skipped entirely.
  if (StatisticFileName.empty()) return;
  // UTF-8 without a byte-order mark, appended; a failure loses the line.
  WriteStringToFile(StatisticFileName, line, true);
}

void TPluginScanner::WriteScanningLine(int queued, bool startupScan) {
  if (!CurrentSettings()->Statistic) return;
  std::string line = DateTimeText(std::chrono::system_clock::now()) + "   scanning: " + std::to_string(queued) +
                     " mails\r\n";
  // For example, a start-up scan that queued 0 mails gets its blank closing line here. Clearing
  // FScanStartTime also stops AllThreadsDone from writing a "scan DONE" line later.
  if (startupScan && queued == 0) {
    // Nothing was queued, so no "scan DONE" line follows: end the block here.
    line += "\r\n";
    FScanStartTime = {};
  }
  WriteStatistic(line);
}

void TPluginScanner::ScanFolder() {
  WriteDebugLog("Plugin.ScanFolder:starting..");
  auto settings = CurrentSettings();
  // FScanStartTime is not set on this path, so a folder scan started here gets no "scan DONE"
  // timing line.
  if (settings->Statistic) {
    WriteStatistic(std::string(mailclients::kProductName) + GetFileVersionString(1) + "\r\n");
    WriteStatistic(DateTimeText(std::chrono::system_clock::now()) + "   Started folderScan...\r\n");
  }
  auto adapter = Adapter();
  if (adapter) ScanFolder(adapter->GetCurrentFolder(), false, settings, MakeRun(false));
  WriteDebugLog("Plugin.ScanFolder:end");
}

void TPluginScanner::ScanSelectedMails() {
  auto adapter = Adapter();
  if (!adapter) return;
  mailclients::TStringList ids = adapter->GetSelectedMails();
  // A null list means there is nothing to scan. Each ID goes through Scan, so each one posts its
  // own ScanStarted.
  if (!ids) return;
  for (const auto& id : *ids) Scan(id);
}

void TPluginScanner::NewMailArrived(TMailItem& mail) {
  // Only std::exception is caught and logged; anything else propagates to the adapter.
  try {
    WriteDebugLog("Plugin: NewMail Event");
    if (IsToScan(mail)) {
      auto adapter = Adapter();
      if (adapter) Scan(adapter->GetIDFromMail(mail));
    }
  } catch (const std::exception& e) {
    WriteDebugLog("Plugin.NewMailArrived: ", &e);
  }
}

bool TPluginScanner::StartupScan(bool exchangeMailbox) {
  auto settings = CurrentSettings();
  // Returns false, and queues nothing, unless the option is on, the mailbox qualifies, and
  // shutdown has not begun.
  if (!settings->DoOlInitScan || !exchangeMailbox || ShuttingDown()) return false;
  auto adapter = Adapter();
  if (!adapter) return false;
  WriteDebugLog("Plugin.OnStartupComplete:starting initail scan...");
  if (settings->Statistic) {
    // Stored only while statistics are on. A non-zero value is what later lets AllThreadsDone
    // write the duration line.
    FScanStartTime = std::chrono::system_clock::now();
    WriteStatistic(std::string(mailclients::kProductName) + "V" + GetFileVersionString(1) + "\r\n");
    WriteStatistic(DateTimeText(FScanStartTime) + "   Started folderScan on init...\r\n");
  }
  ScanFolder(adapter->GetDefaultInboxFolder(), true, settings, MakeRun(true));
  return true;
}

// --- state ---------------------------------------------------------------------------

void TPluginScanner::CancelScan() {
  WriteDebugLog("TPlugin.CancelScan: Attenmting to cancal scans...");
  // Buttons are not reset here. The next timer tick sees no work left and calls AllThreadsDone.
  if (FPool) FPool->TerminateThreads(true);
  WriteDebugLog("Plugin:Scanning Canceled");
}

void TPluginScanner::ScanStarted() {
  // A timer id of 0 means no timer, so repeated ScanStarted posts start only one timer.
  if (FScanTimer == 0 && !ShuttingDown()) {
    std::weak_ptr<TPluginScanner> weak = weak_from_this();
    FScanTimer = FDispatcher.StartTimer(std::chrono::milliseconds(200), [weak] {
      if (auto self = weak.lock()) self->ScanTimerTick();
    });
  }
  auto adapter = Adapter();
  if (!adapter) return;
  if (!CancelScanMenuItem.IsEmpty()) adapter->SetButtonVisible(CancelScanMenuItem, true);
  if (!CancelScanToolbarButton.IsEmpty()) adapter->SetButtonVisible(CancelScanToolbarButton, true);
  if (!ScanActiveFolderMenuItem.IsEmpty()) adapter->SetButtonVisible(ScanActiveFolderMenuItem, false);
}

void TPluginScanner::AllThreadsDone() {
  // A late all-work-done post can arrive after new items were queued; while any item remains, the
  // scanning state is kept.
  if (ShuttingDown() || WorkItemsCount() >= 1) return;
  WriteDebugLog("Plugin:All Threads done");
  if (FScanTimer != 0) {
    if (CurrentSettings()->Statistic && FScanStartTime != std::chrono::system_clock::time_point{}) {
      const auto now = std::chrono::system_clock::now();
      // For example, 125 seconds is written as "2 min 5 s [125]".
      const long long s = std::chrono::duration_cast<std::chrono::seconds>(now - FScanStartTime).count();
      WriteStatistic(DateTimeText(now) + "   scan DONE. needed: " + std::to_string(s / 60) + " min " +
                     std::to_string(s % 60) + " s [" + std::to_string(s) + "]\r\n\r\n");
      FScanStartTime = {};
    }
    auto adapter = Adapter();
    if (adapter) {
      if (!CancelScanMenuItem.IsEmpty()) adapter->SetButtonVisible(CancelScanMenuItem, false);
      if (!CancelScanToolbarButton.IsEmpty()) adapter->SetButtonVisible(CancelScanToolbarButton, false);
      if (!ScanActiveFolderMenuItem.IsEmpty()) adapter->SetButtonVisible(ScanActiveFolderMenuItem, true);
    }
  }
  // The timer is stopped last, so the check above still sees the scanning state.
  if (FScanTimer != 0) {
    FDispatcher.StopTimer(FScanTimer);
    FScanTimer = 0;
  }
}

void TPluginScanner::ScanTimerTick() {
  if (!FPool) return;
  FPool->RunSynchronizedCalls();
  // Workers stay for 24 hours without work, so "no worker left" alone would
  // keep the buttons in the scanning state: no work left counts too.
  if (!FPool->HasThreads() || FPool->WorkItemsCount() < 1) AllThreadsDone();
}

void TPluginScanner::Shutdown() {
  // The flag is set first, so Scan, ScanFolder, AddWorkItem and IsToScan reject new work during
  // the teardown below.
  FShuttingDown.store(true);
  if (FScanTimer != 0) {
    FDispatcher.StopTimer(FScanTimer);
    FScanTimer = 0;
  }
  // Threads are ended while FPool still exists; its handlers post through weak pointers only.
  if (FPool) FPool->TerminateThreads(true);
  if (FPump != 0) {
    // The pump captured the raw pool pointer, so it must go before the pool is freed below.
    FDispatcher.RemovePump(FPump);
    FPump = 0;
  }
  std::unique_ptr<TWorkerThreadPool> pool;
  com::TComPtr<mailclients::IPluginUtils> adapter;
  {
    std::lock_guard lock(FLock);
    // The pool and adapter are moved out under FLock, but released after the lock is dropped. This
    // keeps the pool's teardown from running while FLock is held, since Adapter and AddWorkItem
    // take the same lock.
    pool = std::move(FPool);
    adapter = std::move(FAdapter);
  }
  pool.reset();
  adapter.Reset();
}

// --- virus reaction -------------------------------------------------------------------

void TPluginScanner::ThreadTerminated(TMailItem& mail, bool found, const std::string& virusName,
                                      const TScanSettings& settings) {
  // Clean mails need nothing, so only a detected virus leads to any action.
  if (!found) return;
  try {
    auto adapter = Adapter();
    if (!adapter) return;
    // Every behaviour except deletion tags the mail first. A moved mail therefore carries its tag
    // to the spam folder.
    switch (settings.VirusDetectBehaviour) {
      case vbMOVE_MAIL:
        MarkVirusMail(mail, virusName);
        adapter->MoveMail(mail, settings.SpamFolder);
        break;
      case vbDEL_MAIL:
        adapter->DeleteMail(mail);
        break;
      case vbDEL_ATTACHMENT:
        MarkVirusMail(mail, virusName);
        adapter->DeleteAttachments(mail);
        break;
      default:
        MarkVirusMail(mail, virusName);
        break;
    }
  } catch (const std::exception& e) {
    WriteDebugLog("TPlugin.ThreadTerminated: ", &e);
    // The error is rethrown after logging so the calling worker still sees the failure, unlike
    // NewMailArrived, which swallows it.
    throw;
  }
}

void TPluginScanner::MarkVirusMail(TMailItem& mail, const std::string& virusName) {
  auto adapter = Adapter();
  if (!adapter) return;
  // For example, a virus name X gives the tag "[ VIRUS X] ".
  const std::string tag = "[ VIRUS " + virusName + "] ";
  // Setting the scanned-mark property makes IsSAscanned true, so the mail is not queued again.
  adapter->SetUserProperty(mail, mailclients::kScannedMarkName, tag);
  const std::string subject = adapter->GetMailSubject(mail);
  // An empty subject is left as it is; any other subject gets the tag prepended.
  if (!subject.empty()) adapter->SetMailSubject(mail, tag + subject);
}

}  // namespace scanning
