// Message files named on mailvane-check's command line, shared by the spam and virus modes.
#include "MessageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// What a file that is not a regular file is, for error texts.
std::string FileKind(const fs::file_status& status) {
  // fs::status follows symbolic links, so this names the type of the link's target for the path
  // given on the command line.
  switch (status.type()) {
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::directory: return "a folder";
    default: return "not a regular file";
  }
}

// The same texts, from a stat mode, for ReadMessageFile's check of the opened descriptor; the two
// lists must stay alike so the errors read the same.
std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// `size` comes formatted by the caller, either an exact count or "more than N bytes"; the "(16
// MiB)" text holds only while kMaxMessageBytes is 16 × 1024 × 1024.
std::string TooLargeText(const std::string& path, const std::string& size) {
  return "cannot check " + path + ": " + size + " is above the limit of " + std::to_string(kMaxMessageBytes) +
         " bytes (16 MiB)";
}

}  // namespace

bool ReadMessageFile(const std::string& path, std::string& text, std::string& error) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Closes the descriptor on every return, the successful one inside the read loop included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat on the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "cannot check " + path + ": " + FileKind(st.st_mode) + ", not a regular file";
    return false;
  }
  // A file of exactly kMaxMessageBytes is accepted.
  if (static_cast<unsigned long long>(st.st_size) > kMaxMessageBytes) {
    error = TooLargeText(path, std::to_string(st.st_size) + " bytes");
    return false;
  }
  // `text` is cleared only after the checks pass; a failure before this leaves it as the caller
  // gave it.
  text.clear();
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file; an empty file yields empty text and true.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) {
      error = TooLargeText(path, "more than " + std::to_string(kMaxMessageBytes) + " bytes");
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Appends to `out` without clearing it; a failure in the second Maildir folder leaves the first
// folder's files already added.
bool CollectMessageFiles(const std::string& path, std::vector<std::string>& out, std::string& error) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = "cannot open " + path + ": " + (ec ? ec.message() : std::string("no such file or folder"));
    return false;
  }
  if (fs::is_regular_file(status)) {
    out.push_back(path);
    return true;
  }
  if (!fs::is_directory(status)) {
    error = "cannot check " + path + ": " + FileKind(status) + ", not a regular file or folder";
    return false;
  }
  std::vector<fs::path> folders;
  std::error_code curError, newError;
  // A Maildir needs both cur and new; an error checking either counts as not a folder, and the
  // path is then read as a plain folder. Other subfolders such as tmp are not read.
  if (fs::is_directory(fs::path(path) / "cur", curError) && fs::is_directory(fs::path(path) / "new", newError)) {
    folders = {fs::path(path) / "cur", fs::path(path) / "new"};
  } else {
    folders = {fs::path(path)};
  }
  for (const fs::path& folder : folders) {
    std::vector<std::string> files;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      error = "cannot read folder " + folder.string() + ": " + ec.message();
      return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        error = "cannot read folder " + folder.string() + ": " + ec.message();
        return false;
      }
      // Subfolders are not entered, and an entry whose type cannot be read is skipped without an
      // error.
      if (it->is_regular_file(ec)) files.push_back(it->path().string());
    }
    // Sorting within each folder gives a fixed order whatever the directory order, with all of cur
    // before new.
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return true;
}
