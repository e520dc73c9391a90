// The add-in's scanning half: which mails get scanned and when, on the scan pool.
//
// TPluginScanner turns host events and commands into scan work items
// (TScanWorkerItem) on its thread pool: each new mail (NewMailArrived), the
// start-up scan of the inbox tree, the scan of the shown folder and of the
// selected mails; it filters mails that need no scan (IsToScan), cancels all
// scans, keeps the scan buttons and the 200 ms scan timer in the idle or
// scanning state, notices when all scans are done and writes the optional
// statistics file. The add-in object owns one (through std::shared_ptr: work
// items share it, so a worker the pool let go after its time-out never
// touches a freed object).
//
// Threads: create it, and call everything except Scan, ScanFolder and
// IsToScan, on the dispatcher's host thread. Scan and ScanFolder may come
// from workers (a folder walk): the switch to the scanning state is posted to
// the host's thread in order, never waited for. The dispatcher runs the
// pool's synchronised calls all the time (a pump), not only while scanning.
//
// Settings: SetSettings hands in the current snapshot (TOptionsData::
// Snapshot, host's thread); every item takes the snapshot current when it is
// queued, so a save during a scan never races with a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Dispatcher.h"
#include "IPluginUtils.h"
#include "OptionsData.h"
#include "ScanWorkerItem.h"
#include "ThreadPool.h"
#include "Variant.h"

namespace scanning {

class TPluginScanner : public IScanHost, public std::enable_shared_from_this<TPluginScanner> {
 public:
  // Makes the scanner and its pool (the pool's host thread is the calling
  // thread, which must be the dispatcher's host thread). The pool runs at
  // most settings.MAXRUNNINGTHREADS items at once, one step below normal
  // priority, and keeps idle workers for 24 hours.
  static std::shared_ptr<TPluginScanner> Create(com::TComPtr<mailclients::IPluginUtils> adapter,
                                                platform::IDispatcher& dispatcher,
                                                std::shared_ptr<const TScanSettings> settings);
  ~TPluginScanner() override;
  TPluginScanner(const TPluginScanner&) = delete;
  TPluginScanner& operator=(const TPluginScanner&) = delete;

  // --- state the add-in sets (host's thread) --------------------------------
  // The snapshot later items take. Any thread may read it.
  void SetSettings(std::shared_ptr<const TScanSettings> settings);
  std::shared_ptr<const TScanSettings> CurrentSettings();
  // Whether the add-in found Daemonward running when it started; false:
  // message and learn items leave their mails alone.
  void SetSpamdAvailable(bool available) { FSpamdAvailable.store(available); }
  // The scan buttons (empty variants when the host has none).
  com::TVariant CancelScanMenuItem;
  com::TVariant CancelScanToolbarButton;
  com::TVariant ScanActiveFolderMenuItem;
  // The statistics file; by default "mailvane_stat.txt" in the user's data
  // folder (the roaming application-data folder of the add-in). Host's thread.
  std::string StatisticFileName;

  // --- filters (any thread) ------------------------------------------------------
  // Whether the mail still needs scanning: not shutting down, unread, at
  // most 256 KB, not tagged, and not scanned by the ScanMode rule. Raises
  // what the adapter raises.
  bool IsToScan(const mailclients::TMailItem& mail);
  bool IsToScan(const mailclients::TMailItem& mail, const TScanSettings& settings) override;
  // MarkString occurs in the subject (case-sensitive; an empty mark never does).
  bool IsMarked(const mailclients::TMailItem& mail, const TScanSettings& settings);
  // "X-Spam-Status:" occurs in the header block (SpamAssassin checked it somewhere).
  bool IsScored(const mailclients::TMailItem& mail);
  // The store's index holds a scanned mark ("X-Mailvane") for the mail; a
  // header of that name in the message itself counts for nothing.
  bool IsSAscanned(const mailclients::TMailItem& mail);

