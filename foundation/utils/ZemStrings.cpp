// String helpers of the toolbox.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "ZemUtils.h"
#include "RegExCore.h"
#include "Unicode.h"
#include "ZemUtilsPrivate.h"

// Wide text is already UTF-8 in this toolbox, so the bytes are returned unchanged.
std::string WideToUtf8(std::string_view text) { return std::string(text); }

std::string Utf8ToWide(std::string_view text) {
  // The text is normalized by converting it to UTF-16LE bytes and back.
  return platform::Utf16LeToUtf8(platform::Utf8ToUtf16LeBytes(text));
}

void SplitString(std::string_view text, char separator, std::vector<std::string>& list, bool trim) {
  const std::string_view kBlanks = " \t\r\n";
  std::string rest = trim ? TrimCharSet(text, kBlanks) : std::string(text);
  size_t separatorAt = 0;
  // Each pass cuts off one part and erases it, together with its separator, from rest. With trim,
  // "a , b ," gives "a", "b" and a final "", because rest is trimmed after every cut. Without trim
  // it gives "a " and " b ".
  while ((separatorAt = rest.find(separator)) != std::string::npos) {
    std::string part = rest.substr(0, separatorAt);
    rest.erase(0, separatorAt + 1);
    if (trim) {
      part = TrimCharSet(part, kBlanks);
      rest = TrimCharSet(rest, kBlanks);
    }
    list.push_back(std::move(part));
  }
  if (trim) list.push_back(TrimCharSet(rest, kBlanks));
}

std::string TrimCharSet(std::string_view text, std::string_view set) {
  size_t begin = text.find_first_not_of(set);
  // A text made only of bytes from the set becomes empty.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(set);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string RemoveDuplicateLines(std::string_view text) {
  std::unordered_set<std::string> seen;
  std::string result;
  size_t position = 0;
  while (position < text.size()) {
    size_t lf = text.find('\n', position);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    // A CR is dropped only when an LF follows it, so a last line without an LF keeps its trailing
    // CR.
    size_t lineEnd = end > position && text[end - 1] == '\r' && lf != std::string_view::npos ? end - 1 : end;
    std::string line(text.substr(position, lineEnd - position));
    // position moves past the LF, or to the end on the last line, so a final LF adds no empty
    // line.
    position = lf == std::string_view::npos ? text.size() : lf + 1;
    // Lines are compared byte for byte, case included, and insert returns false for a line already
    // seen. Example: "a\r\nb\na" gives "a\r\nb\r\n".
    if (seen.insert(line).second) {
      result += line;
      result += "\r\n";
    }
  }
  return result;
}

void RemoveListEntries(std::vector<std::string>& list, const std::vector<std::string>& remove) {
  // A single entry takes this quick path and removes only its first occurrence. An empty remove
  // list removes nothing.
  if (remove.size() == 1) {
    auto it = std::find(list.begin(), list.end(), remove.front());
    if (it != list.end()) list.erase(it);
    return;
  }
  std::unordered_set<std::string> unwanted(remove.begin(), remove.end());
  // remove_if moves the kept entries forward in their order, and erase cuts off the leftover tail.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& s) { return unwanted.count(s) > 0; }),
             list.end());
}

std::string ReplaceAllText(std::string_view text, std::string_view oldText, std::string_view newText) {
  // An empty oldText or an empty text returns the input as it is, before any pattern is compiled.
  if (oldText.empty() || text.empty()) return std::string(text);
  std::optional<regexcore::TRegExCode> code;
  try {
    code.emplace(oldText, PCRE2_LITERAL | PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF);
  } catch (const std::invalid_argument&) {
    return std::string(text);
  }
  std::string result;
  size_t copied = 0;
  // A non-empty literal never matches empty.
  regexcore::ForEachMatch(*code, text, true, [&](const regexcore::TRegExMatch& match) {
    // Copies the unmatched gap since the previous match, then the new text; copied then moves past
    // this match.
    result.append(text.substr(copied, match.Begin(0) - copied));
    result.append(newText);
    copied = match.End(0);
  });
  result.append(text.substr(copied));
  return result;
}

std::string ReplaceListEntries(std::string_view text, const std::vector<std::string>& list,
                               std::string_view newText) {
  std::string result(text);
  // Each entry is applied to the result so far, so a later entry also matches text inserted by an
  // earlier one.
  for (const std::string& entry : list) result = ReplaceAllText(result, entry, newText);
  return result;
}

std::string GetFirstLine(std::string_view text) {
  size_t end = text.find("\r\n");
  // Only CR LF ends a line here; a lone LF does not.
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end));
}

std::string DeleteFirstLine(std::string_view text) {
  size_t end = text.find("\r\n");
  // end + 2 skips both bytes of the CR LF.
  return end == std::string_view::npos ? std::string(text) : std::string(text.substr(end + 2));
}

std::string MakeValidFileName(std::string_view text, char replacement) {
  std::string result(text);
  for (char& c : result) {
    unsigned char u = static_cast<unsigned char>(c);
    // The test uses the unsigned byte, so bytes 128 and above, such as those of UTF-8 sequences,
    // are kept.
    if (u < 32 || u == 127 || std::string_view("\\/:*?<>|\"").find(c) != std::string_view::npos) c = replacement;
  }
  return result;
}

bool IsValidEmailAddress(std::string_view text) {
  static const char kPattern[] =
      "\\A(?:[^()<>@,;:\\\\\".\\[\\]\\s]+|\"[^\"\\\\]*\")"
      "(?:\\.(?:[^()<>@,;:\\\\\".\\[\\]\\s]+|\"[^\"\\\\]*\"))*"
      "@[a-z0-9-]+(?:\\.[a-z0-9-]+)+\\z";
  // RegExIsMatch is case-insensitive, so the [a-z] ranges also accept capitals; \A and \z anchor
  // the pattern to the whole text.
  return RegExIsMatch(kPattern, text);
}
