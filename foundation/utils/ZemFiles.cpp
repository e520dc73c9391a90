// The text file stream, text file reading and writing, file times and the
// version marker reader.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ZemUtils.h"
#include "AsciiText.h"
#include "Unicode.h"
#include "ZemUtilsPrivate.h"

namespace fs = std::filesystem;
using platform::Utf16LeToUtf8;
using platform::Utf8ToUtf16LeBytes;

namespace {

// errno is copied first because the conversion, SetLastError and the message building below may
// overwrite it; the same saved value feeds both the error code and the strerror text.
[[noreturn]] void RaiseLastOSError(const std::string& what) {
  int savedErrno = errno;
  long code = platform::ErrnoToWinError(savedErrno);
  platform::SetLastError(code);
  throw EZemOSError(code, what + ": " + std::strerror(savedErrno));
}

// Case-insensitive test on the last four characters, so "DATA.CSV" matches while a name shorter
// than four characters never does.
bool EndsWithCsv(const std::string& fileName) {
  if (fileName.size() < 4) return false;
  return ascii::EqualsNoCase(std::string_view(fileName).substr(fileName.size() - 4), ".csv");
}

}  // namespace

// ---------------------------------------------------------------------------
// TZemFileStream

TZemFileStream::TZemFileStream(const std::string& fileName, bool append)
    : FFileName(fileName), FEncoding(EndsWithCsv(fileName) ? feUTF8 : feUTF16LE) {
  // The file is created when missing and opened read-write, because one stream both writes and
  // reads with the same handle.
  FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (FHandle < 0) RaiseLastOSError("cannot open file " + fileName);
  // Windows opens these files without sharing; here writers queue instead.
  if (::flock(FHandle, LOCK_EX) != 0) {
    // close can overwrite errno, so the lock failure's errno is saved and restored before it is
    // reported; the truncate and seek failures below do the same.
    int savedErrno = errno;
    ::close(FHandle);
    errno = savedErrno;
    RaiseLastOSError("cannot lock file " + fileName);
  }
  // Truncate only once the lock is held, so that a writer still busy with
  // the file never loses what it is writing.
  if (!append && ::ftruncate(FHandle, 0) != 0) {
    int savedErrno = errno;
    ::close(FHandle);
    errno = savedErrno;
    RaiseLastOSError("cannot truncate file " + fileName);
  }
  // In append mode the offset starts at the end, so Position() is nonzero for a non-empty file and
  // WriteWideString then writes no byte order mark.
  if (append && ::lseek(FHandle, 0, SEEK_END) < 0) {
    int savedErrno = errno;
    ::close(FHandle);
    errno = savedErrno;
    RaiseLastOSError("cannot seek in file " + fileName);
  }
}

TZemFileStream::~TZemFileStream() {
  // The handle is closed only when valid, and closing also releases the flock taken in the
  // constructor.
  if (FHandle >= 0) ::close(FHandle);  // closing releases the lock
}

int64_t TZemFileStream::Position() const {
  off_t position = ::lseek(FHandle, 0, SEEK_CUR);
  if (position < 0) RaiseLastOSError("cannot seek in file " + FFileName);
  // The kernel offset is ahead of the logical position by the bytes read ahead but not yet used.
  // Example: offset 65536, buffer 65536 bytes, FReadPos 10 gives 65536 - 65526 = 10.
  return static_cast<int64_t>(position) - static_cast<int64_t>(FReadBuffer.size() - FReadPos);
}

int64_t TZemFileStream::Size() const {
  struct stat info {};
  // The size comes from the open handle, so it includes bytes written through this stream that
  // have not been read back.
  if (::fstat(FHandle, &info) != 0) RaiseLastOSError("cannot read size of file " + FFileName);
  return info.st_size;
}

void TZemFileStream::Seek(int64_t position) {
  // Read-ahead bytes belong to the old position, so they are discarded before the kernel offset
  // moves.
  FReadBuffer.clear();
  FReadPos = 0;
  if (::lseek(FHandle, static_cast<off_t>(position), SEEK_SET) < 0)
    RaiseLastOSError("cannot seek in file " + FFileName);
}

