// The options controller (without its window) and the process-wide adapter reference.
//
// TOptionsControll owns the add-in's settings (TOptionsData). Its
// constructor sets the process-wide adapter reference, creates and loads the
// settings and resolves the spam folder; its destructor frees the settings
// and clears the reference. AddtoList serves the add-in's whitelist and
// blacklist commands. The options dialog comes later and uses this class.
//
// The process-wide adapter reference is shared: GetPluginUtils answers a
// counted reference, so a worker that took one keeps the adapter alive even
// after the controller cleared the reference. Set and clear it on the host's
// thread; any thread may read it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IPluginUtils.h"
#include "OptionsData.h"

// The adapter the add-in works through; empty before the controller exists
// and after it is gone.
com::TComPtr<mailclients::IPluginUtils> GetPluginUtils();
// Replaces the reference; answers the previous one.
com::TComPtr<mailclients::IPluginUtils> SetPluginUtils(com::TComPtr<mailclients::IPluginUtils> adapter);

class TOptionsControll {
 public:
  // Sets the process-wide adapter reference, creates the settings
  // (TOptionsData with `hostTitle`, see there) and resolves the spam folder:
  // SpamFolderID opened with GetFolderFromID, or, when it is empty or no
  // longer opens, the adapter's GetDefaultJunkFolder; either way through
  // SetSpamFolder, so SpamFolderID names the folder in use. A junk folder
  // that cannot be had either leaves no spam folder (logged). Raises only
  // when the settings object cannot be made.
  explicit TOptionsControll(com::TComPtr<mailclients::IPluginUtils> adapter, std::string hostTitle = {});
  // Frees the settings and clears the process-wide adapter reference.
  ~TOptionsControll();
  TOptionsControll(const TOptionsControll&) = delete;
  TOptionsControll& operator=(const TOptionsControll&) = delete;

  TOptionsData& Data() { return *FData; }
  const TOptionsData& Data() const { return *FData; }

  // Re-reads the settings, adds the addresses to the whitelist (removing
  // them from the blacklist) or to the blacklist (removing them from the
  // whitelist), and saves. The addresses come from received mails (their
  // senders): an entry the preference file cannot hold as one address
  // pattern, or that holds a wildcard ("*" or "?"), is not added (logged);
  // such an entry would let a sender white-list a whole domain of others.
  // Answers the entries that were refused. Raises what SaveOptions raises
  // (the registry is written in any case); a failed re-read is logged and
  // the values in memory are used.
  std::vector<std::string> AddtoList(const std::vector<std::string>& addresses, bool toWhitelist);

 private:
  void ResolveSpamFolder();

  com::TComPtr<mailclients::IPluginUtils> FAdapter;
  std::unique_ptr<TOptionsData> FData;
};
