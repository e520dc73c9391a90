// The shared toolbox of every deliverable: the diagnostic log, the event-log
// writer, folder and path rules, file access, text files, processes, one-shot
// registry access, string and regular-expression helpers.
//
// Text that other code calls a wide string is UTF-8 in a std::string here.
// Paths use '/'; the path helpers also accept '\' and Windows-style names
// ("C:\x", "\\server\share") because settings and callers may carry them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "EventLog.h"
#include "System.h"
#include "WinError.h"

namespace platform {
class TProcessHandle;
enum class TRootKey : uint32_t;
}  // namespace platform

// A failure of the operating system, raised by the helpers that are asked to
// raise errors. ErrorCode is the Windows error code (platform/winerror).
class EZemOSError : public std::runtime_error {
 public:
  EZemOSError(long errorCode, const std::string& message) : std::runtime_error(message), FErrorCode(errorCode) {}
  long ErrorCode() const noexcept { return FErrorCode; }

 private:
  long FErrorCode;
};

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

// Hands one line of text to the diagnostic sink of the platform, whether or
// not the diagnostic log is on: the file named by MAILVANE_DEBUGOUTPUT_FILE,
// else standard error when it is a terminal, else syslog at debug level.
// For errors that are deliberately not shown to the user. Never throws.
void DebugOutput(std::string_view text) noexcept;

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

// ---------------------------------------------------------------------------
// Event log (syslog, or the file named by MAILVANE_EVENTLOG_FILE)

// Event types: the event log's own (EventLog.h).
using platform::EVENTLOG_ERROR_TYPE;
using platform::EVENTLOG_INFORMATION_TYPE;
using platform::EVENTLOG_WARNING_TYPE;

// Writes one event-log entry with the text. The source is fixed by the first
// call of the process: `source`, or the application title when it is empty;
// before that first entry RegisterEventMessageFile runs once. Never throws;
// failures are ignored.
void ReportEventLog(std::string_view text, uint16_t type, uint32_t eventId, std::string_view source = {}) noexcept;

// Records this module's file as the message file of the event source: value
// "EventMessageFile" of the key <source or application title> below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application. Failures (such as
// a caller who may not write the machine hive) are ignored.
void RegisterEventMessageFile(std::string_view source = {}) noexcept;

// ---------------------------------------------------------------------------
// Special folders and paths

// Kinds of special folders: the system's own (System.h).
using platform::CSIDL_APPDATA;
using platform::CSIDL_COMMON_APPDATA;
using platform::CSIDL_DESKTOP;
using platform::CSIDL_PROGRAM_FILES_COMMON;

// The folder of a kind above (desktop, roaming application data, all-users
// application data, common program files), without a trailing slash; empty
// for any other kind or when the system has none.
std::string GetSpecialFolderPath(int kind);

// The special folder combined with "ZEM Software" and `name` ("APPLICATION.TITLE"
// stands for the application title), with a trailing slash; created with its
// parents when `create` and missing. Empty when the special folder is unknown.
std::string GetAppDataFolder(int kind, std::string_view name, bool create);

// The user's profile: the home folder, with a trailing slash; empty when the
// home folder is unknown.
std::string GetUserProfilePath();

// Full file name of the module that contains this code (the add-in library
// inside the mail client, the program elsewhere); its folder with a trailing
// slash.
std::string GetModuleFilePath();
std::string GetModuleDirectory();

// The temporary folder ($TMPDIR, else /tmp) with a trailing slash.
std::string GetTempDirectory();

// A new name in the temporary folder: "zem_", the thread id, the tick count,
// then "." (unless `extension` is empty or starts with ".") and `extension`.
// Names are distinct within the process even within one tick. The file is
// not created: use CreateUniqueTempFile where a file is to be written.
std::string GetUniqueTempFileName(std::string_view extension);

// Creates a new, empty temporary file (a name as GetUniqueTempFileName gives,
// mode 0600, created exclusively and never through a symbolic link) and
// returns its path; empty on failure with the last error set. With `folder`
// the file is made there instead of the temporary folder (the folder must
// exist).
std::string CreateUniqueTempFile(std::string_view extension, std::string_view folder = {});

// Reads a whole file as bytes. False when it cannot be opened or read (last
// error set); `bytes` is then left unchanged.
bool ReadFileBytes(const std::string& path, std::string& bytes);

// Replaces the file `path` as a whole with `bytes`: a temporary file in the
// same folder, synced, then renamed over the old one, so a reader sees the
// old or the new content, never a mix, and the old file stays intact on any
// failure. The new file gets `mode`, or with mode 0 the permissions of the
// file it replaces (0644 for a new file). Missing folders are created. False
// on failure, with the last error set and `error` (when given) saying what
// failed.
bool ReplaceFileContent(const std::string& path, std::string_view bytes, unsigned mode = 0,
                        std::string* error = nullptr);

