// The options controller without its window, and the process-wide adapter reference.
#include "OptionsControll.h"

#include <algorithm>
#include <mutex>

#include "ZemUtils.h"

using mailclients::IPluginUtils;
using mailclients::TFolder;

namespace {

// Created on first use; initialising a function-local static is thread-safe, so readers on any
// thread share this one lock.
std::mutex& AdapterLock() {
  static std::mutex lock;
  return lock;
}

com::TComPtr<IPluginUtils>& AdapterSlot() {
  static com::TComPtr<IPluginUtils> adapter;
  return adapter;
}

// A sender's address may be added to a list only as exactly that address.
bool IsAcceptableSender(const std::string& entry) {
  // The entry must pass the preference file's own check and also contain no "*" or "?". For
  // example, "*@example.com" is refused.
  return TSpamAssassinConfigFile::IsValidListEntry(entry) && entry.find_first_of("*?") == std::string::npos;
}

}  // namespace

com::TComPtr<IPluginUtils> GetPluginUtils() {
  std::lock_guard<std::mutex> guard(AdapterLock());
  // Returns a copy of the reference taken under the lock, so the caller holds its own count.
  return AdapterSlot();
}

com::TComPtr<IPluginUtils> SetPluginUtils(com::TComPtr<IPluginUtils> adapter) {
  com::TComPtr<IPluginUtils> previous;
  {
    std::lock_guard<std::mutex> guard(AdapterLock());
    // The old reference is moved out under the lock and released by the caller after the lock is
    // gone, so any release work runs without the mutex held.
    previous = std::move(AdapterSlot());
    AdapterSlot() = std::move(adapter);
  }
  return previous;
}

TOptionsControll::TOptionsControll(com::TComPtr<IPluginUtils> adapter, std::string hostTitle)
    : FAdapter(std::move(adapter)) {
  WriteDebugLog("TOptionsControll.Create");
  // The reference is set before the settings are made.
  SetPluginUtils(FAdapter);
  try {
    FData = std::make_unique<TOptionsData>(FAdapter, std::move(hostTitle));
  } catch (...) {
    // If making the settings fails, the reference is cleared again so a controller that never
    // existed does not leave it set.
    SetPluginUtils(nullptr);
    throw;
  }
  WriteDebugLog("TOptionsControll.Create: data created");
  ResolveSpamFolder();
  WriteDebugLog("TOptionsControll.Create: seting folder passed");
}

TOptionsControll::~TOptionsControll() {
  // The settings are freed first, while the adapter reference is still set; only then is the
  // reference cleared.
  FData.reset();
  SetPluginUtils(nullptr);
}

void TOptionsControll::ResolveSpamFolder() {
  // Without an adapter, no folder can be opened, so no spam folder is set.
  if (!FAdapter) return;
  if (!FData->SpamFolderID.empty()) {
    try {
      TFolder folder = FAdapter->GetFolderFromID(FData->SpamFolderID);
      // A null folder is turned into an exception so it takes the same logged fallback as a
      // failing lookup.
      if (!folder) throw std::runtime_error("no folder for ID " + FData->SpamFolderID);
      FData->SetSpamFolder(folder);
      // A stored folder that still opens skips the default junk folder.
      return;
    } catch (const std::exception& e) {
      WriteDebugLog("TOptionsControll.Create: invalid SpamFolderIS using default OL junkmailfolder", &e);
    }
  } else {
    WriteDebugLog("TOptionsControll.Create: getting default OL junkmailfolder");
  }
  try {
    // Reached when the stored ID is empty, fails to open or names no folder.
    FData->SetSpamFolder(FAdapter->GetDefaultJunkFolder());
  } catch (const std::exception& e) {
    // No spam folder: spam is then left where it is (the work item checks).
    WriteDebugLog("TOptionsControll.Create: no junk folder", &e);
  }
}

std::vector<std::string> TOptionsControll::AddtoList(const std::vector<std::string>& addresses, bool toWhitelist) {
  WriteDebugLog("TOptionsControll.AddtoList");
  try {
    // Re-reading first means the save below writes the current stored values plus the new entries,
    // not stale ones.
    FData->ReadOptions();
  } catch (const std::exception& e) {
    WriteDebugLog("TOptionsControll.AddtoList: could not re-read the settings", &e);
  }
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  for (const std::string& address : addresses) {
    // Each address is judged on its own; a refused one is only logged and does not stop the rest.
    if (IsAcceptableSender(address)) {
      accepted.push_back(address);
    } else {
      refused.push_back(address);
      WriteDebugLog("TOptionsControll.AddtoList: refused entry \"" + address + "\"");
    }
  }
  // Both references point into FData, so the edits below change the settings in place before
  // SaveOptions.
  std::vector<std::string>& target = toWhitelist ? FData->Whitelist() : FData->Blacklist();
  std::vector<std::string>& other = toWhitelist ? FData->Blacklist() : FData->Whitelist();
  for (const std::string& address : accepted) {
    // An address already on the target list, or repeated in the input, is added once.
    if (std::find(target.begin(), target.end(), address) == target.end()) target.push_back(address);
  }
  // Every accepted entry leaves the other list (RemoveListEntries removes
  // only the first occurrence for a single entry, so go one by one).
  for (const std::string& address : accepted) {
    other.erase(std::remove(other.begin(), other.end(), address), other.end());
  }
  // Saved even when every entry was refused or the input was empty.
  FData->SaveOptions();
  return refused;
}
