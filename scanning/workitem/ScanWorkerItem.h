// The scan work item: scans, learns or walks one folder on a worker thread of the scan pool.
//
// TScanWorkerItem does exactly one of three jobs:
//   - message item: fetch the mail's bytes through the adapter, check them for
//     viruses (optional), send them to spamd and carry out the verdict on the
//     mail (headers, the "X-Mailvane" mark, tag, score, read, move);
//   - learn item: hand the mail's bytes to SpamAssassin's Bayes learner;
//   - folder item: queue a message item for every mail of the folder that
//     still needs scanning, and for the start-up scan a folder item for every
//     subfolder.
// Everything an item needs it holds itself: a shared reference to its host
// (IScanHost: the add-in's scanning half, with the adapter and the pool), an
// immutable settings snapshot taken when it was queued (with the ClamAV
// engine pool and the spam folder inside), so an item that a pool let go
// after its time-out can run on safely. Terminate also ends an open spamd
// exchange at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "IPluginUtils.h"
#include "OptionsData.h"
#include "ZemWorkItems.h"

namespace platform {
class TcpCancellation;
}

namespace scanning {

// The score an item holds while no score was obtained.
inline constexpr double kNoScore = -240000.0;
// The most attempts a message gets (the first item and 10 retries).
inline constexpr int32_t kMaxInstanceNumber = 10;

// One walk of folders (an active-folder scan or the start-up scan): counts
// the mails its folder items queued, and reports once, when the last of its
// folder items has walked its folder (or was dropped), how many that were.
class TFolderScanRun {
 public:
  explicit TFolderScanRun(std::function<void(int queued)> onWalked) : FOnWalked(std::move(onWalked)) {}
  void FolderQueued() { FPendingFolders.fetch_add(1); }
  void FolderDone();
  void MailQueued() { FQueued.fetch_add(1); }
  int Queued() const { return FQueued.load(); }

 private:
  std::function<void(int)> FOnWalked;
  std::atomic<int> FPendingFolders{0};
  std::atomic<int> FQueued{0};
};

// What an item needs from the add-in: implemented by TPluginScanner
// (scanning/scheduler). Every operation is safe from worker threads.
class IScanHost {
 public:
  virtual ~IScanHost() = default;
  // Shutdown has begun: items stop at their next check, nothing is queued.
  virtual bool ShuttingDown() = 0;
  // Daemonward was found running when the add-in started.
  virtual bool SpamdAvailable() = 0;
  // The adapter; empty after shutdown.
  virtual com::TComPtr<mailclients::IPluginUtils> Adapter() = 0;
  // Queues an item on the scan pool (dropped after shutdown).
  virtual void AddWorkItem(TWorkItemRef item) = 0;
  // Items queued plus running.
  virtual int32_t WorkItemsCount() = 0;
  // Whether a mail still needs scanning under `settings`.
  virtual bool IsToScan(const mailclients::TMailItem& mail, const TScanSettings& settings) = 0;
  // Queues a message item with `settings`.
  virtual void Scan(const mailclients::TMessageID& id, std::shared_ptr<const TScanSettings> settings) = 0;
  // Queues a folder item of `run` with `settings`.
  virtual void ScanFolder(const mailclients::TFolder& folder, bool initial,
                          std::shared_ptr<const TScanSettings> settings, std::shared_ptr<TFolderScanRun> run) = 0;
  // The virus reaction and the virus tag.
  virtual void ThreadTerminated(mailclients::TMailItem& mail, bool found, const std::string& virusName,
                                const TScanSettings& settings) = 0;
  virtual void MarkVirusMail(mailclients::TMailItem& mail, const std::string& virusName) = 0;
};

class TScanWorkerItem : public TBasicWorkItem {
 public:
  // A message item (learn false) or a learn item.
  TScanWorkerItem(mailclients::TMessageID mailID, bool learnAsSpam, bool learn, std::shared_ptr<IScanHost> plugin,
                  std::shared_ptr<const TScanSettings> settings);
  // A folder item; `run` may be null.
  TScanWorkerItem(std::shared_ptr<IScanHost> plugin, bool initialScan, mailclients::TFolder folder,
                  std::shared_ptr<const TScanSettings> settings, std::shared_ptr<TFolderScanRun> run);
  ~TScanWorkerItem() override;

  // Runs the whole job; see the module comment. Network failures re-queue a
  // message item (Clone); a time-out leaves the mail unscanned; any other
  // failure leaves DoWork (the pool ends that worker thread).
  void DoWork() override;
  // Also ends the item's open spamd exchange at once.
  void Terminate() override;

  // Carries out the verdict of a message item on its mail.
  void ItemFinished();
  // Queues a retry of a message or learn item (learn items stay learn
  // items), 2 s from now; gives up after kMaxInstanceNumber retries.
  void Clone();
  // The virus check: "'<name>'" for a ClamAV find, "!" when the installed
  // antivirus software found it (or removed ClamAV's file), empty otherwise
  // (also when the text could not be checked). `pool` may be null (no
  // ClamAV check is possible then).
  static std::string CheckVirus(std::string_view text, bool useClamAV, TZemClamAVPool* pool,
                                const std::string& tempFolder);

  // Score as "53", "53.5" (shortest decimal text); and as the subject
  // prefix's "0053", "0053.5", "-0021".
  static std::string ScoreText(double score);
  static std::string SubjectScoreText(double score);

  std::string Content;
  mailclients::TMessageID MailID;
  double Score = kNoScore;
  std::string Report;
  std::string ProcessedMessage;
  bool VirusFound = false;
  std::string VirusName;
  std::shared_ptr<IScanHost> Plugin;
  bool Learn = false;
  bool LearnAsSpam = false;
  bool FolderScan = false;
  bool InitialScan = false;
  mailclients::TFolder Folder;
  int32_t InstanceNumber = 0;
  // Milliseconds Clone waits before it queues the retry; a start-up folder
  // item before it walks (tests shorten them).
  static std::atomic<int> RetryDelayMs;
  static std::atomic<int> InitialScanDelayMs;

  const std::shared_ptr<const TScanSettings>& Settings() const { return FSettings; }

 private:
  bool Stopped();
  void DoFolder();
  void DoMessage();
  // Sleeps `ms` in short steps; false when the item was stopped meanwhile.
  bool Pause(int ms);

  std::shared_ptr<const TScanSettings> FSettings;
  std::shared_ptr<TFolderScanRun> FRun;
  std::shared_ptr<platform::TcpCancellation> FCancellation;
  std::atomic<bool> FRunDone{false};
};

}  // namespace scanning
