// Text encodings: UTF-8 (the system's text) and UTF-16LE (what registry
// string data and some files hold). Malformed input never fails: it becomes
// U+FFFD, so text from outside can always be carried on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Decodes one UTF-8 sequence at `pos` and advances past it; a malformed
// sequence (overlong forms, surrogates, values above U+10FFFF included)
// yields U+FFFD and advances by one byte.
char32_t DecodeUtf8(std::string_view text, size_t& pos);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// UTF-16LE bytes to UTF-8; with `stopAtNull` the text ends at the first null
// code unit. An unpaired surrogate becomes U+FFFD; an odd last byte is ignored.
std::string Utf16LeToUtf8(const uint8_t* data, size_t size, bool stopAtNull = true);
std::string Utf16LeToUtf8(std::string_view bytes, bool stopAtNull = false);
// UTF-8 to UTF-16LE bytes, with a terminating null code unit when `addNull`.
std::vector<uint8_t> Utf8ToUtf16Le(std::string_view text, bool addNull = true);
// The same as a byte string, without a terminating null.
std::string Utf8ToUtf16LeBytes(std::string_view text);
// Length of a UTF-8 text in UTF-16 code units.
size_t Utf16Length(std::string_view text);

}  // namespace platform
