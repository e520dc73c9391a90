// The engine pool, signature updates with freshclam, and scanning messages through the pool.
#include "ZemClamAV.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kEngineWaitMs = 60000;
constexpr int64_t kFreshclamWaitMs = 300000;
// A failed update is tried again after this long, not before every scan.
constexpr auto kFailedUpdateRetry = 1h;

// One freshclam at a time in this process, whatever pool or folder asks.
std::mutex gFreshclamLock;

std::string DatabaseFolderOrDefault(const std::string& folder) {
  return folder.empty() ? ClamAVDatabaseFolder() : IncludeTrailingChar(folder, '/');
}

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A private configuration for this run: Debian's /etc/clamav/freshclam.conf
// hands the files to the account "clamav" (which cannot write our folder),
// stamps every log line with the time (so the summary below would find
// nothing) and notifies the system's clamd. Written afresh each run into a
// private file, so nobody else can slip commands into it.
std::string FreshclamConfig() {
  std::string owner = GetCurrentUserName();
  std::string text;
  if (!owner.empty()) text += "DatabaseOwner " + owner + "\n";
  text +=
      "DatabaseMirror database.clamav.net\n"
      "LogTime no\n"
      "LogVerbose no\n"
      "LogSyslog no\n"
      "Foreground yes\n"
      "TestDatabases yes\n"
      "Bytecode yes\n";
  return text;
}

// freshclam from the folder the library came from when it is there (a
// private installation), else the system's (found on PATH).
std::string FreshclamProgram() {
  std::string privateCopy = CombinePath(ClamAVProgramFolder(), "freshclam");
  if (LongFileExists(privateCopy) && ::access(privateCopy.c_str(), X_OK) == 0) return privateCopy;
  return "freshclam";
}

}  // namespace

// ---------------------------------------------------------------------------

TZemDateTime GetSignatureDate(const std::string& databaseFolder) {
  const std::string folder = DatabaseFolderOrDefault(databaseFolder);
  for (const char* name : {"daily.cvd", "daily.cld", "daily.inc"}) {
    std::string path = CombinePath(folder, name);
    if (LongFileExists(path) || LongDirectoryExists(path)) return GetFileDate(path);
  }
  return {};
}