// Creates `path` as a new empty file, exclusively (O_CREAT|O_EXCL|O_NOFOLLOW,
// mode 0600): false when anything, a symbolic link included, is already
// there (ERROR_FILE_EXISTS) or the file cannot be created (last error set).
bool CreateFileExclusive(const std::string& path);

// `base` when `relative` is empty; `relative` when `base` is empty or
// `relative` is absolute; otherwise a leading "./" (or ".\") and then one
// leading separator are dropped from `relative`, and the two are joined with
// "/" unless `base` already ends in "/", "\" or ":".
std::string CombinePath(std::string_view base, std::string_view relative);

// True for "/..." (a Linux absolute path) and for the Windows forms a
// setting may carry: "\\server\share" (either slash) and "X:...".
bool IsAbsolutePath(std::string_view path);

// Empty text stays empty; otherwise `c` is appended unless already last.
std::string IncludeTrailingChar(std::string_view text, char c);

// True when the file's extension equals `extension` ("txt" or ".txt"),
// compared case-insensitively.
bool HasFileExtension(std::string_view file, std::string_view extension);

// Long-path form of a path; Linux has no length prefix, so the path itself.
std::string ToLongPath(std::string_view path);

// The size of a file in bytes (64-bit); -1 when it is missing, is a folder
// or cannot be examined (last error set). Symbolic links are followed.
int64_t LongGetFileSize(const std::string& path);

// True for an existing file (not a folder); true for an existing folder.
// Symbolic links are followed.
bool LongFileExists(const std::string& path);
bool LongDirectoryExists(const std::string& path);
// Creates the folder and its missing parents; true on success or when it
// exists already (last error set on failure).
bool LongForceDirectories(const std::string& path);
// Deletes a file (a symbolic link itself, never its target); removes an
// empty folder. True on success, else the last error is set.
bool LongDeleteFile(const std::string& path);
bool LongRemoveDir(const std::string& path);

// True when the folder holds no entry, and for a folder that cannot be read;
// false for a Windows share root ("\\server\share").
bool DirectoryIsEmpty(const std::string& folder);

// True when the path without a trailing slash is its own parent ("/").
bool IsDriveRoot(const std::string& path);

// Attribute bits as Windows numbers them; only the read-only attribute has a
// meaning here: a file is read-only when it has no write permission bits.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

// Clears the given attributes (read-only: gives the owner write permission).
// True when the file exists and the change succeeded or was not needed. A
// symbolic link is never followed: it has no attributes of its own, so
// nothing is changed for it (true), and its target keeps its permissions.
bool ClearFileAttributes(const std::string& path, uint32_t attributes);

// Deletes the folder's files and, recursively, its sub-folders whose names do
// not start with "." (symbolic links inside are deleted as links, never
// followed), then the folder itself unless it is the root "/". A symbolic
// link named as the folder is removed as a link; its target is left alone.
// The walk works on open folders (openat, O_NOFOLLOW), so an entry swapped
// for a link meanwhile is not followed either. When a file directly in the
// folder cannot be deleted and `raiseErrors` is set, its read-only attribute
// is cleared (never through a link) and the deletion repeated; a second
// failure raises EZemOSError (the message is SysErrorMessageText of the
// error). Sub-folders never raise. Result: whether the folder (or the link)
// itself was removed; false with the last error set otherwise.
bool DeleteDirectoryTree(const std::string& folder, bool raiseErrors);

// DeleteDirectoryTree for a folder found by a predictable name in a shared
// folder (such as the temporary folder): only a real folder owned by
// `ownerUid` is deleted. Anything else there (a symbolic link, a file,
// another user's folder) is left untouched: false with ERROR_ACCESS_DENIED
// (a missing folder: false with the error of the lookup).
bool DeleteOwnedDirectoryTree(const std::string& folder, uint32_t ownerUid, bool raiseErrors);

// ---------------------------------------------------------------------------
// Text files and the file stream

enum TZemFileEncoding { feUTF8, feUTF16LE };

// A file opened for writing text with a byte-order mark. Text written as
// "wide" gets, at position 0, the mark of the encoding (EF BB BF for UTF-8,
// FF FE for UTF-16LE) and is stored in that encoding; files whose name ends
// in ".csv" (any case) use UTF-8, all others UTF-16LE. The file is locked
// (flock, exclusive) while the stream is open, so writers in other processes
// wait instead of interleaving. Failures raise EZemOSError.
class TZemFileStream {
 public:
  // Opens an existing file for reading and writing, at its end when `append`,
  // else truncated; creates a missing one.
  TZemFileStream(const std::string& fileName, bool append);
  ~TZemFileStream();
  TZemFileStream(const TZemFileStream&) = delete;
  TZemFileStream& operator=(const TZemFileStream&) = delete;

