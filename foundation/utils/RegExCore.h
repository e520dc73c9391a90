// The PCRE2 core under the product's regular-expression helpers (ZemRegEx,
// ReplaceAllText, the preference file's patterns): a compiled pattern, its
// match data and the walk over successive matches. 8-bit code units.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace regexcore {

// PCRE2's text for an error code (compile or match).
std::string ErrorText(int code);

// A compiled pattern. `flags` are PCRE2 compile options; `anyCrlf` makes CR,
// LF and CRLF line ends; `jit` compiles to machine code where the platform
// allows (the matches are the same without). A pattern that does not compile
// throws std::invalid_argument naming the pattern, the offset and the reason.
class TRegExCode {
 public:
  TRegExCode(std::string_view pattern, uint32_t flags, bool anyCrlf = false, bool jit = false);
  const pcre2_code* Get() const { return FCode.get(); }

 private:
  struct TFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, TFree> FCode;
};

// Match data for one compiled pattern and the positions of its last match.
class TRegExMatch {
 public:
  explicit TRegExMatch(const TRegExCode& code);
  // Runs the pattern over `text` from byte `start` with PCRE2 match options.
  // PCRE2's result: > 0 matched, PCRE2_ERROR_NOMATCH, or another error (< 0).
  int Run(std::string_view text, std::size_t start, uint32_t options = 0);
  // Where group `index` (0: the whole match) began and ended; npos for a
  // group that took no part or does not exist.
  std::size_t Begin(long index) const;
  std::size_t End(long index) const;
  // The number of groups, the whole match included.
  uint32_t GroupCount() const;
  // The text of group `index` in `text` (the text of the last Run); empty
  // when the group took no part.
  std::string_view Group(std::string_view text, long index) const;

 private:
  struct TFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  const TRegExCode& FCode;
  std::unique_ptr<pcre2_match_data, TFree> FData;
};

// Calls `onMatch(match)` for every non-overlapping match of `code` in `text`,
// in order. After an empty match the search moves on by one character (one
// UTF-8 sequence when `utf8` is set, else one byte). Answers 0 when the text
// is done, or the PCRE2 error (< 0, not "no match") that stopped the walk.
template <typename F>
int ForEachMatch(const TRegExCode& code, std::string_view text, bool utf8, F onMatch) {
  TRegExMatch match(code);
  std::size_t start = 0;
  uint32_t options = 0;
  while (start <= text.size()) {
    const int rc = match.Run(text, start, options);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) return 0;
      // An empty match was refused here: step over one character.
      ++start;
      while (utf8 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
      options = 0;
      continue;
    }
    if (rc < 0) return rc;
    const std::size_t begin = match.Begin(0), end = match.End(0);
    onMatch(static_cast<const TRegExMatch&>(match));
    start = end;
    options = begin == end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  return 0;
}

}  // namespace regexcore
