// The user preference file: keys, lines, word-list rules, load, save and upgrade.
#include "SpamAssassinConfigFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "ConfigRegEx.h"
#include "DaemonProfile.h"
#include "Unicode.h"
#include "WinError.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

// Lines written here end like SpamAssassin's own files on this platform.
constexpr std::string_view kEol = "\n";
constexpr std::string_view kKeyMarker = "__ZEM__";
// The value of a line: up to a comment, a "$" or the end of the line.
constexpr std::string_view kValueChars = "[^#\\r\\n$]";
// A line end as the patterns see one (CR LF, lone CR or LF: ^ and the dot
// take all three as line breaks), so that every line a value is read from
// is also a line that can be removed.
const std::string kLineEnd = "(?:\\r\\n?|\\n)";

bool IsTrimmed(unsigned char c) { return c <= 32 || c == 126 || c == 127; }

// Removes from both ends every character with code 0-32, 126, 127 or the
// no-break space (160, in UTF-8 the pair C2 A0).
std::string_view TrimView(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    if (IsTrimmed(static_cast<unsigned char>(text[begin])))
      ++begin;
    else if (end - begin >= 2 && text.substr(begin, 2) == "\xC2\xA0")
      begin += 2;
    else
      break;
  }
  while (end > begin) {
    if (IsTrimmed(static_cast<unsigned char>(text[end - 1])))
      --end;
    else if (end - begin >= 2 && text.substr(end - 2, 2) == "\xC2\xA0")
      end -= 2;
    else
      break;
  }
  return text.substr(begin, end - begin);
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

// Splits at `separator`, trimming every piece; empty pieces are dropped.
// Works on views of `text`, so that a long value is not copied per piece.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::string_view rest = TrimView(text);
  while (!rest.empty()) {
    const size_t pos = rest.find(separator);
    std::string_view piece = TrimView(rest.substr(0, pos));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    rest = TrimView(rest.substr(pos + separator.size()));
  }
  return pieces;
}

// Lines of a value; both LF and CR LF end a line.
std::vector<std::string> Lines(std::string_view text) { return Split(text, "\n"); }

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += kEol;
  }
  return text;
}

struct TKey {
  std::string FirstWord;
  std::vector<std::string> Words;  // all words, the first one included
};