void TZemFileStream::DropReadBuffer() {
  // Unused read-ahead bytes are given back by seeking to the logical position, so a following
  // write lands right after the last unit returned and not after the read-ahead.
  if (FReadPos < FReadBuffer.size()) Seek(Position());
  FReadBuffer.clear();
  FReadPos = 0;
}

void TZemFileStream::WriteString(std::string_view text) {
  // Writes follow reads at the logical position; without this they would land past the bytes
  // already buffered.
  DropReadBuffer();
  size_t written = 0;
  while (written < text.size()) {
    // write may store fewer bytes than asked, so the loop continues from `written`; EINTR retries
    // the same call.
    ssize_t n = ::write(FHandle, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError("cannot write file " + FFileName);
    }
    written += static_cast<size_t>(n);
  }
}

void TZemFileStream::WriteWideString(std::string_view text) {
  DropReadBuffer();
  std::string bytes;
  // A byte order mark (UTF-8 for CSV files, UTF-16LE otherwise) is written only when the stream
  // stands at offset 0, so appending to a non-empty file adds none.
  if (Position() == 0) bytes = FEncoding == feUTF8 ? "\xEF\xBB\xBF" : "\xFF\xFE";
  // The text is taken as UTF-8: it is written unchanged for UTF-8 files and converted to UTF-16LE
  // bytes for the rest.
  bytes += FEncoding == feUTF8 ? std::string(text) : Utf8ToUtf16LeBytes(text);
  WriteString(bytes);
}

std::string TZemFileStream::ReadString(bool fromStart) {
  if (fromStart) Seek(0);
  // Units already buffered by ReadUnit come first, so mixing ReadLine and ReadString loses
  // nothing.
  std::string result = FReadBuffer.substr(FReadPos);
  FReadBuffer.clear();
  FReadPos = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(FHandle, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError("cannot read file " + FFileName);
    }
    if (n == 0) break;
    result.append(chunk, static_cast<size_t>(n));
  }
  return result;
}

// The raw bytes, including any byte order mark at the start, are passed to the converter as they
// are.
std::string TZemFileStream::ReadWideString(bool fromStart) { return Utf16LeToUtf8(ReadString(fromStart)); }

bool TZemFileStream::ReadUnit(bool wide, unsigned& unit) {
  size_t unitSize = wide ? 2 : 1;
  // The buffer is refilled until one whole unit (1 byte, or 2 when wide) is available; consumed
  // bytes are erased first so the buffer does not keep growing.
  while (FReadBuffer.size() - FReadPos < unitSize) {
    FReadBuffer.erase(0, FReadPos);
    FReadPos = 0;
    char chunk[65536];
    ssize_t n = ::read(FHandle, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError("cannot read file " + FFileName);
    }
    // At end of file the unit is not set and any partial bytes stay in the buffer.
    if (n == 0) return false;  // a lone last byte of a UTF-16 file is dropped
    FReadBuffer.append(chunk, static_cast<size_t>(n));
  }
  unit = static_cast<unsigned char>(FReadBuffer[FReadPos]);
  // Wide units are little-endian: bytes 0x41 0x00 give unit 0x0041.
  if (wide) unit |= static_cast<unsigned>(static_cast<unsigned char>(FReadBuffer[FReadPos + 1])) << 8;
  FReadPos += unitSize;
  return true;
}

// Returns the number of units consumed including the line end, or -1 when the file had no units
// left. Example: "ab\r\n" gives line "ab" and 4; an empty line "\n" gives "" and 1.
long TZemFileStream::ReadLineUnits(bool wide, std::string& line) {
  std::string units;  // raw bytes of the line
  long count = 0;
  unsigned unit = 0;
  auto append = [&](unsigned u) {
    units += static_cast<char>(u & 0xFF);
    if (wide) units += static_cast<char>(u >> 8);
  };
  bool any = false;
  while (ReadUnit(wide, unit)) {
    any = true;
    ++count;
    // Only the low 8 bits are compared in narrow mode, while in wide mode the whole 16-bit unit
    // must equal 10, so a UTF-16 character such as U+0A0A is no line end.
    if (unit == '\n') break;
    if (unit == '\r') {
      unsigned next = 0;
      // A CR as the very last unit of the file is kept in the line.
      if (!ReadUnit(wide, next)) {
        append(unit);
        break;
      }
      ++count;
      if (next == '\n') break;
      // A CR without LF stays in the line together with what follows it.
      append(unit);
      append(next);
      continue;
    }
    append(unit);
  }
  // Wide lines are collected as raw UTF-16LE bytes and converted once, so surrogate pairs are not
  // split.
  line = wide ? Utf16LeToUtf8(units) : units;
  return any ? count : -1;
}

