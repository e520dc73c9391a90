// The ClamAV engine: locating and loading libclamav, building the engine, scanning files.
#include "ZemClamAV.h"

#include <clamav.h>

#include <filesystem>
#include <stdexcept>

#include "AntiVirus.h"
#include "DynamicLibrary.h"

namespace fs = std::filesystem;

// The entry points the engine needs, from one loaded copy of libclamav. The
// Windows build pre-loaded pthreadVC2.dll and the unrar libraries from the
// same folder; on Linux the system's loader resolves a library's own
// dependencies, so there is nothing to pre-load.
struct TClamLibrary {
  // Owns the handle of the loaded library; a clone of an engine shares this struct, so the library
  // stays loaded while any engine object still holds it.
  platform::TDynamicLibrary Library;
  std::string Folder;
  // Each entry point stays null until LoadClamLibrary resolves it; every one except
  // SetMessageCallback must resolve, or the load throws.
  decltype(&cl_init) Init = nullptr;
  decltype(&cl_engine_new) EngineNew = nullptr;
  decltype(&cl_engine_set_num) EngineSetNum = nullptr;
  decltype(&cl_load) LoadDatabase = nullptr;
  decltype(&cl_engine_compile) EngineCompile = nullptr;
  decltype(&cl_engine_addref) EngineAddRef = nullptr;
  decltype(&cl_engine_free) EngineFree = nullptr;
  decltype(&cl_scanfile) ScanFile = nullptr;
  decltype(&cl_strerror) StrError = nullptr;
  decltype(&cl_retver) RetVer = nullptr;
  decltype(&cl_retflevel) RetFLevel = nullptr;
  decltype(&cl_debug) Debug = nullptr;
  decltype(&cl_set_clcb_msg) SetMessageCallback = nullptr;  // optional
};

namespace {

// Guards both gProgramFolder and gLibraryName.
std::mutex gFolderLock;
std::string gProgramFolder;
std::string gLibraryName = "libclamav.so.12";

// libclamav's global set-up runs once per process (the library is never
// unmapped, see DynamicLibrary.h).
std::mutex gInitLock;
// Set only after cl_init succeeds, so a failed initialisation is tried again by the next Load.
bool gInitialised = false;

// Strips every trailing slash but keeps a lone "/": "/var/lib/clamav//" becomes "/var/lib/clamav",
// and "/" stays "/".
std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// libclamav's own messages go to the diagnostic log instead of standard error.
void ClamMessage(enum cl_msg severity, const char* fullMessage, const char*, void*) {
  // Only warnings and worse reach the log; trailing CR and LF are removed because WriteDebugLog
  // gets one line per call.
  if (severity >= CL_MSG_WARN && fullMessage != nullptr) {
    std::string line = fullMessage;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    WriteDebugLog("libclamav: " + line);
  }
}

template <typename T>
void Resolve(TClamLibrary& library, T& entry, const char* name, bool& complete) {
  // The symbol's address is cast to the exact pointer type declared from clamav.h, so calls
  // through the entry use libclamav's own signatures.
  entry = reinterpret_cast<T>(library.Library.Symbol(name));
  // `complete` is only ever cleared, never set, so one flag gathers the result of a whole series
  // of calls.
  if (entry == nullptr) complete = false;
}

// The old scan option bits, as the setting stores them, in libclamav 1.x's terms.
cl_scan_options ScanOptionsOf(uint32_t options) {
  // Bit 0x8 and bits above 0x20 are ignored. The default 55 is 0x37 = 1+2+4+16+32, which maps to
  // archive, mail, OLE2, HTML and PE parsing.
  cl_scan_options result{};
  if (options & 0x1) result.parse |= CL_SCAN_PARSE_ARCHIVE;
  if (options & 0x2) result.parse |= CL_SCAN_PARSE_MAIL;
  if (options & 0x4) result.parse |= CL_SCAN_PARSE_OLE2;
  if (options & 0x10) result.parse |= CL_SCAN_PARSE_HTML;
  if (options & 0x20) result.parse |= CL_SCAN_PARSE_PE;
  return result;
}

}  // namespace

std::string ClamAVProgramFolder() {
  std::lock_guard guard(gFolderLock);
  // While no folder has been stored, the default is computed again on every call and not kept; an
  // empty common folder gives an empty result.
  if (gProgramFolder.empty()) {
    std::string common = GetSpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON);
    if (!common.empty()) return IncludeTrailingChar(CombinePath(common, "ZEM Software/ClamAV"), '/');
  }
  return gProgramFolder;
}

