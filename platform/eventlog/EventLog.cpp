// Event-log entries to syslog, or to a line-per-entry file for tests.
#include "EventLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "WinError.h"

namespace platform {

namespace {

// Serializes both writers over the environment lookups, the openlog/syslog/closelog sequences and
// the file appends.
std::mutex gEventLogLock;
// openlog keeps the pointer it is given, so every identity ever used stays
// alive here (std::set nodes do not move).
std::set<std::string> gIdentities;

// Backslash is doubled so the other escapes stay unambiguous, and tabs and line breaks are escaped
// so that each entry stays one line of tab-separated fields: a tab in the text becomes backslash
// followed by t.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Local time to the second, then milliseconds and the numeric UTC offset, such as ".042+0100" at
// the end.
std::string LocalIsoTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[16];
  strftime(zone, sizeof zone, "%z", &local);
  // Milliseconds are truncated from microseconds (42999 µs gives 042) and appended after the n
  // characters strftime wrote.
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld%s", static_cast<long>(now.tv_usec / 1000), zone);
  return stamp;
}

// Audit failures are logged as errors; information, audit success and unknown types are logged as
// info.
int SyslogLevel(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

bool AppendToFile(const char* fileName, const std::string& line) {
  int fd = open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // One write with O_APPEND keeps lines of concurrent writers whole.
  ssize_t written = write(fd, line.data(), line.size());
  int writeErrno = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    // A short write leaves errno unset, so it is reported as ENOSPC; errno was saved before close
    // because close can change it.
    if (written >= 0) writeErrno = ENOSPC;
    SetLastError(ErrnoToWinError(writeErrno));
    return false;
  }
  return true;
}

}  // namespace

std::string EventTypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    // Unknown types print as their number.
    default: return std::to_string(type);
  }
}

// An empty source gets a fixed default identity. If the file variable is set, the entry is
// appended there; otherwise it goes to syslog. Any exception, such as a failed allocation, becomes
// false with ERROR_NOT_ENOUGH_MEMORY.
bool WriteEventLogEntry(std::string_view source, uint16_t type, uint32_t eventId, std::string_view text) noexcept {
  try {
    std::string identity = source.empty() ? std::string("Mailvane") : std::string(source);
    std::lock_guard<std::mutex> guard(gEventLogLock);
    const char* fileName = std::getenv("MAILVANE_EVENTLOG_FILE");
    if (fileName != nullptr && *fileName != '\0') {
      std::string line = LocalIsoTime() + '\t' + Escape(identity) + '\t' + EventTypeName(type) + '\t' +
                         std::to_string(eventId) + '\t' + Escape(text) + '\n';
      return AppendToFile(fileName, line);
    }
    // A repeated identity reuses its existing set node, so the pointer passed to openlog stays
    // valid.
    const std::string& kept = *gIdentities.insert(identity).first;
    openlog(kept.c_str(), LOG_PID, LOG_DAEMON);
    std::string message = "event " + std::to_string(eventId) + ": " + std::string(text);
    // The text is passed as a %s argument, so a percent sign inside it is not read as a format.
    syslog(SyslogLevel(type), "%s", message.c_str());
    closelog();
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

// Goes to the escaped file if its variable is set, else unescaped to stderr when that is a
// terminal, else to syslog at debug level; every failure is ignored.
void WriteDebugOutput(std::string_view text) noexcept {
  try {
    std::lock_guard<std::mutex> guard(gEventLogLock);
    const char* fileName = std::getenv("MAILVANE_DEBUGOUTPUT_FILE");
    if (fileName != nullptr && *fileName != '\0') {
      AppendToFile(fileName, Escape(text) + '\n');
      return;
    }
    if (::isatty(STDERR_FILENO) == 1) {
      std::string line = std::string(text) + '\n';
      ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
      return;
    }
    openlog("Mailvane", LOG_PID, LOG_USER);
    // The precision gives the length, because a string_view need not end in a NUL.
    syslog(LOG_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
    closelog();
  } catch (...) {
  }
}

}  // namespace platform
