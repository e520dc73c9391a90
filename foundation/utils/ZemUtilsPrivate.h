// Internal helpers shared by the toolbox's source files.
#pragma once

#include <string>
#include <string_view>

namespace zemutils_detail {

// Appends UTF-8 text to a file as UTF-16LE, starting a new or empty file
// with the byte-order mark FF FE. The file is locked (flock) while written.
// Returns 0 or a Windows error code.
long AppendUtf16Text(const std::string& path, std::string_view text);

}  // namespace zemutils_detail