void SetClamAVProgramFolder(const std::string& folder) {
  std::lock_guard guard(gFolderLock);
  gProgramFolder = IncludeTrailingChar(folder, '/');
}

std::string ClamAVDatabaseFolder() { return GetAppDataFolder(CSIDL_COMMON_APPDATA, "ClamAV", false); }

std::string ClamAVLibraryName() {
  std::lock_guard guard(gFolderLock);
  return gLibraryName;
}

void SetClamAVLibraryName(const std::string& name) {
  std::lock_guard guard(gFolderLock);
  gLibraryName = name;
}

std::shared_ptr<TClamLibrary> LoadClamLibrary() {
  const std::string name = ClamAVLibraryName();
  const std::string moduleFolder = GetModuleDirectory();
  // Search order: the program folder, the module's folder, then the module's "ClamAV" subfolder.
  // The first one holding the file wins.
  const std::string candidates[] = {ClamAVProgramFolder(), moduleFolder,
                                    IncludeTrailingChar(CombinePath(moduleFolder, "ClamAV"), '/')};
  auto library = std::make_shared<TClamLibrary>();
  std::string folder;
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && LongFileExists(CombinePath(candidate, name))) {
      folder = candidate;
      break;
    }
  }
  if (!folder.empty()) {
    // A file found in one of our folders is loaded by its full path, so the loader does not search
    // its own folders for it.
    if (!library->Library.Load(CombinePath(folder, name)))
      throw std::runtime_error("Could not load " + name + " from " + folder + ": " + library->Library.LastErrorText());
  } else {
    // Not in our own folders: the system's copy (Debian's libclamav12).
    if (!library->Library.Load(name)) {
      WriteDebugLog("LoadClamLibrary: " + library->Library.LastErrorText());
      throw std::runtime_error(name + " not found. It's not located in " + candidates[0] + ", " + candidates[1] +
                               " or " + candidates[2] + ".");
    }
    // With a bare name the system's loader picks the copy, so the folder is taken from the file
    // the loaded library reports.
    folder = IncludeTrailingChar(fs::path(library->Library.FileName()).parent_path().string(), '/');
  }
  library->Folder = folder;
  bool complete = true;
  Resolve(*library, library->Init, "cl_init", complete);
  Resolve(*library, library->EngineNew, "cl_engine_new", complete);
  Resolve(*library, library->EngineSetNum, "cl_engine_set_num", complete);
  Resolve(*library, library->LoadDatabase, "cl_load", complete);
  Resolve(*library, library->EngineCompile, "cl_engine_compile", complete);
  Resolve(*library, library->EngineAddRef, "cl_engine_addref", complete);
  Resolve(*library, library->EngineFree, "cl_engine_free", complete);
  Resolve(*library, library->ScanFile, "cl_scanfile", complete);
  Resolve(*library, library->StrError, "cl_strerror", complete);
  Resolve(*library, library->RetVer, "cl_retver", complete);
  Resolve(*library, library->RetFLevel, "cl_retflevel", complete);
  Resolve(*library, library->Debug, "cl_debug", complete);
  if (!complete) throw std::runtime_error("Could not load functions from " + name);
  // A separate flag, so a missing message callback leaves `complete` untouched and the load still
  // succeeds.
  bool optional = true;
  Resolve(*library, library->SetMessageCallback, "cl_set_clcb_msg", optional);
  // Later calls to ClamAVProgramFolder, including the search for a private freshclam, now answer
  // the folder the library actually came from.
  SetClamAVProgramFolder(folder);
  return library;
}

// ---------------------------------------------------------------------------

TZemClamAV::TZemClamAV(std::string databaseFolder, bool runUpdates)
    : FDatabaseFolder(databaseFolder.empty() ? ClamAVDatabaseFolder() : IncludeTrailingChar(databaseFolder, '/')),
      FRunUpdates(runUpdates) {}

TZemClamAV::~TZemClamAV() {
  // An object that was never loaded, or that is already unloaded, has nothing to free.
  if (FEngine != nullptr) DoUnload();
}

bool TZemClamAV::TryLock() {
  FLocked = true;
  return true;
}

void TZemClamAV::Unlock() { FLocked = false; }

bool TZemClamAV::IsLocked() { return FLocked; }

std::string TZemClamAV::LastErrorText() {
  std::lock_guard guard(FErrorLock);
  return FLastErrorText;
}

// Keeps only the text; LastErrorText hands out a copy under the same lock.
void TZemClamAV::Fail(const std::exception& error) {
  std::lock_guard guard(FErrorLock);
  FLastErrorText = error.what();
}