TKey SplitKey(std::string_view key) {
  TKey result;
  size_t pos = 0;
  bool first = true;
  while (true) {
    const size_t next = key.find(kKeyMarker, pos);
    std::string piece(key.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (first) {
      result.FirstWord = piece;
      result.Words.push_back(piece);
      first = false;
    } else if (!piece.empty()) {
      result.Words.push_back(piece);
    }
    if (next == std::string_view::npos) break;
    pos = next + kKeyMarker.size();
  }
  return result;
}

// ASCII letters only, as the C locale folds them; inline, since sorting a
// long list calls it millions of times.
inline int FoldCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = FoldCase(static_cast<unsigned char>(a[i]));
    const int cb = FoldCase(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A list kept sorted without regard to case that ignores duplicates (the
// first of several spellings stays). Entries are collected first and sorted
// once when read, so that a file with many entries loads in n log n, not n
// squared.
class TSortedList {
 public:
  void Add(std::string s) {
    FItems.push_back(std::move(s));
    FSorted = false;
  }
  std::string Text() const {
    Sort();
    std::string text;
    for (const auto& item : FItems) {
      text += item;
      text += kEol;
    }
    return Trim(text);
  }
  std::vector<std::string> Items() const {
    Sort();
    return FItems;
  }

 private:
  void Sort() const {
    if (FSorted) return;
    // Stable, so that of equal entries the first added comes first and stays.
    std::stable_sort(FItems.begin(), FItems.end(),
                     [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
    FItems.erase(std::unique(FItems.begin(), FItems.end(),
                             [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) == 0; }),
                 FItems.end());
    FSorted = true;
  }

  mutable std::vector<std::string> FItems;
  mutable bool FSorted = true;
};

// PCRE2's \s without Unicode: blank, tab, LF, VT, FF, CR.
bool IsRegexSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Pattern text for "^\s*" at the start of a pattern whose next item cannot
// match white space. Tried at every line start, a plain ^\s* would scan a
// run of n blank lines n times over (quadratic); (*SKIP) makes a failed
// attempt go on after the run, where every later line start of the run would
// have failed the same way. The matches are the same.
constexpr std::string_view kLineStartSpace = "^\\s*+(*SKIP)";

// A decimal number with "." as separator; the whole trimmed text must convert.
bool ParseDecimal(std::string_view text, double& value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  double parsed = 0;
  const char* begin = t.data();
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), parsed);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// The last line of a value read as a number; `fallback` when it does not convert.
double LastLineAsNumber(std::string_view value, double fallback) {
  const auto lines = Lines(value);
  double result = fallback;
  if (!lines.empty() && ParseDecimal(lines.back(), result)) return result;
  return fallback;
}


// Scores and thresholds that reach the file stay within this many points
// either way. SpamAssassin's own largest score is GTUBE's 1000; beyond the
// limit a value can only come from a damaged file or setting, and far beyond
// it the text would no longer be a number SpamAssassin reads (1e+300) or the
// conversion to an integer would be undefined.
constexpr double kScoreLimit = 10000.0;

// `value` clamped to the limit; `fallback` for NaN, which has no place.
double LimitScore(double value, double fallback) {
  if (std::isnan(value)) return fallback;
  return std::clamp(value, -kScoreLimit, kScoreLimit);
}

// The required score as SpamAssassin reads a number: digits with an optional
// point and fraction, never an exponent (5.0 gives "5", 4.5 gives "4.5"),
// rounded to thousandths.
std::string FormatRequiredScore(double value) {
  double rounded = std::round(LimitScore(value, 5.0) * 1000.0) / 1000.0;
  if (rounded == 0) rounded = 0;  // no "-0"
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::string("5");
}

// A score with at most one decimal: -4, -3.3, -0.8; 0 gives "0". The digit
// before the point is always written: SpamAssassin refuses a score like
// "-.8" and would give the rule its default score instead.
std::string FormatScore(double value) {
  const double tenths = std::round(std::fabs(LimitScore(value, 0.0)) * 10.0);
  if (tenths == 0) return "0";
  const auto whole = static_cast<long long>(tenths) / 10;
  const auto fraction = static_cast<long long>(tenths) % 10;
  std::string text = value < 0 ? "-" : "";
  text += std::to_string(whole);
  if (fraction != 0) text += "." + std::to_string(fraction);
  return text;
}

// Appends a line end when the text's last line is incomplete, so that an
// appended line never joins a line the user wrote.
void EnsureLineEnd(std::string& content) {
  if (!content.empty() && content.back() != '\n') content += kEol;
}

// Drops the lines of nothing but white space at the end of the text. A block
// appended after them would take them in front of its first line, where the
// next rewrite of the block removes them (RemoveKey takes the blank lines
// before a removed line): the saved text would change from save to save.
void DropTrailingBlankLines(std::string& content) {
  const size_t last = content.find_last_not_of(" \t\r\n\f\v");
  if (last == std::string::npos) {
    content.clear();
    return;
  }
  // Only the line end of the last line stays (CR LF, CR or LF).
  size_t end = last + 1;
  if (end < content.size() && content[end] == '\r') ++end;
  if (end < content.size() && content[end] == '\n') ++end;
  content.erase(end);
}

// Neutralises line breaks and other control characters in a value written
// after a directive, so that it always stays on its own line.
std::string SingleLine(std::string_view value) {
  std::string result(value);
  for (char& c : result) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return result;
}

// Removes every UTF-8 byte-order mark at the start of `text`.
void DropUtf8Marks(std::string& text) {
  size_t marks = 0;
  while (text.compare(marks, 3, "\xEF\xBB\xBF") == 0) marks += 3;
  text.erase(0, marks);
}

// The file's bytes as text: a UTF-16LE or UTF-8 byte-order mark selects that
// encoding, anything else is taken as it is. The text never starts with a
// mark: one left in it would be written back and taken for the file's mark
// on the next load, so the text would change from load to load.
std::string DecodePrefsBytes(std::string bytes) {
  std::string text = std::move(bytes);
  DropUtf8Marks(text);
  if (text.rfind("\xFF\xFE", 0) == 0) {
    // The UTF-8 made from UTF-16 holds no byte FF or FE.
    text = platform::Utf16LeToUtf8(std::string_view(text).substr(2));
    DropUtf8Marks(text);
  }
  return text;
}

// The whole file as text. Throws when it cannot be read.
std::string ReadPrefsFile(const std::string& path) {
  std::string bytes;
  if (!ReadFileBytes(path, bytes))
    throw std::runtime_error("cannot read file " + path + ": " + SysErrorMessageText(platform::GetLastError()));
  return DecodePrefsBytes(std::move(bytes));
}

std::string RegexQuote(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') out += '\\';
    out += c;
  }
  return out;
}

// The entries that can be written as one address pattern each. Checked one
// by one before they are joined into lines: an entry with a line break must
// not turn into several entries.
std::vector<std::string> WritableEntries(std::string_view key, const std::vector<std::string>& list) {
  std::vector<std::string> entries;
  for (const auto& entry : list) {
    std::string trimmed = Trim(entry);
    if (TSpamAssassinConfigFile::IsValidListEntry(trimmed))
      entries.push_back(std::move(trimmed));
    else if (!trimmed.empty())
      WriteDebugLog("TSpamAssassinConfigFile.Save " + std::string(key) +
                    ": entry not written, it is no single address pattern: " + SingleLine(trimmed));
  }
  return entries;
}

constexpr const char* kBodyRuleName = "UWLR_BodyWordWLRule";
constexpr const char* kHeaderRuleName = "UWLR_HeaderWordWLRule";

}  // namespace

TSpamAssassinConfigFile::TSpamAssassinConfigFile() {
  FileName = GetUserProfilePath() + ".spamassassin/user_prefs";
}

namespace {

// The pattern of a key's lines after the blanks at the line start: the key's
// words with their value as the last group. Only blanks and tabs between
// the words and before the value, as in SetValue: a directive without a
// value must not take the next line's text as its value.
std::string KeyLinePattern(std::string_view key) {
  const TKey k = SplitKey(key);
  std::string pattern = RegexQuote(k.FirstWord);
  for (size_t i = 1; i < k.Words.size(); ++i) pattern += "[ \\t]*" + RegexQuote(k.Words[i]);
  pattern += "[ \\t](" + std::string(kValueChars) + "*)";
  return pattern;
}

// A key's value from the values of its lines, in file order: sorted without
// regard to case, duplicates dropped; for BodyRuleKey the words of the rule.
std::string ValueOfLines(std::string_view key, const std::vector<std::string>& lineValues) {
  TSortedList list;
  bool first = true;
  for (const std::string& value : lineValues) {
    // A later value that is already listed is dropped by the list itself.
    if (first || !Trim(value).empty()) list.Add(value);
    first = false;
  }
  std::string value = list.Text();
  if (key != TSpamAssassinConfigFile::BodyRuleKey || value.empty()) return value;

  // The body rule holds the word list as /(^|\W)(w1|w2|...)(\W|$)/i.
  const auto lines = Lines(value);
  TSortedList words;
  for (const auto& match : configregex::FindAll("\\)\\((.*?)\\)\\(", lines.empty() ? "" : lines.front())) {
    // Trimmed as the lines of the value are, before sorting: a word that
    // only loses a control character there would otherwise sort apart from
    // where it comes back on the next load.
    // A word with an escaped line break ("\x0a") is as many words as it has
    // lines: the word list holds one word per line, and sorted as one the
    // pieces would come back in another order on the next load.
    for (const auto& piece : Split(match.Groups[1], "|")) {
      for (const auto& line : Lines(TSpamAssassinConfigFile::UnescapeWord(piece))) {
        std::string word = Trim(line);
        if (!word.empty()) words.Add(std::move(word));
      }
    }
  }
  return words.Text();
}

}  // namespace

std::string TSpamAssassinConfigFile::GetValue(std::string_view key) const {
  std::vector<std::string> lineValues;
  for (auto& match : configregex::FindAll(std::string(kLineStartSpace) + KeyLinePattern(key), Content))
    lineValues.push_back(std::move(match.Groups[1]));
  return ValueOfLines(key, lineValues);
}

std::vector<std::string> TSpamAssassinConfigFile::GetValues(const std::vector<std::string_view>& keys) const {
  // One pass over the text for all keys: a long file is read once, not once
  // per key. The keys' first words differ, so a line matches at most one
  // key's pattern, and the matches are those GetValue finds for each key.
  // Key i's value is group i + 1 of the alternatives; a value group takes
  // part (maybe empty) exactly when its key's line matched.
  std::string pattern = std::string(kLineStartSpace) + "(?:";
  std::vector<long> valueGroups;
  for (size_t i = 0; i < keys.size(); ++i) {
    pattern += (i ? "|" : "") + KeyLinePattern(keys[i]);
    valueGroups.push_back(static_cast<long>(i) + 1);
  }
  pattern += ")";
  std::vector<std::vector<std::string>> lineValues(keys.size());
  configregex::ForEachFirstSetGroup(pattern, Content, valueGroups, [&](size_t which, std::string_view value) {
    lineValues[which].emplace_back(value);
  });
  std::vector<std::string> values;
  for (size_t i = 0; i < keys.size(); ++i) values.push_back(ValueOfLines(keys[i], lineValues[i]));
  return values;
}

void TSpamAssassinConfigFile::RemoveKey(std::string_view word) {
  // The word must be the whole directive: removing "whitelist_from" keeps
  // a user's whitelist_from_rcvd lines.
  const std::string quoted = RegexQuote(word);
  Content = configregex::ReplaceAll(Content, "^#\\s*" + quoted + "\\b.*?" + kLineEnd, "");
  Content = configregex::ReplaceAll(Content, std::string(kLineStartSpace) + quoted + "\\b.*?" + kLineEnd, "");
}

void TSpamAssassinConfigFile::WriteLine(std::string_view firstWord, const std::vector<std::string>& keyWords,
                                        bool withComment, std::string_view line, std::string_view pattern,
                                        std::string_view value) {
  if (value.empty()) {
    EnsureLineEnd(Content);  // so that RemoveKey takes a last line, too
    RemoveKey(firstWord);
    return;
  }
  const std::string safeLine = SingleLine(line);
  if (configregex::IsMatch(pattern, Content)) {
    Content = configregex::ReplaceAll(Content, pattern, safeLine);
    return;
  }
  EnsureLineEnd(Content);
  if (withComment) {
    Content += kEol;
    Content += "# ";
    Content += firstWord;
    Content += kEol;
  }
  Content += firstWord;
  Content += ' ';
  for (size_t i = 1; i < keyWords.size(); ++i) {
    if (keyWords[i].empty()) continue;
    Content += keyWords[i];
    Content += ' ';
  }
  Content += SingleLine(value);
  Content += kEol;
}

void TSpamAssassinConfigFile::SetValue(std::string_view key, std::string_view value, bool withComment) {
  if (key == "whitelist_from" || key == "blacklist_from") {
    SetList(key, value);
    return;
  }
  if (key == BodyRuleKey) {
    WriteWordList(value);
    return;
  }
  const TKey k = SplitKey(key);
  std::string line = k.FirstWord + " ";
  // Only blanks and tabs between the words, so that a replacement never
  // reaches into a neighbouring line.
  // Before the first word any blank the reader skips on the same line
  // (GetValue's ^\s*), so that every line a value is read from is also the
  // line replaced. (\x0B: PCRE's \v would be every vertical space, line
  // breaks included.)
  std::string pattern = "^[ \\t\\f\\x0B]*" + RegexQuote(k.FirstWord);
  for (size_t i = 1; i < k.Words.size(); ++i) {
    line += k.Words[i] + " ";
    pattern += "[ \\t]*" + RegexQuote(k.Words[i]);
  }
  line += value;
  pattern += "[ \\t]" + std::string(kValueChars) + "*";
  WriteLine(k.FirstWord, k.Words, withComment, line, pattern, value);
}

void TSpamAssassinConfigFile::SetList(std::string_view key, std::string_view value) {
  if (Content.empty()) return;
  // A last line without a line end would escape RemoveKey and stay beside
  // the rewritten block: a removed address would still be listed.
  EnsureLineEnd(Content);
  RemoveKey(key);
  std::vector<std::string> entries;
  for (auto& entry : Lines(value)) {
    if (IsValidListEntry(entry))
      entries.push_back(std::move(entry));
    else
      WriteDebugLog("TSpamAssassinConfigFile.SetList " + std::string(key) + ": entry not written, it is no single address pattern: " +
                    SingleLine(entry));
  }
  if (entries.empty()) return;
  DropTrailingBlankLines(Content);
  EnsureLineEnd(Content);
  Content += kEol;
  Content += "# ";
  Content += key;
  Content += kEol;
  for (const auto& entry : entries) {
    Content += key;
    Content += ' ';
    Content += entry;
    Content += kEol;
  }
}

void TSpamAssassinConfigFile::WriteWordList(std::string_view value) {
  const auto words = Lines(value);
  if (words.empty()) {
    // An emptied word list takes its rules away; left in place they would
    // bring the words back on the next load.
    // First each rule line with its "# body" or "# header" comment line
    // directly above and the blank lines before that, then the rule lines
    // left. Two passes give what one pass with an optional comment part
    // gives, without its quadratic scan of blank lines.
    // The rule lines as GetValue reads them (any blank before the first
    // word, none needed between the words), so that no line the words were
    // read from is left behind.
    const std::string ruleLine =
        "[ \\t\\f\\x0B]*(?:body|header|meta|score)[ \\t]*UWLR_(?:Body|Header|Complete)WordWLRule\\b.*(?:" +
        kLineEnd + "|\\z)";
    Content = configregex::ReplaceAll(
        Content, std::string(kLineStartSpace) + "#[ \\t]*(?:body|header)[ \\t]*" + kLineEnd + ruleLine, "");
    Content = configregex::ReplaceAll(Content, "^" + ruleLine, "");
    return;
  }
  std::string w = "/(^|\\W)(" + EscapeWord(words.front());
  for (size_t i = 1; i < words.size(); ++i) w += "|" + EscapeWord(words[i]);
  w += ")(\\W|$)/i";

  // The rule lines are found at the start of a line only, with the words
  // spaced as GetValue reads them: "body UWLR_BodyWordWLRule" inside another
  // line (a list entry, a comment) is no rule and must not be replaced.
  WriteLine("body", {"body", kBodyRuleName}, true, std::string("body ") + kBodyRuleName + " " + w,
            std::string("^[ \\t\\f\\x0B]*body[ \\t]*") + kBodyRuleName + "(.*)" + std::string(kValueChars), w);
  SetValue("score__ZEM__UWLR_BodyWordWLRule", FormatScore(WordListScore * 2 / 3), false);
  WriteLine("header", {"header", kHeaderRuleName, "Subject", "=~"}, true,
            std::string("header ") + kHeaderRuleName + " Subject =~ " + w,
            std::string("^[ \\t\\f\\x0B]*header[ \\t]*") + kHeaderRuleName + "(.*)" + std::string(kValueChars), w);
  SetValue("score__ZEM__UWLR_HeaderWordWLRule", FormatScore(WordListScore / 3), false);
  SetValue("meta__ZEM__UWLR_CompleteWordWLRule", "(UWLR_HeaderWordWLRule && UWLR_BodyWordWLRule)", false);
  SetValue("score__ZEM__UWLR_CompleteWordWLRule", FormatScore(WordListScore / 2), false);
}

std::string TSpamAssassinConfigFile::EscapeWord(std::string_view word) {
  static constexpr std::string_view kSpecial = "^.[()?+*\\{]}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '#' || c == '$' || c == '|') {
      // Kept out of the line in this form: "#" would start a comment, "$"
      // and "|" would cut the word when the rule is read back.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else if (c == ' ') {
      out += "\\ ";
    } else if (c == '/' || kSpecial.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string TSpamAssassinConfigFile::UnescapeWord(std::string_view word) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
      continue;
    }
    if (i + 3 < word.size() && word[i + 1] == 'x' && hexValue(word[i + 2]) >= 0 && hexValue(word[i + 3]) >= 0) {
      out += static_cast<char>(hexValue(word[i + 2]) * 16 + hexValue(word[i + 3]));
      i += 3;
      continue;
    }
    if (i + 1 < word.size()) out += word[++i];
  }
  return out;
}

