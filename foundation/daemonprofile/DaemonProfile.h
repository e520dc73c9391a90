// The daemon-profile contract shared by the add-in and the supervisor service.
//
// The supervisor "DaemonwardControl" publishes the folder its spamd reads
// user_prefs and the Bayes files from as the value "UserProfilePath" of
// HKEY_LOCAL_MACHINE\SOFTWARE\ZEM Software\daemonward; the add-in reads it
// there to copy the user's preference file, and both import Bayes files
// into it. This module holds those names and the two operations, so that the
// add-in's modules need nothing of the supervisor itself. The service writes
// the value through its settings object, kept under kDaemonProfileKey.
#pragma once

#include <string>
#include <string_view>

// The supervisor's service name.
inline constexpr std::string_view kDaemonwardServiceName = "DaemonwardControl";

// Where the supervisor publishes the daemon profile folder (HKEY_LOCAL_MACHINE).
inline constexpr std::string_view kDaemonProfileKey = "SOFTWARE\\ZEM Software\\daemonward";
inline constexpr std::string_view kDaemonProfileValue = "UserProfilePath";

// The published daemon profile folder, read at every call; empty when
// nothing is published or the registry cannot be read.
std::string GetDaemonProfilePath();

// The common pre-trained Bayes folder ("Pre-trained-Bayes" in the common
// SpamAssassin folder), with a trailing '/'; its parent is created when
// `createParent` and missing.
std::string GetPreTrainedBayesFolder(bool createParent);

// Imports Bayes files from `folder` (empty: the pre-trained Bayes folder)
// into the daemon profile folder. Nothing happens unless the folder holds
// "bayes_toks". Its three files (bayes_toks, bayes_seen, bayes_journal) are
// copied, replacing, when the profile has no bayes_toks or a smaller one; in
// every case they are then deleted from the folder, and the folder is
// removed when it is empty. When the folder is the daemon profile itself (or
// its bayes_toks is the profile's, compared by device and inode, not by name)
// nothing at all is copied, deleted or removed. Raises std::runtime_error
// when no profile folder is published, and a filesystem error when a copy or
// delete fails.
void ImportBayesFiles(std::string_view folder);
