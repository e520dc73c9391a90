// The shared toolbox of every deliverable: the diagnostic log, the event-log
// writer, folder and path rules, file access, text files, processes, one-shot
// registry access, string and regular-expression helpers.
//
// Text that other code calls a wide string is UTF-8 in a std::string here.
// Paths use '/'; the path helpers also accept '\' and Windows-style names
// ("C:\x", "\\server\share") because settings and callers may carry them.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// Diagnostic log

// True while the diagnostic log is on: the command-line switch DEBUGLOG
// ("-DEBUGLOG" or "/debuglog", letters in any case), or a setting that turns
// it on later. Readable and writable from any thread.
extern std::atomic<bool> DebugLogEnabled;

// Appends one entry to the diagnostic log when DebugLogEnabled: local date and
// time, a blank, the message, CR LF. With an exception the entry goes on with
// an empty line, the exception's class name, ":", its message, CR LF, the
// call stack and CR LF. The file is UTF-16LE with a byte-order mark. Entries
// of one process never interleave, and the file is locked while an entry is
// written, so several processes may share it. Safe from any thread; never
// throws; a write failure is ignored.
void WriteDebugLog(std::string_view message, const std::exception* exception = nullptr) noexcept;

// The log file: the desktop folder, then the module's file name with its
// extension, "-V", the module's file version and "-DebugLogFile.txt". The
// environment variable MAILVANE_DEBUGLOG_FILE, when set and not empty,
// replaces the whole path (tests use it). Decided on first use.
std::string DebugLogFileName();

// True when the process command line (program arguments, not the program
// name) holds `name` introduced by "-" or "/", compared case-insensitively.
bool FindCmdLineSwitch(std::string_view name);

// The running executable's file name without its folder, cut at its first
// dot, every character after the first in lower case ("/usr/bin/Mutt.bin" ->
// "Mutt"). Inside the mail client this is the client, not this library.
// Empty when the executable cannot be found.
std::string GetApplicationTitle();

// ---------------------------------------------------------------------------
// Regular expressions (PCRE2, Perl syntax, UTF-8 mode; text that is not valid
// UTF-8 is still searched). A pattern that does not compile raises
// std::invalid_argument naming the pattern and the reason.

// Sub-match `index` of the first case-insensitive match (0 = whole match);
// empty when nothing matches or the sub-match took no part. `greedy` false
// makes every quantifier lazy by default.
std::string RegExGetMatch(std::string_view pattern, std::string_view text, int index, bool greedy = true);
// Every whole match in order, each followed by CR LF; empty when none.
std::string RegExGetAllMatches(std::string_view text, std::string_view pattern, bool multiLine,
                               bool caseInsensitive);
// All case-insensitive, multi-line matches replaced; "$n" (or "${n}") in
// `replacement` stands for sub-match n ("$0" and "$&" the whole match; an
// unknown or unset sub-match gives nothing); any other "$" is kept as it is.
std::string RegExReplaceText(std::string_view text, std::string_view pattern, std::string_view replacement,
                             bool greedy = true);
// True when the text contains a case-insensitive match.
bool RegExIsMatch(std::string_view pattern, std::string_view text);
