// Special folders, path rules and file-system helpers of the toolbox.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "System.h"
#include "AsciiText.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

long SetLastErrorFrom(const std::error_code& error) {
  long code = platform::ErrnoToWinError(error.value());
  platform::SetLastError(code);
  return code;
}

}  // namespace

std::string GetSpecialFolderPath(int kind) {
  switch (kind) {
    case CSIDL_DESKTOP:
    case CSIDL_APPDATA:
    case CSIDL_COMMON_APPDATA:
    case CSIDL_PROGRAM_FILES_COMMON:
      return platform::GetSpecialFolder(kind);
    default:
      return {};
  }
}

std::string GetAppDataFolder(int kind, std::string_view name, bool create) {
  std::string folder = GetSpecialFolderPath(kind);
  if (folder.empty()) return {};
  std::string subFolder = name == "APPLICATION.TITLE" ? GetApplicationTitle() : std::string(name);
  std::string result = IncludeTrailingChar(CombinePath(CombinePath(folder, "ZEM Software"), subFolder), '/');
  if (create && !LongDirectoryExists(result)) LongForceDirectories(result);
  return result;
}

std::string GetUserProfilePath() { return IncludeTrailingChar(platform::GetUserProfileFolder(), '/'); }

std::string GetModuleFilePath() {
  static const char kAnchor = 0;
  return platform::GetModuleFileOfAddress(&kAnchor);
}

std::string GetModuleDirectory() {
  return IncludeTrailingChar(fs::path(GetModuleFilePath()).parent_path().string(), '/');
}

std::string GetTempDirectory() { return IncludeTrailingChar(platform::GetTempFolder(), '/'); }

std::string GetUniqueTempFileName(std::string_view extension) {
  // The tick count alone repeats within one millisecond; keep it strictly
  // increasing within the process so that two calls never give one name.
  static std::atomic<uint64_t> lastTick{0};
  uint64_t tick = platform::GetTickCount();
  uint64_t previous = lastTick.load();
  do {
    if (tick <= previous) tick = previous + 1;
  } while (!lastTick.compare_exchange_weak(previous, tick));
  std::string name = GetTempDirectory() + "zem_" + std::to_string(platform::GetCurrentThreadId()) +
                     std::to_string(tick);
  if (!extension.empty() && extension.front() != '.') name += '.';
  name += extension;
  return name;
}

bool CreateFileExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    platform::SetLastError(errno == EEXIST ? platform::ERROR_FILE_EXISTS : platform::ErrnoToWinError(errno));
    return false;
  }
  ::close(fd);
  return true;
}

std::string CreateUniqueTempFile(std::string_view extension, std::string_view folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = GetUniqueTempFileName(extension);
    if (!folder.empty())
      name = CombinePath(IncludeTrailingChar(folder, '/'), fs::path(name).filename().string());
    if (CreateFileExclusive(name)) return name;
    if (platform::GetLastError() != platform::ERROR_FILE_EXISTS) return {};
  }
  return {};
}

std::string CombinePath(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  if (base.empty() || IsAbsolutePath(relative)) return std::string(relative);
  if (relative.size() >= 2 && relative[0] == '.' && IsSeparator(relative[1])) relative.remove_prefix(1);
  if (!relative.empty() && IsSeparator(relative[0])) relative.remove_prefix(1);
  std::string result(base);
  char last = result.back();
  if (last != '/' && last != '\\' && last != ':') result += '/';
  result += relative;
  return result;
}

bool IsAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  return path.size() >= 2 && path[1] == ':';
}

std::string IncludeTrailingChar(std::string_view text, char c) {
  std::string result(text);
  if (!result.empty() && result.back() != c) result += c;
  return result;
}

bool HasFileExtension(std::string_view file, std::string_view extension) {
  std::string wanted(extension);
  if (wanted.empty() || wanted.front() != '.') wanted.insert(wanted.begin(), '.');
  // The extension of the last name in the path, dot included.
  size_t nameStart = file.find_last_of("/\\:");
  std::string_view name = nameStart == std::string_view::npos ? file : file.substr(nameStart + 1);
  size_t dot = name.rfind('.');
  std::string_view actual = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return ascii::EqualsNoCase(actual, wanted);
}

std::string ToLongPath(std::string_view path) { return std::string(path); }

int64_t LongGetFileSize(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    if (path.empty()) errno = ENOENT;
    platform::SetLastErrorFromErrno();
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return -1;
  }
  return static_cast<int64_t>(info.st_size);
}

