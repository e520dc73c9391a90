// Case-insensitive comparison and case mapping of ASCII text.
//
// Only the letters A-Z and a-z are folded; every other byte (UTF-8 sequences
// included) is compared and kept as it is, whatever the C locale says. This
// is what protocol names, header names, switches and file names of the
// product need; it is not a language-aware comparison.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with A-Z mapped to a-z (LowerCase) or a-z to A-Z (UpperCase).
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);

// True when `a` and `b` are equal but for the case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, ignoring the case of ASCII letters.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// <0, 0 or >0 as `a` sorts before, with or after `b` when ASCII letters are
// compared in lower case (bytes as unsigned values).
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace ascii