IClamAVEngine::HRESULT TZemClamAV::Clone(std::shared_ptr<IClamAVEngine>& engine) {
  try {
    engine.reset();
    if (FEngine == nullptr) return com::S_OK;
    auto copy = std::make_shared<TZemClamAV>(FDatabaseFolder, FRunUpdates);
    // The reference is taken before the copy receives the engine. If it fails, the copy is
    // destroyed with a null engine and frees nothing. On success each of the two objects frees the
    // engine once in DoUnload.
    if (FLibrary->EngineAddRef(FEngine) != CL_SUCCESS) throw std::runtime_error("cl_engine_addref failed");
    copy->FLibrary = FLibrary;
    copy->FEngine = FEngine;
    // Only the library, the engine and the count are shared; the copy keeps its default limits and
    // ScanOptions, and ScanOptions takes effect at every scan.
    copy->FSignatureCount = FSignatureCount;
    engine = copy;
    return com::S_OK;
  } catch (const std::exception& error) {
    Fail(error);
    return com::E_UNEXPECTED;
  }
}

IClamAVEngine::HRESULT TZemClamAV::Load(TClamBool& ok) {
  // Set before the try, so `ok` is clamFALSE on every failure path.
  ok = clamFALSE;
  try {
    DoLoad();
    ok = clamTRUE;
    std::lock_guard guard(FErrorLock);
    FLastErrorText.clear();
    return com::S_OK;
  } catch (const std::exception& error) {
    Fail(error);
    return com::E_UNEXPECTED;
  }
}

void TZemClamAV::DoLoad() {
  // Reloading first frees this object's engine, so a failure further on leaves the object
  // unloaded.
  if (FEngine != nullptr) DoUnload();
  FLibrary = LoadClamLibrary();
  TClamLibrary& clam = *FLibrary;
  if (!LongDirectoryExists(FDatabaseFolder) && FRunUpdates) {
    std::string message;
    // freshclam runs only when the database folder does not exist at all; an existing but stale
    // folder is loaded as it is.
    if (!RunFreshclam(message, FDatabaseFolder)) throw std::runtime_error(message);
  }
  {
    std::lock_guard guard(gInitLock);
    if (!gInitialised) {
      // Installed before cl_init, so messages from the library's set-up already reach the
      // diagnostic log.
      if (clam.SetMessageCallback != nullptr) clam.SetMessageCallback(ClamMessage);
      cl_error_t rc = clam.Init(CL_INIT_DEFAULT);
      if (rc != CL_SUCCESS) throw std::runtime_error(std::string("cl_init() error: ") + clam.StrError(rc));
      gInitialised = true;
    }
  }
  const std::string folder = WithoutTrailingSlash(FDatabaseFolder);
  struct cl_engine* engine = clam.EngineNew();
  if (engine == nullptr) throw std::runtime_error("clam_loaddbdir(" + folder + ") error: " + std::to_string(CL_EMEM));
  // The limits are read from the public fields only here; changing them after Load has no effect
  // until the next Load.
  clam.EngineSetNum(engine, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(MaxScanSize));
  clam.EngineSetNum(engine, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(MaxFileSize));
  clam.EngineSetNum(engine, CL_ENGINE_MAX_RECURSION, MaxRecursionLevel);
  clam.EngineSetNum(engine, CL_ENGINE_MAX_FILES, MaxFiles);
  unsigned signatures = 0;
  // libclamav receives the folder without a trailing slash; phishing signatures are loaded along
  // with the rest.
  cl_error_t rc = clam.LoadDatabase(folder.c_str(), engine, &signatures, CL_DB_PHISHING);
  if (rc != CL_SUCCESS) {
    // Every failure after EngineNew frees the engine before throwing, and FEngine is assigned only
    // once the engine has compiled.
    clam.EngineFree(engine);
    WriteDebugLog("TZemClamAV.Load: cl_load(" + folder + "): " + clam.StrError(rc));
    throw std::runtime_error("clam_loaddbdir(" + folder + ") error: " + std::to_string(static_cast<int>(rc)) +
                             " (" + clam.StrError(rc) + ")");
  }
  if (signatures == 0) {
    // libclamav passes over signature files it cannot open; an engine
    // without a single signature would call every message clean.
    clam.EngineFree(engine);
    throw std::runtime_error("clam_loaddbdir(" + folder + ") error: no signatures could be loaded");
  }
  rc = clam.EngineCompile(engine);
  if (rc != CL_SUCCESS) {
    clam.EngineFree(engine);
    WriteDebugLog(std::string("TZemClamAV.Load: cl_engine_compile: ") + clam.StrError(rc));
    throw std::runtime_error("clam_buid() error");
  }
  FEngine = engine;
  FSignatureCount = signatures;
}

