// Regular-expression helpers on PCRE2 (8-bit code units, UTF mode), over the shared core.
#include <stdexcept>

#include "RegExCore.h"
#include "ZemUtils.h"

namespace {

using regexcore::TRegExCode;
using regexcore::TRegExMatch;

// PCRE2_MATCH_INVALID_UTF: mail text need not be valid UTF-8; such bytes
// simply never match instead of failing the whole search.
TRegExCode Compile(std::string_view pattern, uint32_t options) {
  // UTF mode and tolerance of invalid UTF-8 are always added to the caller's options, so every
  // helper below matches characters, not bytes. A pattern that does not compile raises
  // std::invalid_argument from the TRegExCode constructor.
  return TRegExCode(pattern, options | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF);
}

// Errors other than "no match" are raised.
[[noreturn]] void RaiseMatchError(int rc) {
  // The negative PCRE2 code is turned into text by regexcore::ErrorText, so the exception message
  // says what went wrong.
  throw std::runtime_error("regular expression match failed: " + regexcore::ErrorText(rc));
}

// Runs the pattern over the text from the start; false when nothing matches.
bool MatchOnce(TRegExMatch& match, std::string_view text) {
  const int rc = match.Run(text, 0);
  // No match is the one negative result that is not an error; every other negative code is raised.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) RaiseMatchError(rc);
  return true;
}

// Every non-overlapping match in order; an empty match moves the search on
// by one UTF-8 character.
template <typename F>
void ForEachMatch(const TRegExCode& code, std::string_view text, F onMatch) {
  // A negative code ends the search by raising; matches found before it have already been handed
  // to onMatch.
  if (int rc = regexcore::ForEachMatch(code, text, true, onMatch); rc < 0) RaiseMatchError(rc);
}

// Expands the replacement template for one match: "$&", "$n" and "${n}" insert the text of a
// group. Every other byte is copied as it is, including a "$" before any other character and a "$"
// at the very end.
void AppendReplacement(std::string& out, std::string_view replacement, const TRegExMatch& data,
                       std::string_view text) {
  for (size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      continue;
    }
    char next = replacement[i + 1];
    if (next == '&') {
      out += data.Group(text, 0);
      ++i;
    } else if (next >= '0' && next <= '9') {
      size_t k = i + 1;
      long index = 0;
      // The digit run is read greedily, so "$12" is group 12, not group 1 followed by "2". Reading
      // stops once the number reaches 100000, and any further digits are then copied as text.
      while (k < replacement.size() && replacement[k] >= '0' && replacement[k] <= '9' && index < 100000)
        index = index * 10 + (replacement[k++] - '0');
      out += data.Group(text, index);
      // Leaves i on the last digit read, so the loop's ++i continues after it.
      i = k - 1;
    } else if (next == '{') {
      size_t close = replacement.find('}', i + 2);
      // The braces must hold one to seven digits: close - i below 10 leaves at most 7 between "${"
      // and "}", so std::stol cannot overflow.
      bool digits = close != std::string_view::npos && close > i + 2 && close - i < 10;
      for (size_t k = i + 2; digits && k < close; ++k) digits = replacement[k] >= '0' && replacement[k] <= '9';
      if (!digits) {
        // Not a valid "${n}": only the "$" is copied here, and "{" follows as ordinary text on the
        // next iteration.
        out += c;
        continue;
      }
      out += data.Group(text, std::stol(std::string(replacement.substr(i + 2, close - i - 2))));
      i = close;
    } else {
      out += c;
    }
  }
}

}  // namespace

// The pattern is compiled on every call, and only the first match is examined.
std::string RegExGetMatch(std::string_view pattern, std::string_view text, int index, bool greedy) {
  TRegExCode code = Compile(pattern, PCRE2_CASELESS | (greedy ? 0 : PCRE2_UNGREEDY));
  TRegExMatch match(code);
  if (!MatchOnce(match, text)) return {};
  return std::string(match.Group(text, index));
}

std::string RegExGetAllMatches(std::string_view text, std::string_view pattern, bool multiLine,
                               bool caseInsensitive) {
  TRegExCode code = Compile(pattern, (multiLine ? PCRE2_MULTILINE : 0) | (caseInsensitive ? PCRE2_CASELESS : 0));
  std::string result;
  // Each whole match is appended with CR LF after it.
  ForEachMatch(code, text, [&](const TRegExMatch& match) {
    result.append(match.Group(text, 0));
    result += "\r\n";
  });
  return result;
}

std::string RegExReplaceText(std::string_view text, std::string_view pattern, std::string_view replacement,
                             bool greedy) {
  TRegExCode code = Compile(pattern, PCRE2_CASELESS | PCRE2_MULTILINE | (greedy ? 0 : PCRE2_UNGREEDY));
  std::string result;
  size_t copied = 0;
  ForEachMatch(code, text, [&](const TRegExMatch& match) {
    // copied marks where the previous match ended, and the text between it and this match is kept
    // unchanged. Example: "a1b2" with pattern "\d" and replacement "<$0>" yields "a<1>b<2>".
    result.append(text.substr(copied, match.Begin(0) - copied));
    AppendReplacement(result, replacement, match, text);
    copied = match.End(0);
  });
  // The text after the last match, or all of it when nothing matched.
  result.append(text.substr(copied));
  return result;
}

bool RegExIsMatch(std::string_view pattern, std::string_view text) {
  TRegExCode code = Compile(pattern, PCRE2_CASELESS);
  TRegExMatch match(code);
  // An unanchored search: a match anywhere in the text counts.
  return MatchOnce(match, text);
}
