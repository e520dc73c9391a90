// Internal helpers of the toolbox: UTF-16 conversion and appending UTF-16
// text to a locked file.
#include "ZemUtilsPrivate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "WinError.h"

namespace zemutils_detail {

namespace {

void AppendUtf16Unit(std::string& out, unsigned unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

void AppendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`; returns U+FFFD and advances one byte
// for anything malformed (overlong forms, surrogates and values above
// U+10FFFF included).
unsigned DecodeUtf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned codePoint = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  static const unsigned kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return codePoint;
}

}  // namespace

std::string Utf8ToUtf16LEBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  size_t i = 0;
  while (i < text.size()) {
    unsigned codePoint = DecodeUtf8(text, i);
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      AppendUtf16Unit(out, 0xD800 | (codePoint >> 10));
      AppendUtf16Unit(out, 0xDC00 | (codePoint & 0x3FF));
    } else {
      AppendUtf16Unit(out, codePoint);
    }
  }
  return out;
}

std::string Utf16LEBytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unitAt = [&](size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[k + 1])) << 8);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    unsigned unit = unitAt(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size() && unitAt(i) >= 0xDC00 && unitAt(i) <= 0xDFFF) {
      unsigned low = unitAt(i);
      i += 2;
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

long AppendUtf16Text(const std::string& path, std::string_view text) {
  std::error_code error;
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return platform::ERROR_PATH_NOT_FOUND;
  std::filesystem::create_directories(folder, error);
  if (error) return platform::ERROR_PATH_NOT_FOUND;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return platform::SetLastErrorFromErrno();
  long result = platform::ERROR_SUCCESS;
  if (::flock(fd, LOCK_EX) != 0) result = platform::SetLastErrorFromErrno();
  struct stat info {};
  std::string bytes;
  if (result == platform::ERROR_SUCCESS && ::fstat(fd, &info) == 0 && info.st_size == 0) bytes = "\xFF\xFE";
  bytes += Utf8ToUtf16LEBytes(text);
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