IClamAVEngine::HRESULT TZemClamAV::IsLoaded(TClamBool& loaded) {
  loaded = FEngine != nullptr ? clamTRUE : clamFALSE;
  return com::S_OK;
}

IClamAVEngine::HRESULT TZemClamAV::Unload() {
  try {
    DoUnload();
    return com::S_OK;
  } catch (const std::exception& error) {
    Fail(error);
    return com::E_UNEXPECTED;
  }
}

void TZemClamAV::DoUnload() {
  struct cl_engine* engine = FEngine;
  FEngine = nullptr;
  FSignatureCount = 0;
  // The fields are cleared before the free, so the object reads as unloaded even if the free
  // throws. The library reference is dropped even when no engine was loaded.
  if (engine != nullptr && FLibrary) FLibrary->EngineFree(engine);
  FLibrary.reset();
}

IClamAVEngine::HRESULT TZemClamAV::ScanFileEx(const std::string& fileName, TClamBool reportErrors,
                                              std::string& message, TClamBool& infected) {
  infected = clamFALSE;
  message.clear();
  try {
    // The existence check runs before the engine check, so a missing file answers infected even
    // when no engine is loaded.
    if (!LongFileExists(fileName)) {
      infected = clamTRUE;
      message = IsGermanUserLanguage()
                    ? "Die Test-Datei wurde gelöscht bevor Sie von ClamAV gescanned werden konnte. Ihr installierter "
                      "Antivirus scheint diese erkannt und gelöscht zu haben."
                    : "The test file was delete before ClamAV could scan it. This is taken as your installed "
                      "antivirus software detected and deleted it.";
      return com::S_OK;
    }
    // Only this and other exceptions give E_UNEXPECTED; scan errors reported by libclamav still
    // return S_OK.
    if (FEngine == nullptr) throw std::runtime_error("no ClamAV engine loaded");
    const char* virusName = nullptr;
    unsigned long scanned = 0;
    cl_scan_options options = ScanOptionsOf(ScanOptions);
    cl_error_t rc = FLibrary->ScanFile(fileName.c_str(), &virusName, &scanned, FEngine, &options);
    if (rc == CL_VIRUS) {
      infected = clamTRUE;
      // A detection without a name leaves the message empty; ScanFile then reports it as not
      // infected.
      message = virusName != nullptr ? virusName : "";
    } else if (rc != CL_CLEAN && reportErrors != clamFALSE) {
      // Any result other than clean or virus becomes "-ERR: <code> : <text>" when `reportErrors`
      // is set, otherwise an empty message; `infected` stays clamFALSE either way.
      message = "-ERR: " + std::to_string(static_cast<int>(rc)) + " : " + FLibrary->StrError(rc);
    }
    return com::S_OK;
  } catch (const std::exception& error) {
    Fail(error);
    return com::E_UNEXPECTED;
  }
}

IClamAVEngine::HRESULT TZemClamAV::ScanFile(const std::string& fileName, TClamBool& infected) {
  std::string message;
  HRESULT rc = ScanFileEx(fileName, clamTRUE, message, infected);
  // Trace: a virus with a name yields a message and stays infected. The missing-file text also
  // keeps infected at clamTRUE. An "-ERR:" text was never infected, and an empty message forces
  // clamFALSE.
  if (message.empty()) infected = clamFALSE;
  return rc;
}

IClamAVEngine::HRESULT TZemClamAV::TestEicar(const std::string& fileName, TClamBool& detected) {
  detected = clamFALSE;
  try {
    // The program's folder is not writable for users and its name is
    // predictable; a new private temporary file is used instead.
    std::string file = fileName.empty() ? CreateUniqueTempFile("file") : fileName;
    if (file.empty()) throw std::runtime_error("cannot create a file for the EICAR test");
    // A caller-supplied `fileName` is overwritten with the test data and deleted afterwards like a
    // temporary one.
    long rc = WriteStringToFile(file, EicarTestData, false);
    if (rc != 0) {
      LongDeleteFile(file);
      throw std::runtime_error("cannot write " + file + ": " + SysErrorMessageText(rc));
    }
    // If other antivirus software removes the file before the scan, ScanFileEx's missing-file
    // branch answers infected with a message, so the test counts as detected.
    HRESULT result = ScanFile(file, detected);
    // Deleted whatever the scan answered; if ScanFile throws instead of answering, the file is not
    // deleted here.
    LongDeleteFile(file);
    return result;
  } catch (const std::exception& error) {
    Fail(error);
    return com::E_UNEXPECTED;
  }
}