long TZemFileStream::ReadLine(std::string& line) { return ReadLineUnits(false, line); }
long TZemFileStream::ReadWideLine(std::string& line) { return ReadLineUnits(true, line); }

// ---------------------------------------------------------------------------
// Whole-file helpers

namespace {

long WriteToFile(const std::string& fileName, std::string_view text, bool append, bool wide) {
  std::string folder = fs::path(fileName).parent_path().string();
  // A bare file name has no parent part and is refused with ERROR_PATH_NOT_FOUND, just like a
  // folder that cannot be created.
  if (folder.empty() || !LongForceDirectories(folder)) {
    platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
    return platform::ERROR_PATH_NOT_FOUND;
  }
  try {
    // The stream lives only inside this block, so the file is closed and its lock released before
    // success is returned.
    TZemFileStream stream(fileName, append);
    if (wide)
      stream.WriteWideString(text);
    else
      stream.WriteString(text);
  } catch (const EZemOSError& error) {
    // Only EZemOSError is turned into a return code; any other exception passes to the caller.
    return error.ErrorCode();
  }
  return platform::ERROR_SUCCESS;
}

}  // namespace

long WriteStringToFile(const std::string& fileName, std::string_view text, bool append) {
  return WriteToFile(fileName, text, append, false);
}

long WriteWideStringToFile(const std::string& fileName, std::string_view text, bool append) {
  return WriteToFile(fileName, text, append, true);
}

