// The add-in's settings: TOptionsData (stored in the user's registry) and the immutable snapshot work items read.
//
// TOptionsData holds every user setting of the add-in as a stored property of
// the options base (TZemGlobalOptions), together with what belongs to the
// settings: the SpamAssassin preference file, the ClamAV engine pool and the
// resolved spam folder. One instance exists per add-in, owned by the options
// controller (OptionsControll.h).
//
// Stored numbers that cannot work (a ScanMode or VirusDetectBehaviour
// outside its enumeration, SpamdPort outside 1-65535, SpamcTimeout or
// MAXRUNNINGTHREADS below 1) are ignored on reading: the default stays.
//
// Threads: TOptionsData is used on the host's thread only (read, change,
// save). Worker threads never read it: a work item gets a TScanSettings
// snapshot (Snapshot(), taken on the host's thread when the item is queued),
// which never changes afterwards, so a save while items scan cannot tear a
// value a worker is reading. The preference file and the engine pool are
// held by std::shared_ptr, so a worker the pool let go after its time-out
// keeps them alive for as long as it runs.
//
// Registry key: HKEY_CURRENT_USER\Software\ZEM Software\<host title>, and
// "-" + the profile name when the adapter's GetProfileName is not empty.
// Value names are the property names; "ClassName" is "TOptionsData".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IPluginUtils.h"
#include "SpamAssassinConfigFile.h"
#include "ZemClamAV.h"
#include "ZemGlobalOptions.h"

// Which unread mails still need a spam check. Stored as the ordinal.
enum TScanMode : int32_t {
  // Treated like smNOT_MAILVANE_SCANED (see EffectiveScanMode).
  smALL = 0,
  // Scan mails that neither this add-in nor SpamAssassin anywhere has
  // checked: a mail that carries any "X-Spam-Status:" header is skipped. By
  // design this trusts a header a sender can write himself (a forged header
  // skips the check); it is the user's choice for mail that was already
  // filtered by a server, and the options dialog's help says so.
  smNOT_SCANED_AT_ALL = 1,
  // Scan mails without this add-in's scanned mark ("X-Mailvane" in the
  // store's index; never taken from the message itself).
  smNOT_MAILVANE_SCANED = 2,
};

// What happens to an infected mail. Stored as the ordinal.
enum TVirusDetectBehaviour : int32_t {
  vbMOVE_MAIL = 0,       // tag it and move it to the spam folder
  vbDEL_MAIL = 1,        // delete it
  vbDEL_ATTACHMENT = 2,  // tag it and delete its attachments
};

// smALL and values outside the enumeration scan like smNOT_MAILVANE_SCANED.
TScanMode EffectiveScanMode(int32_t storedMode);

// The spamd port used when none is stored.
inline constexpr int32_t kDefaultSpamdPort = 783;

// Everything a scan work item and the scan scheduling read, as one immutable
// value taken on the host's thread (TOptionsData::Snapshot). Safe to read
// from any number of threads; holds the engine pool and the spam folder by
// shared reference.
struct TScanSettings {
  bool MarkSpam = true;
  std::string MarkString = "{***SPAM***}";
  std::string SpamFolderID;
  // The resolved spam folder (may be empty when none could be resolved).
  mailclients::TFolder SpamFolder;
  // Tenths of SpamAssassin points: spam when score times 10 > Threshold.
  int32_t Threshold = 50;
  // As stored (0, 1 or 2); use EffectiveScanMode() to decide.
  int32_t ScanMode = smNOT_MAILVANE_SCANED;
  bool MarkRead = true;
  TVirusDetectBehaviour VirusDetectBehaviour = vbDEL_MAIL;
  bool UseClamAV = true;
  bool UseVirustest = true;
  bool ScoreInSubject = false;
  bool ScoreHamSubject = false;
  bool Statistic = false;
  bool DoOlInitScan = true;
  std::string VirusTestTempPath;
  std::string SpamdServer = "localhost";
  int32_t SpamdPort = kDefaultSpamdPort;
  // Seconds to wait for spamd.
  int32_t SpamcTimeout = 180;
  bool MoveHamToInbox = true;
  bool PreserveSpamHeaderFields = false;
  int32_t MAXRUNNINGTHREADS = 2;
  std::string ClamAVDBDir;
  std::string ClamAVSystemDBDir;
  // The engine pool of these settings; null only when none could be made.
  std::shared_ptr<TZemClamAVPool> ClamAVPool;

  // smALL (and anything unknown) as smNOT_MAILVANE_SCANED.
  TScanMode EffectiveScanMode() const { return ::EffectiveScanMode(ScanMode); }
  // True when a score (times 10) is spam under these settings.
  bool IsSpamScore(int32_t score10) const { return score10 > Threshold; }
};

class TOptionsData : public TZemGlobalOptions {
  ZEM_CLASS(TOptionsData)
 public:
  // Sets the defaults, derives the registry key from `hostTitle` (empty: the
  // application title) and the adapter's profile name, reads the registry
  // and the preference file, makes the engine pool and sets the diagnostic
  // log flag from DebugMode. `adapter` may be null (no profile suffix;
  // SetSpamFolder then only keeps the folder). A stored value of the wrong
  // type stops the registry read there, as the options base does: the
  // constructor does not raise for it, keeps what was read (defaults for the
  // rest), logs it and answers it in LoadError().
  explicit TOptionsData(com::TComPtr<mailclients::IPluginUtils> adapter, std::string hostTitle = {},
                        TZemComponent* owner = nullptr);
  ~TOptionsData() override;