bool TSpamAssassinConfigFile::IsValidListEntry(std::string_view entry) {
  if (entry.empty()) return false;
  return std::none_of(entry.begin(), entry.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 32 || u == 127 || c == '#' || c == '$';
  });
}

void TSpamAssassinConfigFile::Load() {
  std::error_code ec;
  if (!fs::exists(FileName, ec)) {
    const fs::path folder = fs::path(FileName).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    Save();
    return;
  }
  LoadFromBytes(ReadPrefsFile(FileName));
}

void TSpamAssassinConfigFile::LoadFromBytes(std::string bytes) {
  Content = DecodePrefsBytes(std::move(bytes));
  const std::vector<std::string> values =
      GetValues({"required_score", "whitelist_from", "blacklist_from", BodyRuleKey,
                 "score__ZEM__UWLR_CompleteWordWLRule", "dns_available", "ok_locales"});
  const std::string& requiredScore = values[0];
  const std::string& whitelist = values[1];
  const std::string& blacklist = values[2];
  const std::string& wordList = values[3];
  const std::string& wordListScore = values[4];
  const std::string& dnsAvailable = values[5];
  const std::string& okLocales = values[6];

  RequiredScore = LimitScore(LastLineAsNumber(requiredScore, RequiredScore), RequiredScore);

  // A line may name several addresses; each becomes an entry of its own.
  // The entries are trimmed as Save trims them, sorted and without
  // duplicates, like the lines: the list saved from them then reads back in
  // the same order.
  auto addresses = [](const std::string& value) {
    TSortedList list;
    for (const auto& line : Lines(value)) {
      // The runs of characters other than \s, as the pattern [^\s]+ finds them.
      for (size_t i = 0; i < line.size();) {
        while (i < line.size() && IsRegexSpace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !IsRegexSpace(line[i])) ++i;
        std::string entry = Trim(std::string_view(line).substr(start, i - start));
        if (!entry.empty()) list.Add(std::move(entry));
      }
    }
    return list.Items();
  };
  Whitelist = addresses(whitelist);
  Blacklist = addresses(blacklist);
  WordList = Lines(wordList);

  WordListScore = 2 * LastLineAsNumber(wordListScore, -123);
  if (WordListScore == -246) WordListScore = -6.0;
  WordListScore = LimitScore(WordListScore, -6.0);
  DnsAvailable = dnsAvailable;
  CharSets.SetText(okLocales);
}

