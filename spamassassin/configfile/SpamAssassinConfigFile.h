// The user's SpamAssassin preference file (~/.spamassassin/user_prefs).
//
// `TSpamAssassinConfigFile` keeps the whole text of the file in memory and
// changes only the lines of its own keys: the required score, the network
// test switch, the allowed character sets, the white and black lists of
// senders, and a small set of negative-score rules built from the user's word
// list. Every other line (rules, settings and comments written by the user
// or another tool) is kept byte for byte. It also upgrades files written by
// older versions to format version 1, marked by a first line
// "#$ ZEMConfigVersion 1".
//
// A line is addressed by a key whose words are joined by "__ZEM__"
// ("score__ZEM__UWLR_BodyWordWLRule" is the line "score UWLR_BodyWordWLRule n").
// Lines written here end with LF, the form SpamAssassin's files take on this
// platform; lines ending with CR LF are read and replaced just the same.
//
// spamd reads this file, so nothing taken from outside may add a line or a
// directive: list entries that could do so are not written (see
// IsValidListEntry), and words of the word list are escaped so that each
// stays one literal inside the rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SACharSets.h"

class TSpamAssassinConfigFile {
 public:
  // Key of the word-list body rule; its value is the word list.
  static constexpr const char* BodyRuleKey = "body__ZEM__UWLR_BodyWordWLRule";

  // Sets FileName to ~/.spamassassin/user_prefs and the defaults; reads nothing.
  TSpamAssassinConfigFile();

  std::string FileName;
  // The whole file text as last read or as changed since.
  std::string Content;
  // Sender address patterns. As loaded: one entry per address (a line may
  // name several), sorted without regard to case, duplicates dropped.
  std::vector<std::string> Blacklist;
  std::vector<std::string> Whitelist;
  std::vector<std::string> WordList;
  // Total (negative) score of a message that hits the word list.
  double WordListScore = 0.0;
  double RequiredScore = 5.0;
  // Load and Save keep both scores within +-10000 points: a value beyond is
  // clamped to the limit, NaN becomes the default (-6 and 5), so that the
  // file always holds numbers SpamAssassin reads.
  // "test" or "no"; an empty value writes no dns_available line.
  std::string DnsAvailable = "test";
  TSACharSets CharSets;

  // Reads the file into Content and the fields. A missing file is created
  // (folder included) by a Save of the defaults. Throws std::runtime_error
  // naming the file and the reason when it exists but cannot be read; the
  // fields are then unchanged.
  void Load();
  // Writes the fields into Content and Content to FileName. The file is
  // replaced as a whole (temporary file and rename), so a write that fails
  // leaves the old file untouched; failures are logged, not raised.
  // Returns false when the file could not be written.
  bool Save();
  // Load without the file: takes `bytes` as the file's content (a UTF-8 or
  // UTF-16LE byte-order mark is decoded, as Load does) and reads the fields
  // from it. Load uses it after reading the file.
  void LoadFromBytes(std::string bytes);
  // Save without the file: writes the fields into Content and returns it.
  // Save uses it before writing the file.
  const std::string& SaveToContent();
  // Loads when Content is empty; upgrades a file of version 0 to version 1
  // and saves it. Does nothing to a file that is already version 1 or later.
  void UpdateSAConfigFileVersion();

  // Word-list strength: 0 strong (score -99), 1 normal (-6), 2 weak (-3).
  int GetWordListLevel() const;
  void SetWordListLevel(int level);

  // The value of a key: every matching line's value, sorted without regard
  // to case, duplicates dropped, one per line; empty when the key is missing.
  // For BodyRuleKey the words of the word list, unescaped.
  std::string GetValue(std::string_view key) const;
  // Writes `value` as the key's line(s): replaced in place when present,
  // appended (after a "# word" comment when `withComment`) when not; an empty
  // value removes the key's lines. The lists ("whitelist_from",
  // "blacklist_from") and BodyRuleKey take one entry per line.
  void SetValue(std::string_view key, std::string_view value, bool withComment);
  // Rebuilds a list block ("whitelist_from", "blacklist_from") at the end of
  // the file, one line per entry. Does nothing while Content is empty.
  void SetList(std::string_view key, std::string_view value);
  // Replaces every match of `pattern` by `line`, or appends the line when
  // nothing matches; an empty value removes the first word's lines.
  void WriteLine(std::string_view firstWord, const std::vector<std::string>& keyWords, bool withComment,
                 std::string_view line, std::string_view pattern, std::string_view value);
  // Removes every line whose directive is `word`, its "# word" comment
  // lines and empty lines directly before them. A last line without a line
  // end stays.
  void RemoveKey(std::string_view word);
  // The format version in the first line; 0 when there is none.
  int GetVersion() const;
  // Puts the version marker in front of Content (replacing the first line
  // when n > 1).
  void SetVersion(int n);

  // A word as a literal inside the rule /.../i: regular-expression
  // characters get a backslash, blanks become "\ ", and the characters that
  // would end the rule or be cut when it is read back ("/" as "\/"; "#", "$",
  // "|" and control characters as \xHH) are written so that the word stays
  // whole.
  static std::string EscapeWord(std::string_view word);
  // The reverse: "\xHH" gives that byte; any other backslash is dropped and
  // the character after it kept.
  static std::string UnescapeWord(std::string_view word);
  // True when `entry` can be written after whitelist_from/blacklist_from as
  // exactly one address pattern: not empty, and no blank, control
  // character, "#" or "$" (which would split it, start a comment or be cut
  // when read back).
  static bool IsValidListEntry(std::string_view entry);

 private:
  // GetValue of each key, in one pass over Content. The keys' first words
  // must differ.
  std::vector<std::string> GetValues(const std::vector<std::string_view>& keys) const;
  void WriteWordList(std::string_view value);
};
