// The installed-antivirus check: write the message, watch the file, judge by what happened to it.
#include "AntiVirus.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "ZemUtils.h"

const std::string_view EicarTestData =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

// Reported to the event log once per process, however many messages fail.
std::atomic<bool> gNotCheckedReported{false};

void ReportNotChecked(const std::string& reason) {
  std::string text = "CheckWithInstalledAntivirus: the message was not checked for viruses: " + reason;
  WriteDebugLog(text);
  if (!gNotCheckedReported.exchange(true))
    ReportEventLog("Messages are not checked by the installed antivirus software: " + reason,
                   EVENTLOG_WARNING_TYPE, 0);
}

}  // namespace

void WatchTestFile(const std::string& fileName, uint32_t waitMs, int64_t writtenSize) noexcept {
  try {
    const auto start = std::chrono::steady_clock::now();
    const auto wait = std::chrono::milliseconds(waitMs);
    const TFileTime setTime = DateTimeToUtcFileTime(std::chrono::system_clock::now() - std::chrono::hours(48));
    const bool timesSet = SetFileTimes(fileName, setTime, 3, false, false);
    // The steady clock never runs backwards, so the tick-count wrap-around
    // of 32-bit tick counters needs no handling here.
    while (std::chrono::steady_clock::now() - start < wait && LongFileExists(fileName)) {
      if (writtenSize >= 0 && LongGetFileSize(fileName) < writtenSize) break;
      if (timesSet) {
        TFileTime now = 0;
        if (GetFileTimeOf(fileName, now, ftLastWrite) && CompareFileTimes(now, setTime) != 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
    // Only the file's existence and size decide then.
  }
}

bool CheckWithInstalledAntivirus(std::string_view data, const std::string& folder) {
  try {
    std::string directory = folder.empty() ? GetTempDirectory() : IncludeTrailingChar(folder, '/');
    if (!LongDirectoryExists(directory) && !LongForceDirectories(directory)) {
      ReportNotChecked("cannot create folder " + directory + ": " + SysErrorMessageText(platform::GetLastError()));
      return false;
    }
    std::string fileName = CreateUniqueTempFile("tmp", directory);
    if (fileName.empty()) {
      ReportNotChecked("cannot create a file in " + directory + ": " + SysErrorMessageText(platform::GetLastError()));
      return false;
    }
    int64_t sizeBefore = -1;
    try {
      long rc = WriteStringToFile(fileName, data, false);
      if (rc != 0) {
        // Never written in full: whatever happens to the file now says
        // nothing about a virus.
        LongDeleteFile(fileName);
        ReportNotChecked("cannot write " + fileName + ": " + SysErrorMessageText(rc));
        return false;
      }
      // The size written, not a reading of the file: a resident scanner may
      // already have cleaned it.
      sizeBefore = static_cast<int64_t>(data.size());
      WatchTestFile(fileName, AntivirusWaitMs, sizeBefore);
    } catch (const std::exception& error) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      DebugOutput(error.what());
    }
    const bool exists = LongFileExists(fileName);
    const int64_t sizeNow = exists ? LongGetFileSize(fileName) : -1;
    const bool detected = !exists || sizeNow < sizeBefore;
    if (exists) LongDeleteFile(fileName);
    return detected;
  } catch (...) {
    return false;
  }
}