  TZemFileEncoding Encoding() const noexcept { return FEncoding; }
  int64_t Position() const;
  int64_t Size() const;
  void Seek(int64_t position);

  // Writes bytes as they are.
  void WriteString(std::string_view text);
  // Writes UTF-8 text in the stream's encoding, the mark first at position 0.
  void WriteWideString(std::string_view text);

  // The rest of the file (or all of it, from the start) as bytes, or decoded
  // from UTF-16LE to UTF-8.
  std::string ReadString(bool fromStart = false);
  std::string ReadWideString(bool fromStart = false);

  // Reads one line without its end (LF or CR LF; a CR followed by anything
  // else stays in the line). Returns the characters consumed, the line end
  // included, or -1 at the end of the file with nothing read. The wide form
  // reads UTF-16LE and gives UTF-8.
  long ReadLine(std::string& line);
  long ReadWideLine(std::string& line);

 private:
  bool ReadUnit(bool wide, unsigned& unit);
  long ReadLineUnits(bool wide, std::string& line);
  void DropReadBuffer();

  int FHandle = -1;
  std::string FFileName;
  TZemFileEncoding FEncoding = feUTF16LE;
  std::string FReadBuffer;
  size_t FReadPos = 0;
};

// Create the file's folder if needed, then open a TZemFileStream (append or
// truncate) and write the text: bytes as they are, or UTF-8 text with the
// stream's mark rule. 0 on success; ERROR_PATH_NOT_FOUND when the name has no
// folder or the folder cannot be created; otherwise the Windows error of the
// failure.
long WriteStringToFile(const std::string& fileName, std::string_view text, bool append);
long WriteWideStringToFile(const std::string& fileName, std::string_view text, bool append);

// Reads a text file as UTF-8: FF FE starts UTF-16LE, EF BB BF UTF-8 (the
// mark is dropped); anything else is taken as it is. `linesToSkip` lines are
// dropped first; then the whole rest (lineCount -1) or at most lineCount
// lines, each followed by CR LF. A missing file gives an empty text. With
// `keepAccessTime` the file's last-access time is put back afterwards; if
// that fails EZemOSError is raised.
std::string ReadTextFile(const std::string& fileName, bool keepAccessTime, int lineCount, int linesToSkip = 0);

// File times are counted like Windows file times: 100-ns units since
// 1601-01-01 UTC. Points in time are std::chrono::system_clock time points
// (an instant; shown in local time).
using TFileTime = uint64_t;
using TZemDateTime = std::chrono::system_clock::time_point;

inline constexpr int ftLastAccess = 0;
inline constexpr int ftLastWrite = 1;
inline constexpr int ftCreation = 2;

// One time of the file (ftLastAccess, ftLastWrite, ftCreation; creation is
// the birth time where the file system records it, else the last write).
// False when the file is not found.
bool GetFileTimeOf(const std::string& fileName, TFileTime& time, int which);

// Sets the times selected by `whichSet` (bit 0 last access, bit 1 last write;
// bit 2, creation, cannot be set here and is ignored). With `create` a
// missing file is created first. False when the file cannot be opened or the
// times not set; raises EZemOSError instead when `raiseErrors`.
bool SetFileTimes(const std::string& fileName, TFileTime time, unsigned whichSet, bool raiseErrors, bool create);

// 1 when a is later than b by 2 seconds or more, -1 when earlier by 2
// seconds or more, else 0.
int CompareFileTimes(TFileTime a, TFileTime b);

TFileTime DateTimeToUtcFileTime(TZemDateTime time);
// The time point of a file time; the zero time point (1970) when it is out
// of the representable range.
TZemDateTime FileTimeToLocalDateTime(TFileTime time);
// The file's last write time; the zero time point when the file is missing.
TZemDateTime GetFileDate(const std::string& fileName);

// Version of one of our own binaries (marker text built into every binary
// that links this toolbox). Empty `file`: this module. flags 1: file
// version; 2: product version; 3: product version, "   (", file version,
// ")". An empty product version falls back to the file version. Empty when
// the file cannot be read or carries no marker.
std::string GetFileVersionString(int flags, const std::string& file = {});

// ---------------------------------------------------------------------------
// Processes

// The working-folder token that stands for the application's folder.
inline constexpr std::string_view kAppFolderToken = "<WideExtractFilePath(Path)>";