std::string ReadTextFile(const std::string& fileName, bool keepAccessTime, int lineCount, int linesToSkip) {
  struct stat before {};
  // A missing path or a folder gives an empty result; the stat is kept so the access time can be
  // restored later.
  if (::stat(fileName.c_str(), &before) != 0 || S_ISDIR(before.st_mode)) return {};
  std::string bytes;
  {
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // Read errors other than EINTR end the loop, so a failing read returns what was read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::string text;
  // A UTF-16LE mark leads to conversion to UTF-8, and a UTF-8 mark is stripped; text without a
  // mark is used as it is.
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
    text = Utf16LeToUtf8(std::string_view(bytes).substr(2));
  else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text = bytes.substr(3);
  else
    text = std::move(bytes);

  // Line ends: LF or CR LF; a lone CR stays in the line.
  size_t position = 0;
  auto nextLine = [&](std::string* line) {
    if (position >= text.size()) return false;
    size_t lf = text.find('\n', position);
    size_t end = lf == std::string::npos ? text.size() : lf;
    // CR is trimmed only when a LF follows it. "a\r\nb" yields "a", then "b"; a trailing "x\r"
    // with no LF stays "x\r".
    size_t lineEnd = end > position && text[end - 1] == '\r' && lf != std::string::npos ? end - 1 : end;
    if (line != nullptr) line->assign(text, position, lineEnd - position);
    position = lf == std::string::npos ? text.size() : lf + 1;
    return true;
  };
  // Skipping stops early at end of text; the loop body is empty because nextLine does the work.
  for (int i = 0; i < linesToSkip && nextLine(nullptr); ++i) {
  }
  std::string result;
  if (lineCount < 0) {
    // With a negative count the rest is returned unchanged, with its original line ends.
    result = text.substr(std::min(position, text.size()));
  } else {
    std::string line;
    // Each returned line is followed by CR LF, the last one too, so two lines "a" and "b" give
    // "a\r\nb\r\n".
    for (int i = 0; i < lineCount && nextLine(&line); ++i) {
      result += line;
      result += "\r\n";
    }
  }

  if (keepAccessTime) {
    // The access time is set back to its value from before the read, while UTIME_OMIT leaves the
    // modification time unchanged.
    struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
    if (::utimensat(AT_FDCWD, fileName.c_str(), times, 0) != 0)
      RaiseLastOSError("cannot restore the access time of " + fileName);
  }
  return result;
}

// ---------------------------------------------------------------------------
// File times

namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

TFileTime TimespecToFileTime(const struct timespec& time) {
  // Seconds go to 100-ns units and nanoseconds are truncated: 1 s plus 150 ns gives the epoch
  // constant plus 10000001.
  return static_cast<TFileTime>(kUnixEpochAsFileTime + static_cast<int64_t>(time.tv_sec) * 10000000LL +
                                time.tv_nsec / 100);
}

struct timespec FileTimeToTimespec(TFileTime time) {
  int64_t sinceEpoch = static_cast<int64_t>(time) - kUnixEpochAsFileTime;
  int64_t seconds = sinceEpoch / 10000000LL;
  // C++ division truncates toward zero, so a negative remainder is moved into the previous second:
  // -5 units gives {-1 s, 999999500 ns}.
  int64_t rest = sinceEpoch % 10000000LL;
  if (rest < 0) {
    rest += 10000000LL;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

}  // namespace

bool GetFileTimeOf(const std::string& fileName, TFileTime& time, int which) {
  struct statx info {};
  if (::statx(AT_FDCWD, fileName.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  auto convert = [](const struct statx_timestamp& t) {
    return TimespecToFileTime({static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
  };
  switch (which) {
    case ftLastAccess: time = convert(info.stx_atime); break;
    // When the file system reports no birth time, the creation time falls back to the modification
    // time.
    case ftCreation: time = convert((info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime); break;
    // Any `which` other than last access or creation reads the modification time.
    default: time = convert(info.stx_mtime); break;
  }
  return true;
}

bool SetFileTimes(const std::string& fileName, TFileTime time, unsigned whichSet, bool raiseErrors, bool create) {
  // With `create` the file is created when missing; otherwise it must already exist.
  int fd = ::open(fileName.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (raiseErrors) RaiseLastOSError("cannot open file " + fileName);
    platform::SetLastErrorFromErrno();
    return false;
  }
  struct timespec omit = {0, UTIME_OMIT};
  // Bit 1 sets the access time and bit 2 the modification time; a bit left clear keeps that time
  // as it is through UTIME_OMIT.
  struct timespec times[2] = {(whichSet & 1) ? FileTimeToTimespec(time) : omit,
                              (whichSet & 2) ? FileTimeToTimespec(time) : omit};
  int rc = ::futimens(fd, times);
  // errno is saved before close, which may change it.
  int savedErrno = errno;
  ::close(fd);
  if (rc != 0) {
    errno = savedErrno;
    if (raiseErrors) RaiseLastOSError("cannot set the times of " + fileName);
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

int CompareFileTimes(TFileTime a, TFileTime b) {
  constexpr TFileTime kTwoSeconds = 20000000ULL;
  // Differences under two seconds count as equal: 30000000 against 15000000 differ by 15000000
  // units and give 0.
  if (a >= b && a - b >= kTwoSeconds) return 1;
  if (b > a && b - a >= kTwoSeconds) return -1;
  return 0;
}

TFileTime DateTimeToUtcFileTime(TZemDateTime time) {
  auto units = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
      time.time_since_epoch());
  int64_t value = units.count() + kUnixEpochAsFileTime;
  // Times before the file-time origin are clamped to 0.
  return value < 0 ? 0 : static_cast<TFileTime>(value);
}

TZemDateTime FileTimeToLocalDateTime(TFileTime time) {
  using TUnits = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  int64_t sinceEpoch = static_cast<int64_t>(time) - kUnixEpochAsFileTime;
  // The clock's own range (nanoseconds in 64 bits) ends some 292 years from 1970.
  constexpr int64_t kLimit = std::chrono::duration_cast<TUnits>(TZemDateTime::duration::max()).count();
  // Values the clock cannot hold give a default time point, the clock's epoch.
  if (time > static_cast<TFileTime>(INT64_MAX) || sinceEpoch > kLimit || sinceEpoch < -kLimit) return {};
  return TZemDateTime(std::chrono::duration_cast<TZemDateTime::duration>(TUnits(sinceEpoch)));
}

TZemDateTime GetFileDate(const std::string& fileName) {
  TFileTime time = 0;
  // On failure the default time point is returned; the OS error stays as set by GetFileTimeOf.
  if (!GetFileTimeOf(fileName, time, ftLastWrite)) return {};
  return FileTimeToLocalDateTime(time);
}

// ---------------------------------------------------------------------------
// Version markers

namespace {

// The value after the first "<key>" that is followed by digits and dots and a
// NUL (the search key itself, also in the binary, is followed by NUL at once).
std::string FindMarker(const std::string& fileName, std::string_view key) {
  // An unreadable file gives an empty value, the same as a file without the marker.
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string window;
  char chunk[1 << 16];
  std::string found;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while ((at = window.find(key, at)) != std::string::npos) {
      size_t k = at + key.size();
      // At most 64 digits and dots are read after a key before the match is given up.
      while (k < window.size() && k - at - key.size() < 64 && (std::isdigit(static_cast<unsigned char>(window[k])) ||
                                                               window[k] == '.'))
        ++k;
      // A value reaching the end of the window is checked again after the next chunk, because the
      // window is then trimmed to start at this key.
      if (k >= window.size()) break;  // the value may go on in the next chunk
      if (window[k] == '\0' && k > at + key.size()) {
        found = window.substr(at + key.size(), k - at - key.size());
        break;
      }
      // A key that is not followed by digits and a NUL is skipped, and the search goes on from the
      // next byte.
      ++at;
    }
    if (!found.empty()) break;
    // Keep enough of the end for a marker cut in two by the chunk border.
    size_t keep = key.size() + 64;
    // When no match waits for more data, only the last key length plus 64 bytes are kept, enough
    // to finish a key or value cut at the chunk border.
    if (at != std::string::npos && at < window.size())
      window.erase(0, at);
    else if (window.size() > keep)
      window.erase(0, window.size() - keep);
  }
  ::close(fd);
  return found;
}

}  // namespace

std::string GetFileVersionString(int flags, const std::string& file) {
  // An empty name means the running module's own file.
  std::string fileName = file.empty() ? GetModuleFilePath() : file;
  std::string fileVersion = FindMarker(fileName, "MAILVANE-FILEVERSION=");
  // Flag 2 returns the product version and flag 3 the product version with the file version in
  // parentheses; each falls back to the file version when no product version is found, and any
  // other flag returns the file version.
  if (flags == 2 || flags == 3) {
    std::string productVersion = FindMarker(fileName, "MAILVANE-PRODUCTVERSION=");
    if (productVersion.empty()) return fileVersion;
    if (flags == 2) return productVersion;
    return fileVersion.empty() ? productVersion : productVersion + "   (" + fileVersion + ")";
  }
  return fileVersion;
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::SetLastErrorFromErrno();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // `bytes` is changed only on success; on failure it keeps its earlier content.
  bytes = std::move(content);
  return true;
}

bool ReplaceFileContent(const std::string& path, std::string_view bytes, unsigned mode, std::string* error) {
  const auto fail = [&](const std::string& what, const std::string& subject) {
    // Each call reads errno as it stands when fail runs, so callers restore errno before calling
    // it.
    const int code = errno;
    platform::SetLastError(platform::ErrnoToWinError(code));
    if (error != nullptr) *error = what + " " + subject + ": " + std::strerror(code);
    return false;
  };
  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      errno = ec.value();
      return fail("cannot create folder", target.parent_path().string());
    }
  }
  std::string temp = path + ".XXXXXX";
  // The temporary file sits next to the target, on the same file system, so the rename below
  // replaces the target in one step.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("cannot create", temp);
  if (mode == 0) {
    struct stat old {};
    // Mode 0 keeps the permission bits of an existing target and uses 0644 for a new one.
    mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  }
  // fchmod is needed because mkstemp creates the file with mode 0600.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the rename, so the name never points to unwritten content.
  ok = ok && ::fsync(fd) == 0;
  // close runs even after a failure, because it is evaluated before `ok`.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    const int code = errno;
    ::unlink(temp.c_str());
    errno = code;
    return fail("cannot write", temp);
  }
  // rename replaces an existing target, so readers see either the old content or the new, never a
  // partly written file.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    errno = code;
    return fail("cannot replace", path);
  }
  return true;
}
