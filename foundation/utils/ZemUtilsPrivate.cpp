// Internal helper of the toolbox: appending UTF-16 text to a locked file.
#include "ZemUtilsPrivate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Unicode.h"
#include "WinError.h"

namespace zemutils_detail {

// Returns ERROR_SUCCESS or an error code. A path with no folder part, such as "log.txt", fails
// with ERROR_PATH_NOT_FOUND before any file is opened, and so does a folder that cannot be
// created.
long AppendUtf16Text(const std::string& path, std::string_view text) {
  std::error_code error;
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return platform::ERROR_PATH_NOT_FOUND;
  std::filesystem::create_directories(folder, error);
  if (error) return platform::ERROR_PATH_NOT_FOUND;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return platform::SetLastErrorFromErrno();
  long result = platform::ERROR_SUCCESS;
  // A failed lock is recorded and skips every later write, but the descriptor is still closed
  // below, and closing it also releases the lock.
  if (::flock(fd, LOCK_EX) != 0) result = platform::SetLastErrorFromErrno();
  struct stat info {};
  std::string bytes;
  // The mark is added only while the lock is held and only to a zero-length file, so two appenders
  // cannot both write one.
  if (result == platform::ERROR_SUCCESS && ::fstat(fd, &info) == 0 && info.st_size == 0) bytes = "\xFF\xFE";
  bytes += platform::Utf8ToUtf16LeBytes(text);
  size_t written = 0;
  while (result == platform::ERROR_SUCCESS && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = platform::SetLastErrorFromErrno();
    } else {
      written += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace zemutils_detail
