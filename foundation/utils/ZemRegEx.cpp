// Regular-expression helpers on PCRE2 (8-bit code units, UTF mode).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "ZemUtils.h"

namespace {

struct TCodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using TCode = std::unique_ptr<pcre2_code, TCodeDeleter>;
using TMatchData = std::unique_ptr<pcre2_match_data, TMatchDataDeleter>;

TCode Compile(std::string_view pattern, uint32_t options) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // PCRE2_MATCH_INVALID_UTF: mail text need not be valid UTF-8; such bytes
  // simply never match instead of failing the whole search.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    throw std::invalid_argument("cannot compile regular expression \"" + std::string(pattern) + "\" at offset " +
                                std::to_string(errorOffset) + ": " + reinterpret_cast<const char*>(message));
  }
  return TCode(code);
}

// Runs the pattern over the text from `start`; returns false when nothing
// (more) matches. Errors other than "no match" are raised.
bool Match(const TCode& code, std::string_view text, size_t start, uint32_t options, const TMatchData& data) {
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                       data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(std::string("regular expression match failed: ") +
                             reinterpret_cast<const char*>(message));
  }
  return true;
}

std::string_view Group(const TMatchData& data, std::string_view text, long index) {
  if (index < 0 || static_cast<uint32_t>(index) >= pcre2_get_ovector_count(data.get())) return {};
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  PCRE2_SIZE begin = ovector[2 * index];
  PCRE2_SIZE end = ovector[2 * index + 1];
  if (begin == PCRE2_UNSET || end < begin) return {};
  return text.substr(begin, end - begin);
}

// Calls `onMatch(begin, end)` for every non-overlapping match in order. An
// empty match moves the search on by one character.
template <typename F>
void ForEachMatch(const TCode& code, std::string_view text, F onMatch) {
  TMatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  size_t start = 0;
  uint32_t options = 0;
  while (start <= text.size()) {
    if (!Match(code, text, start, options, data)) {
      if (options == 0) break;
      // An empty match was refused here: step over one UTF-8 character.
      ++start;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
      options = 0;
      continue;
    }
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    size_t begin = ovector[0];
    size_t end = ovector[1];
    onMatch(data, begin, end);
    start = end;
    options = begin == end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
}

void AppendReplacement(std::string& out, std::string_view replacement, const TMatchData& data,
                       std::string_view text) {
  for (size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      continue;
    }
    char next = replacement[i + 1];
    if (next == '&') {
      out += Group(data, text, 0);
      ++i;
    } else if (next >= '0' && next <= '9') {
      size_t k = i + 1;
      long index = 0;
      while (k < replacement.size() && replacement[k] >= '0' && replacement[k] <= '9' && index < 100000)
        index = index * 10 + (replacement[k++] - '0');
      out += Group(data, text, index);
      i = k - 1;
    } else if (next == '{') {
      size_t close = replacement.find('}', i + 2);
      bool digits = close != std::string_view::npos && close > i + 2 && close - i < 10;
      for (size_t k = i + 2; digits && k < close; ++k) digits = replacement[k] >= '0' && replacement[k] <= '9';
      if (!digits) {
        out += c;
        continue;
      }
      out += Group(data, text, std::stol(std::string(replacement.substr(i + 2, close - i - 2))));
      i = close;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string RegExGetMatch(std::string_view pattern, std::string_view text, int index, bool greedy) {
  TCode code = Compile(pattern, PCRE2_CASELESS | (greedy ? 0 : PCRE2_UNGREEDY));
  TMatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!Match(code, text, 0, 0, data)) return {};
  return std::string(Group(data, text, index));
}

std::string RegExGetAllMatches(std::string_view text, std::string_view pattern, bool multiLine,
                               bool caseInsensitive) {
  TCode code = Compile(pattern, (multiLine ? PCRE2_MULTILINE : 0) | (caseInsensitive ? PCRE2_CASELESS : 0));
  std::string result;
  ForEachMatch(code, text, [&](const TMatchData&, size_t begin, size_t end) {
    result.append(text.substr(begin, end - begin));
    result += "\r\n";
  });
  return result;
}

std::string RegExReplaceText(std::string_view text, std::string_view pattern, std::string_view replacement,
                             bool greedy) {
  TCode code = Compile(pattern, PCRE2_CASELESS | PCRE2_MULTILINE | (greedy ? 0 : PCRE2_UNGREEDY));
  std::string result;
  size_t copied = 0;
  ForEachMatch(code, text, [&](const TMatchData& data, size_t begin, size_t end) {
    result.append(text.substr(copied, begin - copied));
    AppendReplacement(result, replacement, data, text);
    copied = end;
  });
  result.append(text.substr(copied));
  return result;
}

bool RegExIsMatch(std::string_view pattern, std::string_view text) {
  TCode code = Compile(pattern, PCRE2_CASELESS);
  TMatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  return Match(code, text, 0, 0, data);
}