  // Registry, then the preference file (also when the registry read raised).
  // Raises the registry's error (ERegistryException) or the preference
  // file's (std::runtime_error) after both were tried. Makes a new engine
  // pool when the signature-folder settings changed (snapshots keep the old).
  void ReadOptions() override;
  // Saves the preference file, copies it to the daemon's profile folder
  // (ReplaceSpamDLocalCF) and, in every case, writes the registry; then
  // makes a new engine pool when the signature-folder settings changed. Raises
  // afterwards when the preference file could not be written
  // (std::runtime_error naming the file) or when the registry write failed.
  // A daemon profile folder that is not published is no error.
  void SaveOptions();

  // The error of the constructor's read; empty when it read cleanly.
  const std::string& LoadError() const { return FLoadError; }

  // Stores the value and sets the preference file's required score to
  // value / 10 (55 gives 5.5).
  void SetThreshold(int32_t value);
  int32_t GetThreshold() const { return Threshold; }
  // Stores the toolbar's place (ToolbarPos, ToolbarX := Top, ToolbarY :=
  // Left, ToolbarRow) and saves.
  void SetToolbarPosition(const mailclients::ToolbarPosition& position);
  // Keeps the folder and sets SpamFolderID to the adapter's ID of it (empty
  // for no folder). Raises what the adapter raises.
  void SetSpamFolder(const mailclients::TFolder& folder);
  const mailclients::TFolder& SpamFolder() const { return FSpamFolder; }

  // The preference file's lists.
  std::vector<std::string>& Whitelist() { return FSAConfigfile->Whitelist; }
  std::vector<std::string>& Blacklist() { return FSAConfigfile->Blacklist; }
  // The word list as one text (one entry per line); setting it also sets
  // the word-list level to 1.
  std::string GetWordList() const;
  void SetWordList(const std::string& text);

  TSpamAssassinConfigFile& SAConfigFile() { return *FSAConfigfile; }
  std::shared_ptr<TSpamAssassinConfigFile> SAConfigFilePtr() const { return FSAConfigfile; }
  std::shared_ptr<TZemClamAVPool> ClamAVPool() const { return FClamAVPool; }
  // The signature folder the pool loads and whether the pool updates it:
  // ClamAVSystemDBDir when set (kept current by someone else), else
  // ClamAVDBDir with the pool's own freshclam runs.
  std::string EffectiveClamAVFolder() const;
  bool ClamAVRunsUpdates() const { return ClamAVSystemDBDir.empty() && FClamAVFolderThisRun.empty(); }
  // A signature folder kept current by someone else, for this object's life
  // only: it takes the place of ClamAVSystemDBDir but is never saved, so
  // that a program told the folder on its command line leaves the stored
  // settings as they were.
  void UseClamAVFolderThisRun(std::string folder);

  // The current values as an immutable snapshot. Host's thread only.
  std::shared_ptr<const TScanSettings> Snapshot() const;
  // MAXRUNNINGTHREADS' default: twice the processors (1 when unknown).
  static int32_t DefaultMaxRunningThreads();

  // Stored properties, in the order they are read and written.
  bool MarkSpam = true;
  std::string MarkString = "{***SPAM***}";
  std::string SpamFolderID;
  int32_t Threshold = 50;  // write through SetThreshold
  int32_t ScanNumber = 2;
  // As stored; see EffectiveScanMode. smNOT_SCANED_AT_ALL trusts any
  // "X-Spam-Status:" header, including a forged one (the user's choice).
  TScanMode ScanMode = smNOT_MAILVANE_SCANED;
  bool AddRecipient = true;
  bool MarkRead = true;
  bool Local = false;
  int32_t ToolbarPos = 1;
  int32_t ToolbarRow = 0;
  int32_t ToolbarX = 0;  // the toolbar's Top
  int32_t ToolbarY = 0;  // the toolbar's Left
  TVirusDetectBehaviour VirusDetectBehaviour = vbDEL_MAIL;
  bool UseClamAV = true;
  std::string ClamAVDBDir;  // default: the program's folder + "ClamAV"
  bool UseVirustest = true;
  bool ScoreInSubject = false;
  bool ScoreHamSubject = false;
  bool MoveBLMailsToSpam = true;
  bool Statistic = false;
  bool DoOlInitScan = true;
  bool ScanEmptyHeaderMails = false;
  bool DebugMode = false;
  bool IsConnectedToExchangeServer = false;
  std::string VirusTestTempPath;
  std::string SpamdServer = "localhost";
  bool StopDaemonward = false;
  int32_t SpamcTimeout = 180;
  bool MoveHamToInbox = true;
  bool PreserveSpamHeaderFields = false;
  int32_t MAXRUNNINGTHREADS = 2;
  // Added settings: spamd's TCP port (SpamdServer names the machine whose
  // service manager is asked too, so it cannot carry a port), and a signature
  // folder kept current by someone else (empty: ClamAVDBDir, updated by the
  // pool with freshclam).
  int32_t SpamdPort = kDefaultSpamdPort;
  std::string ClamAVSystemDBDir;

 private:
  void SetScanMode(int32_t value);
  void SetVirusDetectBehaviour(int32_t value);
  void SetSpamdPort(int32_t value);
  void SetSpamcTimeout(int32_t value);
  void SetMaxRunningThreads(int32_t value);
  void UpdateClamAVPool();

  com::TComPtr<mailclients::IPluginUtils> FAdapter;
  mailclients::TFolder FSpamFolder;
  std::shared_ptr<TSpamAssassinConfigFile> FSAConfigfile;
  std::shared_ptr<TZemClamAVPool> FClamAVPool;
  std::string FClamAVFolderThisRun;
  std::string FLoadError;
};