  // --- queuing -------------------------------------------------------------------
  // Queues one message item (any thread). An empty ID only logs.
  void Scan(const mailclients::TMessageID& id);
  // Queues one folder item (any thread); `initial`: the start-up scan, which
  // also walks every subfolder.
  void ScanFolder(const mailclients::TFolder& folder, bool initial);
  // Scans the folder the mail client shows (the "Scan Active Folder" command).
  void ScanFolder();
  // Scans the selected mails.
  void ScanSelectedMails();
  // The adapter's OnNewMail handler. Failures are logged, not raised.
  void NewMailArrived(mailclients::TMailItem& mail);
  // The start-up scan step: runs only with DoOlInitScan set and a mailbox on
  // an Exchange server (`exchangeMailbox`, the Outlook adapter's
  // IsConnectedToExchangeServer). Answers whether it queued the scan.
  bool StartupScan(bool exchangeMailbox);
  // Learns the mails as spam or as good mail (each a learn item).
  void LearnMails(const std::vector<mailclients::TMessageID>& ids, bool asSpam);

  // --- state -----------------------------------------------------------------------
  // Drops every queued item, ends the running ones (their spamd exchanges
  // at once) and waits for the workers. The pool stays usable.
  void CancelScan();
  // Switches to the scanning state (buttons, timer). Host's thread.
  void ScanStarted();
  // The all-work-done handler: back to idle when no work is left. Host's thread.
  void AllThreadsDone();
  // The scan timer's handler. Host's thread.
  void ScanTimerTick();
  // True while the scan timer runs (the scanning state).
  bool ScanTimerEnabled() const { return FScanTimer != 0; }
  // Shutdown: no new work from now on, running items end (their spamd
  // exchanges at once), the workers are waited for (at most the pool's
  // hard time-out each), the timer stops and the pool is freed. Host's thread.
  void Shutdown();

  TWorkerThreadPool* Pool() { return FPool.get(); }

  // --- IScanHost -------------------------------------------------------------------
  bool ShuttingDown() override { return FShuttingDown.load(); }
  bool SpamdAvailable() override { return FSpamdAvailable.load(); }
  com::TComPtr<mailclients::IPluginUtils> Adapter() override;
  void AddWorkItem(TWorkItemRef item) override;
  int32_t WorkItemsCount() override;
  void Scan(const mailclients::TMessageID& id, std::shared_ptr<const TScanSettings> settings) override;
  void ScanFolder(const mailclients::TFolder& folder, bool initial, std::shared_ptr<const TScanSettings> settings,
                  std::shared_ptr<TFolderScanRun> run) override;
  void ThreadTerminated(mailclients::TMailItem& mail, bool found, const std::string& virusName,
                        const TScanSettings& settings) override;
  void MarkVirusMail(mailclients::TMailItem& mail, const std::string& virusName) override;

 private:
  TPluginScanner(com::TComPtr<mailclients::IPluginUtils> adapter, platform::IDispatcher& dispatcher,
                 std::shared_ptr<const TScanSettings> settings);
  // Runs `call` with this scanner on the host's thread, after everything
  // posted before (FIFO); dropped when the scanner is gone.
  void PostToHost(void (TPluginScanner::*call)());
  void WriteStatistic(const std::string& line);
  void WriteScanningLine(int queued, bool startupScan);
  std::shared_ptr<TFolderScanRun> MakeRun(bool startupScan);

  platform::IDispatcher& FDispatcher;
  std::mutex FLock;  // guards FAdapter, FSettings, FPool's pointer against Shutdown
  com::TComPtr<mailclients::IPluginUtils> FAdapter;
  std::shared_ptr<const TScanSettings> FSettings;
  std::unique_ptr<TWorkerThreadPool> FPool;
  std::atomic<bool> FShuttingDown{false};
  std::atomic<bool> FSpamdAvailable{true};
  platform::IDispatcher::TTimerId FScanTimer = 0;  // host's thread
  platform::IDispatcher::TTimerId FPump = 0;
  std::chrono::system_clock::time_point FScanStartTime{};  // host's thread; zero: none
};

}  // namespace scanning
