// The add-in's side of the supervisor service: service state, start, stop, spamd version, user_prefs copy.
//
// The add-in never starts spamd itself; the supervisor service
// "DaemonwardControl" does. These functions make sure the service runs
// (starting it when it is installed but stopped), stop it on request, find
// the service's program to report the daemon's version, and copy the user's
// preference file into the daemon profile folder the service publishes in
// the registry, so that the daemon sees the user's lists and rules; the
// service notices the new file and restarts the daemon.
//
// A machine name of "" means this machine; CheckForService and
// StopDaemonService also take "localhost" for it. Every other name addresses
// a remote service manager, which this platform does not offer, so those
// calls answer "not available".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DaemonProfile.h"
#include "UserInterface.h"

// The service's state, 1 stopped ... 7 paused (SERVICE_* numbers); 0 when
// the manager or the service cannot be opened or queried.
uint32_t QueryServiceState(std::string_view machine, std::string_view serviceName);

// Sends a start request without arguments; true when it was accepted (the
// service need not be running yet). False when the service is missing,
// already running, paused, or the caller may not control it.
bool StartServiceByName(std::string_view machine, std::string_view serviceName);
// Sends the stop control; true when it was accepted.
bool StopServiceByName(std::string_view machine, std::string_view serviceName);

// True when the supervisor runs or is coming up, or when starting it was
// accepted. When the service is not available (state 0) answers false and,
// with `showError`, shows an error box naming `productTitle` (empty: the
// application title) through `ui` (null: the process-wide user interface).
// A paused service is sent a start request, which is refused: false.
bool CheckForService(std::string_view server, bool showError, std::string_view productTitle,
                     platform::IUserInterface* ui = nullptr);

// Stops the supervisor; true when the stop was accepted.
bool StopDaemonService(std::string_view server);

// The program path of the service's configuration (without its arguments);
// empty when the manager or the service cannot be opened. Raises EZemOSError
// when the configuration query itself fails.
std::string GetServiceBinaryPath(std::string_view serviceName, std::string_view machine);

// The version of the daemon the supervisor runs: spamd next to the service
// program, in its "SpamAssassin" subfolder, or else the one on the PATH, as
// its --version answer gives it ("4.0.1"). Empty when the service is not
// installed or the daemon does not answer.
std::string GetSpamdVersion(std::string_view machine);

// Copies the preference file `source` to "user_prefs" in the daemon profile
// folder. The first time, the profile's own user_prefs is kept as
// "user_prefs.org" (that backup is never touched again). The copy is made
// whenever the content differs, replacing the target as a whole. Returns
// true when the target now holds the source's content; false when no
// profile folder is published (nothing is copied then), the source cannot
// be read or the target cannot be written.
bool ReplaceSpamDLocalCF(const std::string& source);