bool RunFreshclam(std::string& message, const std::string& databaseFolder) {
  std::lock_guard runGuard(gFreshclamLock);
  message.clear();
  const std::string folder = DatabaseFolderOrDefault(databaseFolder);
  if (!LongDirectoryExists(folder) && !LongForceDirectories(folder)) {
    message = "Error on updating ClamAV database, the folder " + folder +
              " could not be created: " + SysErrorMessageText(platform::GetLastError());
    return false;
  }
  // Every mail user of the machine may read and update the signatures.
  if (!SetEveryoneRWEDAccessToFileOrFolder(folder))
    WriteDebugLog("RunFreshclam: cannot grant the shared group access to " + folder + ": " +
                  SysErrorMessageText(platform::GetLastError()));
  const std::string keptLog = CombinePath(folder, "UpdateLog.txt");
  LongDeleteFile(keptLog);

  // The configuration and the log are private files while freshclam runs; the
  // log is copied into the shared folder afterwards (replaced as a whole, so
  // a link planted there is replaced, never followed).
  const std::string config = CreateUniqueTempFile("conf");
  const std::string log = CreateUniqueTempFile("log");
  struct TCleanup {
    std::string A, B;
    ~TCleanup() {
      if (!A.empty()) LongDeleteFile(A);
      if (!B.empty()) LongDeleteFile(B);
    }
  } cleanup{config, log};
  if (config.empty() || log.empty() || WriteStringToFile(config, FreshclamConfig(), false) != 0) {
    message = "Error on updating ClamAV database, no private files for freshclam: " +
              SysErrorMessageText(platform::GetLastError());
    return false;
  }

  const std::string program = FreshclamProgram();
  const std::string workingFolder = LongDirectoryExists(ClamAVProgramFolder()) ? ClamAVProgramFolder() : folder;
  platform::TProcessHandle process;
  const std::string parameters = "--config-file=\"" + config + "\" --log=\"" + log + "\" --datadir=\"" +
                                 WithoutTrailingSlash(folder) + "\"";
  if (!StartProcess(program, parameters, process, true, workingFolder)) {
    message = "Error on updating ClamAV database, the process for '" + CombinePath(ClamAVProgramFolder(), "freshclam") +
              "' could not be created.";
    return false;
  }
  bool ended = process.Wait(kFreshclamWaitMs) == platform::wrEnded;
  if (!ended) process.Terminate(2000);
  const bool exitedWell = ended && process.Status().Exited && process.Status().ExitCode == 0;

  std::string logText;
  if (!ReadFileBytes(log, logText) || logText.empty()) {
    message = "Error on updating ClamAV database, no logfile was created. \\r\\n (The clamd.conf file may be missing.)";
    return false;
  }
  ReplaceFileContent(keptLog, logText, 0644);
  SetEveryoneRWEDAccessToFileOrFolderAndSubobjects(folder);
  message = RemoveDuplicateLines(
      RegExGetAllMatches(logText, R"(^\s*(\w+\.cvd.*?)$|^\s*(ERROR:\s.*?)$)", true, true));
  if (!ended) {
    message += "freshclam did not finish within 5 minutes and was stopped.\r\n";
    return false;
  }
  if (!exitedWell) {
    if (message.empty())
      message = "freshclam ended with exit status " + std::to_string(process.Status().ExitCode) + ".\r\n";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

TZemClamAVPool::TZemClamAVPool(std::string databaseFolder, bool runUpdates)
    : FDatabaseFolder(DatabaseFolderOrDefault(databaseFolder)), FRunUpdates(runUpdates) {
  MaxObjects = 1;
  IdleKept = 1;
}

TZemDateTime TZemClamAVPool::LastUpdate() {
  std::lock_guard guard(FStateLock);
  return FLastUpdate;
}

void TZemClamAVPool::SetLastUpdate(TZemDateTime time) {
  std::lock_guard guard(FStateLock);
  FLastUpdate = time;
}

std::string TZemClamAVPool::LastError() {
  std::lock_guard guard(FStateLock);
  return FLastError;
}

void TZemClamAVPool::SetLastError(const std::string& text) {
  std::lock_guard guard(FStateLock);
  FLastError = text;
}

void TZemClamAVPool::ReportBrokenEngine(const std::string& text) {
  {
    std::lock_guard guard(FStateLock);
    FLastError = text;
    if (FBrokenReported) return;
    FBrokenReported = true;
  }
  WriteDebugLog("TZemClamAVPool.CreateNewObjectInstance: the ClamAV engine could not be loaded: " + text);
  ReportEventLog("The ClamAV engine could not be loaded; messages are passed without a virus check: " + text,
                 EVENTLOG_ERROR_TYPE, 0);
}

void TZemClamAVPool::ReportNotChecked(const std::string& reason) {
  WriteDebugLog("ClamScanText: the message was not checked for viruses: " + reason);
  {
    std::lock_guard guard(FStateLock);
    if (FNotCheckedReported) return;
    FNotCheckedReported = true;
  }
  ReportEventLog("Messages are not checked by ClamAV: " + reason, EVENTLOG_WARNING_TYPE, 0);
}

bool TZemClamAVPool::UpdateSignatures(std::string& message) {
  std::lock_guard guard(FUpdateLock);
  return UpdateSignaturesLocked(message);
}

bool TZemClamAVPool::UpdateSignaturesLocked(std::string& message) {
  if (!FRunUpdates) {
    message = "The signatures in " + FDatabaseFolder + " are kept current by other software.";
    return false;
  }
  if (RunFreshclam(message, FDatabaseFolder)) {
    // Engines in use live on with their users; the next acquisition loads
    // the new signatures.
    ClearObjects();
    std::lock_guard state(FStateLock);
    FLastFailedUpdate = {};
    FLastUpdate = std::chrono::system_clock::now();
    return true;
  }
  {
    std::lock_guard state(FStateLock);
    FLastFailedUpdate = std::chrono::system_clock::now();
    FLastError = "Error on updating ClamAV virus-signature database: " + message;
  }
  ReportEventLog("Error on updating ClamAV virus-signature database: " + message, EVENTLOG_ERROR_TYPE, 0);
  return false;
}

bool TZemClamAVPool::UpdateSignaturesIfDue(std::string& message, int hours) {
  message.clear();
  if (!FRunUpdates) return false;
  std::lock_guard guard(FUpdateLock);
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard state(FStateLock);
    if (FLastUpdate == TZemDateTime{}) FLastUpdate = GetSignatureDate(FDatabaseFolder);
    if (FLastUpdate >= now - std::chrono::hours(hours)) return false;
    if (FLastFailedUpdate != TZemDateTime{} && FLastFailedUpdate > now - kFailedUpdateRetry) return false;
  }
  // On success UpdateSignaturesLocked sets LastUpdate to now.
  return UpdateSignaturesLocked(message);
}

TPooledObjectRef TZemClamAVPool::AcquireObject(uint32_t timeoutMs) {
  std::string message;
  UpdateSignaturesIfDue(message);
  if (!message.empty()) WriteDebugLog("TZemClamAVPool.AcquireObject: Error on updating ClamAV: " + message);
  // Signatures changed by someone else (Debian's updater, another user's
  // update of the shared folder): build the engine again.
  bool changed;
  {
    std::lock_guard state(FStateLock);
    changed = FEngineBuilt && GetSignatureDate(FDatabaseFolder) != FLoadedSignatureDate;
    if (changed) FEngineBuilt = false;
  }
  if (changed) ClearObjects();
  return TObjectPool::AcquireObject(timeoutMs);
}

TPooledObjectRef TZemClamAVPool::CreateNewObjectInstance() {
  // The update check ran in AcquireObject just before; it is not repeated
  // here, where the pool's lock is held.
  const TZemDateTime signatureDate = GetSignatureDate(FDatabaseFolder);
  auto engine = std::make_shared<TZemClamAV>(FDatabaseFolder, FRunUpdates);
  TClamBool ok = clamFALSE;
  if (engine->Load(ok) != com::S_OK || ok == clamFALSE) {
    std::string text = engine->LastErrorText();
    ReportBrokenEngine(text);
    throw std::runtime_error(text);
  }
  std::lock_guard state(FStateLock);
  FLastError.clear();
  FEngineBuilt = true;
  FLoadedSignatureDate = signatureDate;
  return engine;
}

// ---------------------------------------------------------------------------

bool ClamScanFile(TZemClamAVPool& pool, const std::string& fileName, std::string& message) {
  message.clear();
  TPooledObjectRef object = pool.AcquireObject(kEngineWaitMs);
  if (!object) throw std::runtime_error("No ClamAV engine became free within 60 seconds.");
  auto engine = std::dynamic_pointer_cast<IClamAVEngine>(object);
  struct TUnlock {
    TPooledObjectRef Object;
    ~TUnlock() { Object->Unlock(); }
  } unlock{object};
  if (!engine) throw std::runtime_error("The pooled object is not a ClamAV engine.");
  TClamBool infected = clamFALSE;
  if (engine->ScanFileEx(fileName, clamTRUE, message, infected) != com::S_OK) {
    auto* clam = dynamic_cast<TZemClamAV*>(engine.get());
    throw std::runtime_error(clam != nullptr ? clam->LastErrorText() : std::string("Catastrophic failure"));
  }
  return infected != clamFALSE;
}

bool ClamScanText(TZemClamAVPool& pool, std::string_view text, std::string& message) {
  message.clear();
  std::string fileName;
  try {
    fileName = CreateUniqueTempFile("tmp");
    if (fileName.empty()) {
      const std::string reason = "cannot create a temporary file in " + GetTempDirectory() + ": " +
                                 SysErrorMessageText(platform::GetLastError());
      message = "-ERR: not checked, " + reason;
      pool.ReportNotChecked(reason);
      return false;
    }
    long rc = WriteStringToFile(fileName, text, false);
    if (rc != 0 || LongGetFileSize(fileName) != static_cast<int64_t>(text.size())) {
      // Never written in full: a missing or short file says nothing about a
      // virus, so the message is "not checked", never "infected".
      const std::string reason = "cannot write " + fileName + ": " +
                                 SysErrorMessageText(rc != 0 ? rc : platform::ERROR_WRITE_FAULT);
      LongDeleteFile(fileName);
      message = "-ERR: not checked, " + reason;
      pool.ReportNotChecked(reason);
      return false;
    }
  } catch (const std::exception& error) {
    if (!fileName.empty()) LongDeleteFile(fileName);
    message = std::string("-ERR: not checked, ") + error.what();
    pool.ReportNotChecked(error.what());
    return false;
  }

  bool infected = false;
  try {
    infected = ClamScanFile(pool, fileName, message);
  } catch (const std::exception& error) {
    std::this_thread::sleep_for(2ms);
    DebugOutput(error.what());
    infected = false;
  }
  if (LongFileExists(fileName)) {
    LongDeleteFile(fileName);
  } else {
    message = "-ERR:# The attached file '" + fileName +
              "' could not be found by ClamAV.\r\nYour installed antivirus may have deleted or moved it.";
    infected = false;
  }
  return infected;
}

bool IsClamErrorText(std::string_view message) { return message.find("-ERR:") != std::string_view::npos; }
