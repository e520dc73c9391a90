// The installed-antivirus check: lets the machine's resident scanner judge a message.
//
// There is no interface to the antivirus software installed on the machine,
// only the file system: the message is written into a new file and watched
// for a few seconds. A resident (on-access) scanner that finds a virus
// deletes the file, moves it away or cleans it (makes it shorter); any of
// these counts as "detected". Without a resident scanner nothing happens to
// the file and the check answers "not detected" after the wait.
//
// A file that could not be written (an unwritable folder, a full disk) is
// never taken for a detection: the message is then "not checked", which is
// logged, reported once per process to the event log, and answered as not
// detected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The 68-character EICAR standard antivirus test string.
extern const std::string_view EicarTestData;

// How long the check waits for the installed scanner, in milliseconds.
inline constexpr uint32_t AntivirusWaitMs = 5000;

// Writes `data` into a new file (mode 0600, created exclusively, named
// "zem_<thread><tick>.tmp") in `folder` (the VirusTestTempPath setting,
// created with its parents when missing) or, when `folder` is empty, in the
// temporary folder, and watches it for AntivirusWaitMs. True (detected) when
// the file has disappeared or shrunk meanwhile. False when it is unchanged,
// and also when it could not be written. The file is deleted afterwards when
// it is still there. Blocks the calling thread for up to about 5 s; safe to
// call from several threads at once; never throws.
bool CheckWithInstalledAntivirus(std::string_view data, const std::string& folder);

// The waiting step: sets the file's access and write times two days back,
// then looks every 100 ms until `waitMs` have passed, the file is gone, or
// its write time differs from the value set (by 2 s or more: the scanner
// changed it). When the times cannot be set only the file's existence
// counts. Never throws.
// With writtenSize >= 0 it also stops as soon as the file is smaller than
// that: a scanner may clean the file before its times were set back.
void WatchTestFile(const std::string& fileName, uint32_t waitMs, int64_t writtenSize = -1) noexcept;