// Starts a program. With `application`, the arguments are `parameters` split
// like a command line; without it, `parameters` is the whole command line
// (program first). No shell is involved. `workingFolder` kAppFolderToken
// stands for the application's folder (the current folder when there is no
// application); empty keeps the current folder. `hidden` gives the program
// no terminal (standard streams on /dev/null). True with `process` holding
// the program; false with the last error set.
bool StartProcess(const std::string& application, const std::string& parameters,
                  platform::TProcessHandle& process, bool hidden, const std::string& workingFolder);

// Opens a file or web address with the desktop's default program
// (xdg-open). True when the opener was started.
bool ExecuteShell(const std::string& target);

// ---------------------------------------------------------------------------
// One-shot registry access. `path` is a key path, a backslash and the value
// name (everything after the last backslash).

// The REG_SZ/REG_EXPAND_SZ text; empty when the key or value is missing or
// not text. Never creates the key.
std::string ReadRegistryString(std::string_view path, platform::TRootKey root);
// Writes the value as REG_SZ (the number as decimal text), creating the key.
// True on success, else the last error is set.
bool WriteRegistryString(std::string_view path, std::string_view text, platform::TRootKey root);
bool WriteRegistryInteger(std::string_view path, long long number, platform::TRootKey root);

// ---------------------------------------------------------------------------
// Strings

// Wide strings are UTF-8 already: WideToUtf8 returns the text; Utf8ToWide
// replaces byte sequences that are not UTF-8 by U+FFFD.
std::string WideToUtf8(std::string_view text);
std::string Utf8ToWide(std::string_view text);

// Appends to `list` (not cleared) each part of `text` before a separator.
// With `trim`, parts are trimmed and the trimmed remainder after the last
// separator is appended too (empty when blank); without `trim` the text
// after the last separator is not appended.
void SplitString(std::string_view text, char separator, std::vector<std::string>& list, bool trim);

// Removes from both ends every byte that occurs in `set`.
std::string TrimCharSet(std::string_view text, std::string_view set);

// The lines of the text (CR LF or LF ended) without repetitions, the first
// occurrence kept, each followed by CR LF.
std::string RemoveDuplicateLines(std::string_view text);

// With one entry in `remove`: deletes its first occurrence in `list`.
// Otherwise deletes every entry of `list` that occurs in `remove`.
void RemoveListEntries(std::vector<std::string>& list, const std::vector<std::string>& remove);

// Replaces every case-insensitive occurrence of `oldText` (Unicode case
// folding); an empty `oldText` leaves the text unchanged.
std::string ReplaceAllText(std::string_view text, std::string_view oldText, std::string_view newText);
// ReplaceAllText for each entry of `list` in turn.
std::string ReplaceListEntries(std::string_view text, const std::vector<std::string>& list,
                               std::string_view newText);

// The text before the first CR LF; empty when there is none.
std::string GetFirstLine(std::string_view text);
// The text after the first CR LF; the text unchanged when there is none.
std::string DeleteFirstLine(std::string_view text);

// Every \ / : * ? < > | " , character 127 and control character replaced.
std::string MakeValidFileName(std::string_view text, char replacement);

// True for an address "local@domain.tld" (dot-separated atoms or quoted runs
// before "@", two or more labels of letters, digits and hyphens after it).
bool IsValidEmailAddress(std::string_view text);

// The text of a Windows error code; "Unknown" for 87 and 1332; for a code
// without text: "No error message for error code <n>: " and the lookup's
// own error text. One line.
std::string SysErrorMessageText(long code);

// The login name of the user running this process; empty when unknown.
std::string GetCurrentUserName();
// True when the user's language (LC_ALL, LC_MESSAGES, LANG) is German.
bool IsGermanUserLanguage();

// ---------------------------------------------------------------------------
// Access rights. The grant goes to the shared group of the mail users and the
// daemon (platform/security), never to everybody.

// Grants the group access to a file, or to a folder and everything below it
// (names starting with "." skipped, symbolic links not followed); the walk
// stops at the first failure. False for an empty path or any failure (last
// error set).
bool SetEveryoneRWEDAccessToFileOrFolderAndSubobjects(std::string_view path);
// The same grant on one file or folder, without the walk.
bool SetEveryoneRWEDAccessToFileOrFolder(std::string_view path);

// The reason of a failed grant above for an error message: for an unknown
// shared group (ERROR_NONE_MAPPED) the group's name and how to create it,
// else SysErrorMessageText of the code.
std::string AccessGrantErrorText(long errorCode);

// Exported by the add-in library for installers: the grant above for a
// null-terminated path; false for a null pointer.
extern "C" __attribute__((visibility("default"))) bool SetEveryoneRWEDAccessToFileOrFolderAndSubobjectsEXP(
    const char* path);
