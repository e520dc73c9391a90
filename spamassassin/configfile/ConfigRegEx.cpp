// Private: PCRE2 matching with the flags the preference file's patterns assume, over the shared core.
#include "ConfigRegEx.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "RegExCore.h"

namespace configregex {
namespace {

using regexcore::TRegExCode;
using regexcore::TRegExMatch;

// Byte mode, caseless, multi-line, lines ended by CR, LF or CRLF. Compiled
// to machine code where the platform allows: a pattern anchored at line
// starts is tried at every line of the file, and the interpreter's cost per
// attempt would dominate a long file. Without JIT the interpreter gives the
// same matches.
std::unique_ptr<TRegExCode> Compile(std::string_view pattern) {
  return std::make_unique<TRegExCode>(pattern, PCRE2_CASELESS | PCRE2_MULTILINE, true, true);
}

// The compiled form of `pattern`, kept per thread: the patterns are built
// from the program's own keys, so there are few, and a load or save uses
// each several times. The cache is emptied should it ever grow large.
const TRegExCode& Cached(std::string_view pattern) {
  thread_local std::unordered_map<std::string, std::unique_ptr<TRegExCode>> cache;
  const std::string key(pattern);
  if (auto it = cache.find(key); it != cache.end()) return *it->second;
  if (cache.size() >= 256) cache.clear();
  return *cache.emplace(key, Compile(pattern)).first->second;
}

}  // namespace

std::vector<TMatch> FindAll(std::string_view pattern, std::string_view text) {
  std::vector<TMatch> matches;
  // A match error (such as a resource limit) ends the list where it struck.
  regexcore::ForEachMatch(Cached(pattern), text, false, [&](const TRegExMatch& found) {
    TMatch match;
    match.Start = found.Begin(0);
    match.End = found.End(0);
    for (uint32_t i = 0; i < found.GroupCount(); ++i) match.Groups.emplace_back(found.Group(text, i));
    matches.push_back(std::move(match));
  });
  return matches;
}

void ForEachFirstSetGroup(std::string_view pattern, std::string_view text, const std::vector<long>& groups,
                          const std::function<void(size_t which, std::string_view groupText)>& onMatch) {
  regexcore::ForEachMatch(Cached(pattern), text, false, [&](const TRegExMatch& found) {
    for (size_t i = 0; i < groups.size(); ++i) {
      if (found.Begin(groups[i]) == std::string_view::npos) continue;
      onMatch(i, found.Group(text, groups[i]));
      return;
    }
  });
}

bool IsMatch(std::string_view pattern, std::string_view text) {
  TRegExMatch match(Cached(pattern));
  return match.Run(text, 0) >= 0;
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