bool LongFileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool LongDirectoryExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool LongForceDirectories(const std::string& path) {
  if (path.empty()) {
    platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::error_code error;
  fs::create_directories(path, error);
  if (error) {
    SetLastErrorFrom(error);
    return false;
  }
  if (!LongDirectoryExists(path)) {
    platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool LongDeleteFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool LongRemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool DirectoryIsEmpty(const std::string& folder) {
  // A Windows share root "\\server\share" is never empty.
  if (folder.size() > 2 && folder[0] == '\\' && folder[1] == '\\') {
    std::string_view rest = std::string_view(folder).substr(2);
    if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    size_t slash = rest.find('\\');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size() &&
        rest.find('\\', slash + 1) == std::string_view::npos)
      return false;
  }
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return true;
  return it == fs::directory_iterator();
}

bool IsDriveRoot(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return fs::path(trimmed).parent_path() == fs::path(trimmed);
}

namespace {

// Clears the read-only attribute of the entry `name` of the open folder
// `folder`. A symbolic link has no attributes of its own and is never
// followed: nothing is changed for it. True when nothing was needed or the
// change succeeded.
bool ClearAttributesAt(int folder, const char* name, uint32_t attributes) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  if (S_ISLNK(info.st_mode)) return true;
  const bool readOnly = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || !readOnly) return true;
  // AT_SYMLINK_NOFOLLOW: should the entry have been swapped for a link since
  // the check, the call fails instead of changing the link's target.
  if (::fchmodat(folder, name, (info.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// Deletes the entries of the open folder `folder` (the descriptor is
// consumed): files and links are unlinked, sub-folders not starting with "."
// are emptied and removed. Every step works relative to an open folder and
// never follows a symbolic link, so nothing outside the tree is touched even
// when entries are swapped for links meanwhile.
void DeleteEntriesOf(int folder, bool raiseErrors) {
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  struct TCloser {
    DIR* Listing;
    ~TCloser() { ::closedir(Listing); }
  } closer{listing};
  while (dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (name[0] == '.') continue;
      const int sub = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      DeleteEntriesOf(sub, false);
      ::unlinkat(folder, name, AT_REMOVEDIR);
      continue;
    }
    if (::unlinkat(folder, name, 0) == 0 || !raiseErrors) continue;
    ClearAttributesAt(folder, name, FILE_ATTRIBUTE_READONLY);
    if (::unlinkat(folder, name, 0) != 0) {
      const long code = platform::ErrnoToWinError(errno);
      platform::SetLastError(code);
      throw EZemOSError(code, SysErrorMessageText(code));
    }
  }
}

// The parent folder of `path` and its last name ("." parent for a bare name).
void SplitLastName(const std::string& path, std::string& parent, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    name = trimmed;
  } else {
    parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    name = trimmed.substr(slash + 1);
  }
}

// The tree deletion behind DeleteDirectoryTree and DeleteOwnedDirectoryTree.
// `owner` -1: any owner.
bool DeleteTree(const std::string& folder, bool raiseErrors, int64_t owner) {
  if (folder.empty()) {
    platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string parentPath, name;
  SplitLastName(folder, parentPath, name);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    if (owner >= 0) {
      // A link where a folder of ours should be is not ours to touch.
      platform::SetLastError(platform::ERROR_ACCESS_DENIED);
      return false;
    }
    // A link named as the folder is removed as a link; its target stays.
    return LongDeleteFile(folder);
  }
  const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  // Checked on the open folder itself, so a swap after the lstat is caught.
  struct stat opened {};
  if (::fstat(handle, &opened) != 0 || (owner >= 0 && static_cast<int64_t>(opened.st_uid) != owner)) {
    ::close(handle);
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return false;
  }
  DeleteEntriesOf(handle, raiseErrors);
  if (IsDriveRoot(folder)) return false;
  // Removed through its parent, by name and without following a link: a
  // folder swapped for a link meanwhile makes this fail.
  const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  struct stat now {};
  bool removed = false;
  if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::SetLastErrorFromErrno();
  } else if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
  } else if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    platform::SetLastErrorFromErrno();
  } else {
    removed = true;
  }
  ::close(parent);
  return removed;
}

}  // namespace

bool ClearFileAttributes(const std::string& path, uint32_t attributes) {
  std::string parent, name;
  SplitLastName(path, parent, name);
  if (name.empty()) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  const bool cleared = ClearAttributesAt(folder, name.c_str(), attributes);
  ::close(folder);
  return cleared;
}

bool DeleteDirectoryTree(const std::string& folder, bool raiseErrors) { return DeleteTree(folder, raiseErrors, -1); }

bool DeleteOwnedDirectoryTree(const std::string& folder, uint32_t ownerUid, bool raiseErrors) {
  return DeleteTree(folder, raiseErrors, static_cast<int64_t>(ownerUid));
}
