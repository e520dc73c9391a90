// The event-log stand-in: one entry per serious event, to syslog or, for tests, to a file.
//
// WriteEventLogEntry sends each entry to syslog(3) with the source as the
// identity (facility LOG_DAEMON, with the pid), the type mapped to a syslog
// level (error -> LOG_ERR, warning -> LOG_WARNING, information -> LOG_INFO)
// and the text "event <id>: <text>".
//
// When the environment variable MAILVANE_EVENTLOG_FILE names a file, entries
// are appended to that file instead, one line each, fields separated by a TAB:
//
//   <local time, ISO 8601 with offset>\t<source>\t<type name>\t<event id>\t<text>\n
//   2024-05-01T12:34:56.789+0200	DaemonwardControl	error	0	spamd.exe has been terminated unexpected.
//
// Type names: "error", "warning", "information", "audit-success",
// "audit-failure", other types as their decimal number. In the source and the
// text a backslash is written as "\\", CR as "\r", LF as "\n" and TAB as "\t",
// so an entry is always exactly one line. The file is opened for every entry
// (O_APPEND), so several processes may share it.
//
// Thread-safe; never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint16_t EVENTLOG_SUCCESS = 0;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;
inline constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 8;
inline constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 16;

// The type's name as written in the file sink ("error", ...).
std::string EventTypeName(uint16_t type);

// Writes one entry. An empty source is written as "Mailvane". True when the
// entry was handed to syslog or appended to the file; false when the file
// cannot be opened or written (the last error then holds the Windows code).
bool WriteEventLogEntry(std::string_view source, uint16_t type, uint32_t eventId, std::string_view text) noexcept;

// The debugger-output stand-in: one line of diagnostic text for whoever is
// watching. To the file named by MAILVANE_DEBUGOUTPUT_FILE when that is set
// (appended, one line, escaped as above); else to standard error when that is
// a terminal; else to syslog at debug level (identity "Mailvane", facility
// LOG_USER). Thread-safe; never throws; failures are ignored.
void WriteDebugOutput(std::string_view text) noexcept;

}  // namespace platform
