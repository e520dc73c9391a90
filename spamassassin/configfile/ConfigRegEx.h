// Private: the regular-expression matching the preference file relies on.
//
// Every pattern is matched case-insensitively on bytes (the file may hold
// text that is not UTF-8), with ^ matching at the start of every line, the
// dot matching no line break (CR, LF or CR LF), and replacements taken as
// literal text: the lines written here contain "$" and "\" that must not be
// read as references.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace configregex {

struct TMatch {
  size_t Start = 0;
  size_t End = 0;
  // Sub-matches 0..n; an unset group is empty.
  std::vector<std::string> Groups;
};

// Every non-overlapping match in order. Throws std::invalid_argument when
// the pattern does not compile.
std::vector<TMatch> FindAll(std::string_view pattern, std::string_view text);
// For every non-overlapping match in order: the first of `groups` that took
// part, as its position in `groups` and its text (a view into `text`).
// Matches where none of them took part are skipped. Cheaper than FindAll
// for a pattern of many alternatives: no group is copied.
void ForEachFirstSetGroup(std::string_view pattern, std::string_view text, const std::vector<long>& groups,
                          const std::function<void(size_t which, std::string_view groupText)>& onMatch);
bool IsMatch(std::string_view pattern, std::string_view text);
// Every match replaced by `literal`.
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view literal);

}  // namespace configregex