bool TSpamAssassinConfigFile::Save() {
  SaveToContent();

  // The whole file is replaced at once and keeps its permissions; the old
  // text stays on any failure.
  std::string error;
  if (ReplaceFileContent(FileName, Content, 0, &error)) return true;
  WriteDebugLog("TSpamAssassinConfigFile.Save " + error);
  return false;
}

const std::string& TSpamAssassinConfigFile::SaveToContent() {
  // Out-of-range values are clamped here, before they reach the file, and
  // the fields keep what was written.
  RequiredScore = LimitScore(RequiredScore, 5.0);
  WordListScore = LimitScore(WordListScore, -6.0);
  SetValue("required_score", FormatRequiredScore(RequiredScore), true);
  SetValue("dns_available", DnsAvailable, true);
  SetValue("ok_locales", CharSets.Text(), true);
  SetValue(BodyRuleKey, JoinLines(WordList), true);
  // Both lists are taken out before either block is written back at the
  // end: a list line left between them would take the blank lines before
  // it along on the next save, so the text would change from save to save.
  if (!Content.empty()) {
    EnsureLineEnd(Content);
    RemoveKey("whitelist_from");
    RemoveKey("blacklist_from");
  }
  SetValue("whitelist_from", JoinLines(WritableEntries("whitelist_from", Whitelist)), true);
  SetValue("blacklist_from", JoinLines(WritableEntries("blacklist_from", Blacklist)), true);
  // A removed first line can leave bytes at the start that the next load
  // would take for a byte-order mark (FF FE, EF BB BF) and decode the whole
  // file differently. A blank line goes in front of them: the bytes stay
  // where they were, in a line no directive is read from. (Dropping them
  // instead could turn the rest of that line into a directive the next load
  // reads, so that the text would change from save to save.)
  if (Content.rfind("\xEF\xBB\xBF", 0) == 0 || Content.rfind("\xFF\xFE", 0) == 0) Content.insert(0, kEol);
  return Content;
}

