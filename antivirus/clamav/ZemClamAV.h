// The ClamAV engine and its pool: virus scans with libclamav, signature updates with freshclam.
//
// TZemClamAV wraps one engine of libclamav (Debian's libclamav 1.x, loaded at
// run time with dlopen) with its signature database. TZemClamAVPool shares
// one engine between the scanning threads (an object pool with one object),
// refreshes the signatures with freshclam when they are older than 20 hours,
// and rebuilds the engine after an update or when the database folder's
// signature date changes. ClamScanText and ClamScanFile are what the scan
// work item calls; UpdateSignatures and GetSignatureDate also serve the
// options dialog.
//
// Verdicts never block mail on errors: a broken engine (no library, an
// unreadable database), a time-out and a message that could not be written
// for the scan all answer "not infected". Such failures are made visible
// instead: DebugOutput for each, the diagnostic log, and one event-log entry
// per pool; the pool's LastError() hands the last load or update error to
// whoever shows it (the options dialog's test).
//
// Result texts (the contract with the scan item):
//   - a virus: the engine's virus name ("Eicar-Signature", "X.UNOFFICIAL");
//   - "-ERR:" anywhere: an error, not infected (IsClamErrorText);
//   - "-ERR:#" at the start (a '#' as sixth character): the file to scan
//     vanished after it had been written in full: the antivirus software
//     installed on the machine removed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Com.h"
#include "ObjectPool.h"
#include "ZemUtils.h"

// Booleans of the engine's operations in the automation convention.
using TClamBool = int16_t;
inline constexpr TClamBool clamTRUE = -1;
inline constexpr TClamBool clamFALSE = 0;

// One engine: load, scan, unload. Operations after the pool's three catch
// every error and answer E_UNEXPECTED; the error's text stays inside the
// object (TZemClamAV::LastErrorText).
class IClamAVEngine : public IPooledObject {
 public:
  // Results are the platform's codes: com::S_OK, com::E_UNEXPECTED.
  using HRESULT = com::HRESULT;

  // A new engine object sharing this one's compiled engine; `engine` stays
  // empty when nothing is loaded.
  virtual HRESULT Clone(std::shared_ptr<IClamAVEngine>& engine) = 0;
  // Loads library and database; `ok` clamTRUE when the engine is built.
  virtual HRESULT Load(TClamBool& ok) = 0;
  virtual HRESULT IsLoaded(TClamBool& loaded) = 0;
  // Frees the engine (cleared even when freeing fails) and the library handle.
  virtual HRESULT Unload() = 0;
  // Scans a file. `infected` clamTRUE with the virus name as `message`; a
  // missing file counts as removed by other antivirus software (infected,
  // with a text saying so); an engine error gives, with `reportErrors`,
  // "-ERR: <code> : <text>" and not infected.
  virtual HRESULT ScanFileEx(const std::string& fileName, TClamBool reportErrors, std::string& message,
                             TClamBool& infected) = 0;
  // ScanFileEx with error reporting; infected only with a message.
  virtual HRESULT ScanFile(const std::string& fileName, TClamBool& infected) = 0;
  // Writes the EICAR string to `fileName` (empty: a new private temporary
  // file), scans it and deletes it.
  virtual HRESULT TestEicar(const std::string& fileName, TClamBool& detected) = 0;
};

// ---------------------------------------------------------------------------
// Folders and the library

// Where the engine library is looked for first: the common program files
// folder followed by "ZEM Software/ClamAV/"; after a successful load, the
// folder the library was found in (with a trailing slash).
std::string ClamAVProgramFolder();
void SetClamAVProgramFolder(const std::string& folder);
// The machine-wide database folder: the all-users application data folder
// followed by "ZEM Software/ClamAV/". Signatures, "UpdateLog.txt" and the
// date files live here.
std::string ClamAVDatabaseFolder();
// The library's file name, "libclamav.so.12" (tests point it elsewhere).
std::string ClamAVLibraryName();
void SetClamAVLibraryName(const std::string& name);

// libclamav's entry points, resolved from one loaded copy of the library.
struct TClamLibrary;

// Locates and loads the library: the first of ClamAVProgramFolder, the
// folder of this module and that folder followed by "ClamAV/" that holds the
// file is taken; when none does, the system's loader searches its own
// folders. On success ClamAVProgramFolder becomes the library's folder.
// Raises with "<name> not found. It's not located in <a>, <b> or <c>." or
// "Could not load <name> from <folder>: <reason>", and with "Could not load
// functions from <name>" when an entry point is missing.
std::shared_ptr<TClamLibrary> LoadClamLibrary();

// ---------------------------------------------------------------------------
// The engine

class TZemClamAV : public IClamAVEngine {
 public:
  // `databaseFolder` empty: ClamAVDatabaseFolder. With `runUpdates`, Load
  // runs freshclam when the database folder is missing.
  explicit TZemClamAV(std::string databaseFolder = {}, bool runUpdates = true);
  ~TZemClamAV() override;

  bool TryLock() override;
  void Unlock() override;
  bool IsLocked() override;

  HRESULT Clone(std::shared_ptr<IClamAVEngine>& engine) override;
  HRESULT Load(TClamBool& ok) override;
  HRESULT IsLoaded(TClamBool& loaded) override;
  HRESULT Unload() override;
  HRESULT ScanFileEx(const std::string& fileName, TClamBool reportErrors, std::string& message,
                     TClamBool& infected) override;
  HRESULT ScanFile(const std::string& fileName, TClamBool& infected) override;
  HRESULT TestEicar(const std::string& fileName, TClamBool& detected) override;

  // The text of the last error an operation answered E_UNEXPECTED for;
  // empty after a successful Load.
  std::string LastErrorText();
  // Signatures loaded by the last successful Load.
  unsigned SignatureCount() const { return FSignatureCount; }

