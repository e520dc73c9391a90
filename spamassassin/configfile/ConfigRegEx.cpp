// Private: PCRE2 matching with the flags the preference file's patterns assume.
#include "ConfigRegEx.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace configregex {
namespace {

struct TCodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct TContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

std::unique_ptr<pcre2_code, TCodeFree> Compile(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, TContextFree> context(pcre2_compile_context_create(nullptr));
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_MULTILINE, &error, &offset, context.get());
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("cannot compile pattern " + std::string(pattern) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  // Compiled to machine code where the platform allows: a pattern anchored
  // at line starts is tried at every line of the file, and the interpreter's
  // cost per attempt would dominate a long file. Without JIT the
  // interpreter gives the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<pcre2_code, TCodeFree>(code);
}

// The compiled form of `pattern`, kept per thread: the patterns are built
// from the program's own keys, so there are few, and a load or save uses
// each several times. The cache is emptied should it ever grow large.
const pcre2_code* Cached(std::string_view pattern) {
  thread_local std::unordered_map<std::string, std::unique_ptr<pcre2_code, TCodeFree>> cache;
  const std::string key(pattern);
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  if (cache.size() >= 256) cache.clear();
  return cache.emplace(key, Compile(pattern)).first->second.get();
}

}  // namespace

std::vector<TMatch> FindAll(std::string_view pattern, std::string_view text) {
  const pcre2_code* code = Cached(pattern);
  std::unique_ptr<pcre2_match_data, TMatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::vector<TMatch> matches;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  uint32_t options = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), start, options, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) break;
      // An empty match was refused here; step over one character and go on.
      options = 0;
      ++start;
      continue;
    }
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    TMatch match;
    match.Start = ovector[0];
    match.End = ovector[1];
    for (uint32_t i = 0; i < pairs; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc)
        match.Groups.emplace_back();
      else
        match.Groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
    matches.push_back(std::move(match));
    start = ovector[1];
    options = ovector[0] == ovector[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  return matches;
}

bool IsMatch(std::string_view pattern, std::string_view text) {
  const pcre2_code* code = Cached(pattern);
  std::unique_ptr<pcre2_match_data, TMatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr) >= 0;
}

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view literal) {
  std::string result;
  size_t last = 0;
  for (const auto& match : FindAll(pattern, text)) {
    result.append(text.substr(last, match.Start - last));
    result.append(literal);
    last = match.End;
  }
  result.append(text.substr(last));
  return result;
}

}  // namespace configregex
