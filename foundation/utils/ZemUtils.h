// The shared toolbox of every deliverable: the diagnostic log, the event-log
// writer, folder and path rules, file access, text files, processes, one-shot
// registry access, string and regular-expression helpers.
//
// Text that other code calls a wide string is UTF-8 in a std::string here.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

// True while the diagnostic log is on: the command-line switch DEBUGLOG, or a
// setting that turns it on. Readable from any thread.
extern std::atomic<bool> DebugLogEnabled;

// Appends one entry to the diagnostic log when DebugLogEnabled: local date and
// time, a blank, the message; with an exception also its class, message and
// the call stack. Safe from any thread; never throws.
void WriteDebugLog(std::string_view message, const std::exception* exception = nullptr) noexcept;

// Regular expressions (PCRE2, Perl syntax). Patterns and texts are UTF-8.
// Sub-match `index` of the first case-insensitive match (0 = whole match);
// empty when nothing matches.
std::string RegExGetMatch(std::string_view pattern, std::string_view text, int index, bool greedy = true);
// Every whole match in order, each followed by CR LF.
std::string RegExGetAllMatches(std::string_view text, std::string_view pattern, bool multiLine,
                               bool caseInsensitive);
// All case-insensitive, multi-line matches replaced; "$n" in `replacement`
// stands for sub-match n.
std::string RegExReplaceText(std::string_view text, std::string_view pattern, std::string_view replacement,
                             bool greedy = true);
// True when the text contains a case-insensitive match.
bool RegExIsMatch(std::string_view pattern, std::string_view text);
