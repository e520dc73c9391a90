// The add-in's settings: defaults, registry key, preference file, engine pool, saving and snapshots.
#include "OptionsData.h"

#include <exception>
#include <sstream>
#include <stdexcept>

#include "DaemonControl.h"
#include "Threading.h"
#include "ZemUtils.h"

using mailclients::IPluginUtils;
using mailclients::TFolder;

// Only a stored 1 keeps smNOT_SCANED_AT_ALL; every other number, whether 0 (smALL), 2 or an
// out-of-range 9, becomes smNOT_MAILVANE_SCANED, so callers of this function never get smALL back.
TScanMode EffectiveScanMode(int32_t storedMode) {
  return storedMode == smNOT_SCANED_AT_ALL ? smNOT_SCANED_AT_ALL : smNOT_MAILVANE_SCANED;
}

// Built once, on the first call, as a function-local static. The base class's properties come
// first, then these in the order listed. Entries that name a setter have their values assigned
// through it, which is how out-of-range stored numbers are dropped.
const TPropertyTable& TOptionsData::PropertyTable() {
  using P = TProps<TOptionsData>;
  using T = TOptionsData;
  static const TPropertyTable table = InheritProperties(TZemGlobalOptions::PropertyTable(), {
      P::Boolean("MarkSpam", &T::MarkSpam),
      P::WideString("MarkString", &T::MarkString),
      P::WideString("SpamFolderID", &T::SpamFolderID),
      P::Integer("Threshold", &T::Threshold, &T::SetThreshold),
      P::Integer("ScanNumber", &T::ScanNumber),
      P::Enum<TScanMode>("ScanMode", &T::ScanMode, &T::SetScanMode),
      P::Boolean("AddRecipient", &T::AddRecipient),
      P::Boolean("MarkRead", &T::MarkRead),
      P::Boolean("Local", &T::Local),
      P::Integer("ToolbarPos", &T::ToolbarPos),
      P::Integer("ToolbarRow", &T::ToolbarRow),
      P::Integer("ToolbarX", &T::ToolbarX),
      P::Integer("ToolbarY", &T::ToolbarY),
      P::Enum<TVirusDetectBehaviour>("VirusDetectBehaviour", &T::VirusDetectBehaviour,
                                     &T::SetVirusDetectBehaviour),
      P::Boolean("UseClamAV", &T::UseClamAV),
      P::WideString("ClamAVDBDir", &T::ClamAVDBDir),
      P::Boolean("UseVirustest", &T::UseVirustest),
      P::Boolean("ScoreInSubject", &T::ScoreInSubject),
      P::Boolean("ScoreHamSubject", &T::ScoreHamSubject),
      P::Boolean("MoveBLMailsToSpam", &T::MoveBLMailsToSpam),
      P::Boolean("Statistic", &T::Statistic),
      P::Boolean("DoOlInitScan", &T::DoOlInitScan),
      P::Boolean("ScanEmptyHeaderMails", &T::ScanEmptyHeaderMails),
      P::Boolean("DebugMode", &T::DebugMode),
      P::Boolean("IsConnectedToExchangeServer", &T::IsConnectedToExchangeServer),
      P::WideString("VirusTestTempPath", &T::VirusTestTempPath),
      P::WideString("SpamdServer", &T::SpamdServer),
      P::Boolean("StopDaemonward", &T::StopDaemonward),
      P::Integer("SpamcTimeout", &T::SpamcTimeout, &T::SetSpamcTimeout),
      P::Boolean("MoveHamToInbox", &T::MoveHamToInbox),
      P::Boolean("PreserveSpamHeaderFields", &T::PreserveSpamHeaderFields),
      P::Integer("MAXRUNNINGTHREADS", &T::MAXRUNNINGTHREADS, &T::SetMaxRunningThreads),
      // Added after the original 32.
      P::Integer("SpamdPort", &T::SpamdPort, &T::SetSpamdPort),
      P::WideString("ClamAVSystemDBDir", &T::ClamAVSystemDBDir),
  });
  return table;
}

// With 4 processors this gives 8. The result replaces the member initialiser's fixed 2.
int32_t TOptionsData::DefaultMaxRunningThreads() {
  return 2 * static_cast<int32_t>(platform::GetNumberOfProcessors());
}