  // The engine limits and scan options (set on the engine at Load).
  uint64_t MaxScanSize = 104857600;  // 100 MiB
  uint64_t MaxFileSize = 10485760;   // 10 MiB
  uint32_t MaxRecursionLevel = 16;
  uint32_t MaxFiles = 10000;
  // Archive memory limit: libclamav 1.x has no such limit any more.
  uint16_t ArchiveMemoryLimit = 0;
  // CL_SCAN_ARCHIVE | CL_SCAN_MAIL | CL_SCAN_OLE2 | CL_SCAN_HTML | CL_SCAN_PE
  // in the old numbering (1, 2, 4, 16, 32); mapped to libclamav 1.x's parse
  // options at every scan.
  uint32_t ScanOptions = 55;

 private:
  void DoLoad();
  void DoUnload();
  void Fail(const std::exception& error);

  std::string FDatabaseFolder;
  bool FRunUpdates;
  std::shared_ptr<TClamLibrary> FLibrary;
  struct cl_engine* FEngine = nullptr;
  unsigned FSignatureCount = 0;
  std::atomic<bool> FLocked{false};
  std::mutex FErrorLock;
  std::string FLastErrorText;
};

// ---------------------------------------------------------------------------
// The pool

class TZemClamAVPool : public TObjectPool {
 public:
  // `databaseFolder`: the signature folder to load (empty: ClamAVDatabaseFolder).
  // `runUpdates`: whether this pool runs freshclam on that folder itself;
  // false when something else keeps it current (Debian's clamav-freshclam
  // for /var/lib/clamav). Either way the engine is rebuilt when the folder's
  // signature date changes.
  explicit TZemClamAVPool(std::string databaseFolder = {}, bool runUpdates = true);

  const std::string& DatabaseFolder() const { return FDatabaseFolder; }
  bool RunsUpdates() const { return FRunUpdates; }

  // The time of the last successful update, or of the signatures when no
  // update ran yet; the zero time point when unknown.
  TZemDateTime LastUpdate();
  void SetLastUpdate(TZemDateTime time);

  // The last load or update error; empty when the last load succeeded and no
  // update failed since.
  std::string LastError();

  // Checks the signature date and whether an update is due (running it when
  // it is), then hands out the engine as the object pool does.
  TPooledObjectRef AcquireObject(uint32_t timeoutMs) override;

  // Runs freshclam now (serialised with every other run on this machine's
  // process). Success: the pool drops its engine, so the next acquisition
  // loads the new signatures; `message` is freshclam's log summary. Failure:
  // `message` says why; the event log gets "Error on updating ClamAV
  // virus-signature database: " and the message. A pool that does not run
  // its own updates answers false with a message saying so.
  bool UpdateSignatures(std::string& message);
  // UpdateSignatures when the last update is `hours` or more ago; true when
  // an update ran and succeeded (LastUpdate then becomes now). A failed run
  // is not repeated for an hour, so that an offline machine does not run
  // freshclam before every scan.
  bool UpdateSignaturesIfDue(std::string& message, int hours = 20);

  // Records a message that could not be checked; the event log hears of it
  // once per pool.
  void ReportNotChecked(const std::string& reason);

 protected:
  TPooledObjectRef CreateNewObjectInstance() override;

 private:
  bool UpdateSignaturesLocked(std::string& message);
  void SetLastError(const std::string& text);
  void ReportBrokenEngine(const std::string& text);

  const std::string FDatabaseFolder;
  const bool FRunUpdates;
  std::mutex FUpdateLock;  // serialises update checks and runs of this pool
  std::mutex FStateLock;   // guards the fields below
  TZemDateTime FLastUpdate{};
  TZemDateTime FLastFailedUpdate{};
  TZemDateTime FLoadedSignatureDate{};
  bool FEngineBuilt = false;
  std::string FLastError;
  bool FBrokenReported = false;
  bool FNotCheckedReported = false;
};

// ---------------------------------------------------------------------------
// Scanning through the pool and the signature folder

// Scans a file with the pool's engine, waiting up to 60 s for it. True
// (infected) with the virus name as `message`. Raises when no engine became
// free in time or the engine failed.
bool ClamScanFile(TZemClamAVPool& pool, const std::string& fileName, std::string& message);

// Scans a whole message: writes it into a new private temporary file, scans
// it, deletes it. Never raises and never answers infected on an error: a
// scan error gives not infected (its text to DebugOutput); a message that
// could not be written gives not infected with a "-ERR: " message saying it
// was not checked; a file that vanished after being written gives "-ERR:#
// The attached file '<name>' could not be found by ClamAV." CR LF "Your
// installed antivirus may have deleted or moved it." and not infected.
bool ClamScanText(TZemClamAVPool& pool, std::string_view text, std::string& message);

// True when the message contains "-ERR:".
bool IsClamErrorText(std::string_view message);

// The last write time of "daily.cvd" in the folder (empty:
// ClamAVDatabaseFolder), else of "daily.cld", else of "daily.inc" (file or
// folder); the zero time point when none exists.
TZemDateTime GetSignatureDate(const std::string& databaseFolder = {});

// Runs freshclam on the database folder (empty: ClamAVDatabaseFolder) and
// waits up to 5 minutes. Success when freshclam ran, ended in time with exit
// status 0 (updated, or already up to date) and wrote its log. `message` is
// the log's summary: each "<name>.cvd ..." and "ERROR: ..." line once; or
// the reason when it could not run. The log is kept as "UpdateLog.txt" in
// the database folder. Runs are serialised within the process.
bool RunFreshclam(std::string& message, const std::string& databaseFolder = {});