int TSpamAssassinConfigFile::GetVersion() const {
  const size_t end = Content.find('\n');
  if (end == std::string::npos) return 0;
  std::string_view first = std::string_view(Content).substr(0, end);
  while (!first.empty() && static_cast<unsigned char>(first.front()) <= 32) first.remove_prefix(1);
  while (!first.empty() && static_cast<unsigned char>(first.back()) <= 32) first.remove_suffix(1);
  if (first.size() < 20) return 0;
  const auto matches = configregex::FindAll("(\\d+)", first);
  if (matches.empty()) return 0;
  int version = 0;
  std::from_chars(matches.front().Groups[1].data(), matches.front().Groups[1].data() + matches.front().Groups[1].size(),
                  version);
  return version;
}

void TSpamAssassinConfigFile::SetVersion(int n) {
  if (n > 1) {
    const size_t end = Content.find('\n');
    Content.erase(0, end == std::string::npos ? Content.size() : end + 1);
  }
  Content.insert(0, "#$ ZEMConfigVersion " + std::to_string(n) + std::string(kEol));
}

void TSpamAssassinConfigFile::UpdateSAConfigFileVersion() {
  if (Content.empty()) Load();
  if (GetVersion() > 0) return;

  // Bayes files left in the user's own folder move to the daemon profile.
  const std::string folder = fs::path(FileName).parent_path().string();
  try {
    ImportBayesFiles(folder);
  } catch (const std::exception& e) {
    WriteDebugLog("TSpamAssassinConfigFile.UpdateSAConfigFileVersion ImportBayesFiles", &e);
  }
  for (const char* word : {"use_dcc", "use_pyzor", "use_razor2", "auto_learn_threshold_nonspam",
                           "auto_learn_threshold_spam", "ok_languages", "bayes_path", "auto_whitelist_path",
                           "cleaer_headers", "clear_headers", "add_header"}) {
    if (!Content.empty()) RemoveKey(word);
  }
  SetValue("clear_headers", "", true);
  SetValue("add_header__ZEM__all__ZEM__Checker-Version", "SpamAssassin _VERSION_ (_SUBVERSION_) * on _HOSTNAME_ * at _DATE_",
           false);
  SetValue("add_header__ZEM__all__ZEM__Status",
           "_YESNO_, hits=_HITS_, required=_REQD_, autolearn=_AUTOLEARN_, shortcircuit=_SCTYPE_", false);
  SetValue("add_header__ZEM__spam__ZEM__Level", "_STARS(*)_", false);
  SetValue("add_header__ZEM__all__ZEM__Report", "_REPORT_", false);

  const auto old = configregex::FindAll("UWLR_BodyWordWLRule.*\\(\\?:(.*)\\)", Content);
  if (!old.empty()) {
    WordList.clear();
    for (const auto& piece : Split(old.front().Groups[1], "|")) WordList.push_back(piece);
  }
  SetValue(BodyRuleKey, JoinLines(WordList), true);
  SetVersion(1);
  Save();
}

int TSpamAssassinConfigFile::GetWordListLevel() const {
  if (WordListScore >= -3.5) return 2;
  if (WordListScore > -40) return 1;
  return 0;
}

void TSpamAssassinConfigFile::SetWordListLevel(int level) {
  if (level == 0)
    WordListScore = -99.0;
  else if (level == 2)
    WordListScore = -3.0;
  else
    WordListScore = -6.0;
}