// The order matters. FSAConfigfile must exist before SetThreshold writes its RequiredScore. The
// registry path must be final, with the host title plus any "-" profile suffix (for example
// "Testhost-WORK"), before ReadOptions runs.
TOptionsData::TOptionsData(com::TComPtr<IPluginUtils> adapter, std::string hostTitle, TZemComponent* owner)
    : TZemGlobalOptions(owner), FAdapter(std::move(adapter)) {
  WriteDebugLog("TOptionsData.Create");
  if (!hostTitle.empty()) SetRegPath("Software\\ZEM Software\\" + hostTitle);
  FSAConfigfile = std::make_shared<TSpamAssassinConfigFile>();
  // Defaults (the members' initialisers hold the same values); the
  // threshold goes through its setter so the preference file follows.
  SetThreshold(50);
  std::string folder = GetModuleDirectory();
  // Adds the separator only when it is missing, so "/opt/app" and "/opt/app/" both give
  // "/opt/app/ClamAV".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  ClamAVDBDir = folder + "ClamAV";
  if (FAdapter) {
    std::string profile = FAdapter->GetProfileName();
    if (!profile.empty()) SetRegPath(RegPath() + "-" + profile);
  }
  PreserveSpamHeaderFields = false;
  MAXRUNNINGTHREADS = DefaultMaxRunningThreads();
  // A read error does not escape the constructor. The values read before it, and the defaults for
  // the rest, stay in place, and the message is kept for LoadError.
  try {
    ReadOptions();
  } catch (const std::exception& e) {
    FLoadError = e.what();
    WriteDebugLog("TOptionsData.Create: could not read the settings", &e);
  }
  // The engine pool loads the folder the stored settings name.
  UpdateClamAVPool();
  // The diagnostic log flag takes the DebugMode that was just read, so a stored 1 turns logging on
  // from here on.
  DebugLogEnabled = DebugMode;
}

TOptionsData::~TOptionsData() = default;

// Both sources are always tried. Only the first error is kept, so when both fail the registry's
// error is the one rethrown.
void TOptionsData::ReadOptions() {
  WriteDebugLog("TOptionsData:ReadOptions");
  std::exception_ptr error;
  try {
    TZemGlobalOptions::ReadOptions();
  } catch (...) {
    error = std::current_exception();
    CloseRegistry();
  }
  WriteDebugLog("TOptionsData:FSAConfigfile.Load()");
  try {
    FSAConfigfile->Load();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  // During construction FClamAVPool is still null here. The constructor's own call then makes the
  // pool, so it is not built twice.
  if (FClamAVPool) UpdateClamAVPool();
  WriteDebugLog("TOptionsData:Read done...");
  if (error) std::rethrow_exception(error);
}

// The preference-file failure is only captured, so the registry write below still runs. If
// WriteOptions itself throws, that exception leaves at once, skips the pool update and takes the
// place of the captured one.
void TOptionsData::SaveOptions() {
  WriteDebugLog("OptionsData:Options write to registry");
  std::exception_ptr error;
  try {
    if (!FSAConfigfile->Save())
      throw std::runtime_error("The SpamAssassin preference file " + FSAConfigfile->FileName +
                               " could not be written.");
    // False also when the supervisor published no profile folder (nothing
    // to copy then); the daemon keeps its previous copy either way.
    if (!ReplaceSpamDLocalCF(FSAConfigfile->FileName))
      WriteDebugLog("OptionsData: preference file not copied to the daemon's profile folder");
  } catch (...) {
    error = std::current_exception();
  }
  // The registry is written in every case.
  WriteOptions();
  // ClamAVSystemDBDir may have changed before the save. An unchanged folder and update flag keep
  // the same pool object.
  UpdateClamAVPool();
  if (error) std::rethrow_exception(error);
}

// Assigning Threshold directly would leave RequiredScore behind; this setter keeps both in step,
// so 65 gives 6.5.
void TOptionsData::SetThreshold(int32_t value) {
  Threshold = value;
  FSAConfigfile->RequiredScore = static_cast<double>(value) / 10.0;
}

void TOptionsData::SetScanMode(int32_t value) {
  // A stored number outside the enumeration keeps the current value.
  if (value >= smALL && value <= smNOT_MAILVANE_SCANED) ScanMode = static_cast<TScanMode>(value);
}

void TOptionsData::SetVirusDetectBehaviour(int32_t value) {
  // Accepts only 0 to 2; a stored 7 keeps the current behaviour.
  if (value >= vbMOVE_MAIL && value <= vbDEL_ATTACHMENT) VirusDetectBehaviour = static_cast<TVirusDetectBehaviour>(value);
}

void TOptionsData::SetSpamdPort(int32_t value) {
  // Rejects 0, negatives and values above 65535 such as 70000, keeping the current port.
  if (value > 0 && value <= 65535) SpamdPort = value;
}

void TOptionsData::SetSpamcTimeout(int32_t value) {
  // No wait at all would fail every check; keep the current value.
  if (value > 0) SpamcTimeout = value;
}

void TOptionsData::SetMaxRunningThreads(int32_t value) {
  // Without a thread nothing would ever be scanned; keep the current value.
  if (value > 0) MAXRUNNINGTHREADS = value;
}

// Top is stored in ToolbarX and Left in ToolbarY. The immediate save can raise SaveOptions' errors
// from here.
void TOptionsData::SetToolbarPosition(const mailclients::ToolbarPosition& position) {
  ToolbarPos = position.Position;
  ToolbarX = position.Top;
  ToolbarY = position.Left;
  ToolbarRow = position.RowIndex;
  SaveOptions();
}

void TOptionsData::SetSpamFolder(const TFolder& folder) {
  // The ID is fetched before either member changes, so an adapter that throws leaves the folder
  // and its ID untouched. A null adapter or an empty folder stores the folder with an empty ID.
  std::string id = FAdapter && folder ? FAdapter->GetIDFromFolder(folder) : std::string();
  FSpamFolder = folder;
  SpamFolderID = id;
}

// Every entry, the last one too, ends with "\n"; an empty list gives "".
std::string TOptionsData::GetWordList() const {
  std::string text;
  for (const std::string& word : FSAConfigfile->WordList) text += word + "\n";
  return text;
}

// Replaces the whole list. One trailing "\r" is removed per line and empty lines are dropped, so
// "invoice\r\nproject alpha\n\n" gives two entries.
void TOptionsData::SetWordList(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) words.push_back(line);
  }
  FSAConfigfile->WordList = std::move(words);
  FSAConfigfile->SetWordListLevel(1);
}

