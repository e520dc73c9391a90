// Internal helpers shared by the toolbox's source files.
#pragma once

#include <string>
#include <string_view>

namespace zemutils_detail {

// UTF-8 to UTF-16LE bytes; a byte that is not valid UTF-8 becomes U+FFFD.
std::string Utf8ToUtf16LEBytes(std::string_view text);
// UTF-16LE bytes to UTF-8; an unpaired surrogate becomes U+FFFD, an odd last
// byte is dropped.
std::string Utf16LEBytesToUtf8(std::string_view bytes);

// Appends UTF-8 text to a file as UTF-16LE, starting a new or empty file
// with the byte-order mark FF FE. The file is locked (flock) while written.
// Returns 0 or a Windows error code.
long AppendUtf16Text(const std::string& path, std::string_view text);

}  // namespace zemutils_detail
