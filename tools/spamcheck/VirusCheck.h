// mailvane-check's virus mode: message files checked with ClamAV or the installed antivirus.
#pragma once

#include <string>
#include <vector>

// True when the arguments ask for the virus mode (--virus, --virus=...,
// --update-signatures before a "--").
bool IsVirusCheckCommand(const std::vector<std::string>& args);

// Runs the virus mode and returns the program's exit status:
//   mailvane-check --virus[=clamav|installed] [--clamav-db DIR] [--av-folder DIR] PATH...
//   mailvane-check --update-signatures [--clamav-db DIR]
// One line per message: the path, a TAB, and the virus name or "clean".
// Messages are collected and read as in the spam mode (MessageFiles.h):
// regular files only, at most 16 MiB each.
// Exit status: 0 all clean, 1 any infected; 64 usage, 66 a missing or
// unreadable file or folder, not a regular file or too large, 69 the engine
// cannot be loaded, 75 a scan or update failed; the first error decides.
int RunVirusCheck(const std::vector<std::string>& args);