// Priority: the folder for this run, then ClamAVSystemDBDir, then the add-in's own ClamAVDBDir.
std::string TOptionsData::EffectiveClamAVFolder() const {
  if (!FClamAVFolderThisRun.empty()) return FClamAVFolderThisRun;
  return ClamAVSystemDBDir.empty() ? ClamAVDBDir : ClamAVSystemDBDir;
}

void TOptionsData::UseClamAVFolderThisRun(std::string folder) {
  FClamAVFolderThisRun = std::move(folder);
  UpdateClamAVPool();
}

void TOptionsData::UpdateClamAVPool() {
  std::string folder = EffectiveClamAVFolder();
  // The pool keeps the folder with a trailing slash; empty is its default.
  if (folder.empty()) folder = ClamAVDatabaseFolder();
  // Normalising to a trailing slash makes "/var/lib/clamav" compare equal to the pool's
  // "/var/lib/clamav/", so an unchanged setting is not mistaken for a change.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  bool updates = ClamAVRunsUpdates();
  // A new pool is made only when the folder or the update flag differs, so repeated saves keep one
  // pool.
  if (FClamAVPool && FClamAVPool->DatabaseFolder() == folder && FClamAVPool->RunsUpdates() == updates) return;
  // Snapshots taken before keep the old pool alive while they need it.
  FClamAVPool = std::make_shared<TZemClamAVPool>(folder, updates);
}

// Strings are copied by value, so later edits on this object never reach the snapshot. The pool
// pointer is shared, so the snapshot keeps the pool that was current when it was taken. ScanMode
// keeps its stored number, so 0 stays 0. Toolbar, ScanNumber, AddRecipient, Local and
// MoveBLMailsToSpam are not included.
std::shared_ptr<const TScanSettings> TOptionsData::Snapshot() const {
  auto s = std::make_shared<TScanSettings>();
  s->MarkSpam = MarkSpam;
  s->MarkString = MarkString;
  s->SpamFolderID = SpamFolderID;
  s->SpamFolder = FSpamFolder;
  s->Threshold = Threshold;
  s->ScanMode = ScanMode;
  s->MarkRead = MarkRead;
  s->VirusDetectBehaviour = VirusDetectBehaviour;
  s->UseClamAV = UseClamAV;
  s->UseVirustest = UseVirustest;
  s->ScoreInSubject = ScoreInSubject;
  s->ScoreHamSubject = ScoreHamSubject;
  s->Statistic = Statistic;
  s->DoOlInitScan = DoOlInitScan;
  s->VirusTestTempPath = VirusTestTempPath;
  s->SpamdServer = SpamdServer;
  s->SpamdPort = SpamdPort;
  s->SpamcTimeout = SpamcTimeout;
  s->MoveHamToInbox = MoveHamToInbox;
  s->PreserveSpamHeaderFields = PreserveSpamHeaderFields;
  s->MAXRUNNINGTHREADS = MAXRUNNINGTHREADS;
  s->ClamAVDBDir = ClamAVDBDir;
  s->ClamAVSystemDBDir = ClamAVSystemDBDir;
  s->ClamAVPool = FClamAVPool;
  return s;
}
