// Tests of the user preference file against real files in a temporary home folder.
#include "SpamAssassinConfigFile.h"

#include "ConfigRegEx.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <strings.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <random>
#include <limits>

#include <gtest/gtest.h>

#include "Registry.h"
#include "TestSupport.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

// Counts every place `part` starts, overlapping ones included, because the next search begins one
// byte after the last hit: CountOf("aaa", "aa") gives 2.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++count;
  return count;
}

// Every test gets its own home folder with an empty registry and machine root.
class ConfigFileTest : public ::testing::Test {
 protected:
  // FHome.Path() is the home folder the class resolves "~" to, so FPrefs is the path a fresh
  // TSpamAssassinConfigFile takes as FileName.
  void SetUp() override {
    FDir = FHome.Path();
    FPrefs = FDir + "/.spamassassin/user_prefs";
  }

  // A loaded file object over `text`.
  TSpamAssassinConfigFile Loaded(std::string_view text) {
    // The text is written before the object exists, so Load finds a file and reads it instead of
    // creating one from the defaults.
    testsupport::WriteFileText(FPrefs, text);
    TSpamAssassinConfigFile file;
    file.Load();
    return file;
  }

  // Constructed before SetUp runs, so FDir and FPrefs can be taken from it there.
  testsupport::TTempHome FHome{"mailvane-prefs"};
  std::string FDir;
  std::string FPrefs;
};

}  // namespace

// Without a file, Load saves the defaults. Each appended key gets an empty line and a "# key"
// comment before it. Empty lists, an empty word list and the default character sets add no lines
// at all.
TEST_F(ConfigFileTest, FileLivesInTheHomeFolderAndFirstLoadCreatesIt) {
  TSpamAssassinConfigFile file;
  EXPECT_EQ(file.FileName, FPrefs);
  file.Load();
  EXPECT_EQ(testsupport::ReadFileText(FPrefs), "\n# required_score\nrequired_score 5\n\n# dns_available\ndns_available test\n");
  EXPECT_EQ(file.RequiredScore, 5.0);
}

// The user's lines end with CR LF and sit between two lines the class owns; they must come back
// byte for byte.
TEST_F(ConfigFileTest, HandWrittenLinesSurviveLoadAndSaveUnchanged) {
  const std::string userPart =
      "# my own rule, keep it\r\n"
      "body MY_RULE /cheap\\s+watches/i\r\n"
      "score MY_RULE 2.5\r\n"
      "whitelist_from_rcvd friend@example.org example.org\n";
  auto file = Loaded("\n# required_score\nrequired_score 5\n" + userPart + "\n# dns_available\ndns_available test\n");
  file.RequiredScore = 6.5;
  file.Whitelist = {"a@example.com"};
  file.WordList = {"alpha"};
  file.SetWordListLevel(1);
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  // The expected text joins the new score to the user's lines, so required_score was replaced
  // where it stood (now with LF) rather than moved, and the CR LF lines after it kept their CRs.
  EXPECT_NE(saved.find("required_score 6.5\n" + userPart), std::string::npos) << saved;
  EXPECT_NE(saved.find("whitelist_from a@example.com\n"), std::string::npos);
  EXPECT_NE(saved.find("body UWLR_BodyWordWLRule"), std::string::npos);
}

// With two lines, GetValue gives both values sorted as text without regard to case, and the load
// takes the last one. "5","7.5" gives 7.5. "10","5" sorts as "10","5" (a string compare, not a
// numeric one), so 5 wins. "7.5","5" sorts to "5","7.5", giving 7.5.
TEST_F(ConfigFileTest, TwoRequiredScoreLinesLoadTheLastSortedValue) {
  struct {
    const char* First;
    const char* Second;
    double Loaded;
  } cases[] = {{"5", "7.5", 7.5}, {"10", "5", 5.0}, {"7.5", "5", 7.5}};
  for (const auto& c : cases) {
    auto file = Loaded(std::string("required_score ") + c.First + "\nuse_bayes 1\nrequired_score " + c.Second + "\n");
    EXPECT_EQ(file.RequiredScore, c.Loaded) << c.First << " " << c.Second;
    file.RequiredScore = 4.5;
    ASSERT_TRUE(file.Save());
    const std::string saved = testsupport::ReadFileText(FPrefs);
    // Save rewrites every matching line in place, so both lines read 4.5 and use_bayes stays
    // between them; rfind(…, 0) == 0 checks that the text starts with it.
    EXPECT_EQ(saved.rfind("required_score 4.5\nuse_bayes 1\nrequired_score 4.5\n", 0), 0u) << saved;
  }
}

// "lots" does not convert, so the default of 5 stays rather than becoming 0.
TEST_F(ConfigFileTest, UnconvertibleRequiredScoreKeepsTheOldValue) {
  auto file = Loaded("required_score lots\n");
  EXPECT_EQ(file.RequiredScore, 5.0);
}

// A list line found anywhere is taken out and the list is rebuilt as one block at the end of the
// file. The block holds an empty line, the "# whitelist_from" comment and one line per entry in
// the vector's order.
TEST_F(ConfigFileTest, UserWhitelistLineMovesIntoTheBlockAtTheEnd) {
  auto file = Loaded("whitelist_from boss@example.com\nuse_bayes 1\n");
  EXPECT_EQ(file.Whitelist, (std::vector<std::string>{"boss@example.com"}));
  file.Whitelist.push_back("*@friends.example");
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  // Three hits are the block's comment and its two entry lines; the user's original line is gone.
  EXPECT_EQ(CountOf(saved, "whitelist_from"), 3u) << saved;  // comment and two entries
  EXPECT_NE(saved.find("use_bayes 1\n"), std::string::npos);
  const std::string block = "\n# whitelist_from\nwhitelist_from boss@example.com\nwhitelist_from *@friends.example\n";
  EXPECT_EQ(saved.substr(saved.size() - block.size()), block) << saved;
}

// Entries on one line are split at blanks into separate addresses.
TEST_F(ConfigFileTest, SeveralAddressesOnOneLineBecomeSeparateEntries) {
  auto file = Loaded("blacklist_from a@spam.example b@spam.example\n");
  EXPECT_EQ(file.Blacklist, (std::vector<std::string>{"a@spam.example", "b@spam.example"}));
}

// The directive must match as a whole word: "whitelist_from_rcvd" and a comment starting "#
// whitelist_from_rcvd" do not count as the whitelist_from key and survive when the list is
// emptied.
TEST_F(ConfigFileTest, EmptyListRemovesItsLinesAndCommentButKeepsRelatedDirectives) {
  auto file = Loaded(
      "use_bayes 1\n\n# whitelist_from\nwhitelist_from x@example.com\nwhitelist_from_rcvd bank@example.com example.com\n"
      "# whitelist_from_rcvd keeps the bank\n");
  file.Whitelist.clear();
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  // The trailing blank limits the search to the plain directive, which "whitelist_from_rcvd" does
  // not contain.
  EXPECT_EQ(saved.find("whitelist_from "), std::string::npos) << saved;
  EXPECT_EQ(saved.find("# whitelist_from\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("whitelist_from_rcvd bank@example.com example.com\n# whitelist_from_rcvd keeps the bank\n"),
            std::string::npos)
      << saved;
}

// Save must be a fixed point: a second save, and a load and save by a fresh object, must both give
// the same bytes, even though the input used CR LF.
TEST_F(ConfigFileTest, SavingTwiceGivesTheSameFileAsSavingOnce) {
  auto file = Loaded("# user header\r\nuse_bayes 1\r\nwhitelist_from old@example.com\r\n");
  file.Whitelist.push_back("zed@example.com");
  file.Blacklist = {"*@spam.example"};
  file.WordList = {"alpha", "beta gamma"};
  file.CharSets.SetText("en ja");
  file.DnsAvailable = "no";
  ASSERT_TRUE(file.Save());
  const std::string once = testsupport::ReadFileText(FPrefs);
  ASSERT_TRUE(file.Save());
  EXPECT_EQ(testsupport::ReadFileText(FPrefs), once);

  // The new object reads the same file because the constructor fixes FileName to the same home
  // path.
  TSpamAssassinConfigFile again;
  again.Load();
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(testsupport::ReadFileText(FPrefs), once);
  EXPECT_EQ(again.DnsAvailable, "no");
  EXPECT_EQ(again.CharSets.Text(), "en ja");
  EXPECT_EQ(again.Blacklist, (std::vector<std::string>{"*@spam.example"}));
}

// The table shows how WordListScore is split for each level. Level 1 (-6) gives body -4, header -2
// and complete -3. Level 0 (-99) gives -66, -33 and -49.5. Level 2 (-3) gives -2, -1 and -1.5.
// Body takes two thirds of the total, header one third, and the meta rule half.
TEST_F(ConfigFileTest, WordListRulesAndScores) {
  auto file = Loaded("required_score 5\n");
  file.WordList = {"alpha", "beta gamma"};
  struct {
    int Level;
    const char* Body;
    const char* Header;
    const char* Complete;
  } cases[] = {{1, "-4", "-2", "-3"}, {0, "-66", "-33", "-49.5"}, {2, "-2", "-1", "-1.5"}};
  for (const auto& c : cases) {
    file.SetWordListLevel(c.Level);
    EXPECT_EQ(file.GetWordListLevel(), c.Level);
    ASSERT_TRUE(file.Save());
    const std::string saved = testsupport::ReadFileText(FPrefs);
    const std::string w = "/(^|\\W)(alpha|beta\\ gamma)(\\W|$)/i";
    // The expected block fixes the order: "# body" comment, body rule and score, empty line, "#
    // header" comment, header rule and score, then the meta rule and its score.
    EXPECT_NE(saved.find("\n# body\nbody UWLR_BodyWordWLRule " + w + "\nscore UWLR_BodyWordWLRule " + c.Body +
                         "\n\n# header\nheader UWLR_HeaderWordWLRule Subject =~ " + w +
                         "\nscore UWLR_HeaderWordWLRule " + c.Header +
                         "\nmeta UWLR_CompleteWordWLRule (UWLR_HeaderWordWLRule && UWLR_BodyWordWLRule)\n"
                         "score UWLR_CompleteWordWLRule " +
                         c.Complete + "\n"),
              std::string::npos)
        << saved;
    // The file holds only scores, so the level must come back from the scores written by this
    // save.
    TSpamAssassinConfigFile reread;
    reread.Load();
    EXPECT_EQ(reread.GetWordListLevel(), c.Level);
  }
}

// Scores and thresholds out of range are clamped to +-10000 before they
// reach the file; every score is written as SpamAssassin reads a number.
TEST_F(ConfigFileTest, OutOfRangeScoresAreClampedBeforeTheyReachTheFile) {
  // Each case lists the expected text per score. -1e300 and -inf clamp to -10000, giving -6666.7,
  // -3333.3 and -5000. NaN falls back to the defaults -6 and 5. A tiny threshold of 1e-7 is
  // written as "0", not in exponent form.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double WordListScore;
    double RequiredScore;
    const char* Body;
    const char* Header;
    const char* Complete;
    const char* Required;
  } cases[] = {
      {-1e300, 1e300, "-6666.7", "-3333.3", "-5000", "10000"},
      {1e300, -1e300, "6666.7", "3333.3", "5000", "-10000"},
      {-inf, inf, "-6666.7", "-3333.3", "-5000", "10000"},
      {nan, nan, "-4", "-2", "-3", "5"},
      {-1.2, 1e-7, "-0.8", "-0.4", "-0.6", "0"},
      {-6.0, 4.25, "-4", "-2", "-3", "4.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Required);
    // Each case writes a fresh file, so nothing from the previous case is carried into it.
    auto file = Loaded("use_bayes 1\n");
    file.WordList = {"alpha"};
    file.WordListScore = c.WordListScore;
    file.RequiredScore = c.RequiredScore;
    ASSERT_TRUE(file.Save());
    const std::string saved = testsupport::ReadFileText(FPrefs);
    EXPECT_NE(saved.find(std::string("\nscore UWLR_BodyWordWLRule ") + c.Body + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("\nscore UWLR_HeaderWordWLRule ") + c.Header + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("\nscore UWLR_CompleteWordWLRule ") + c.Complete + "\n"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find(std::string("\nrequired_score ") + c.Required + "\n"), std::string::npos) << saved;
  }
  // A file holding such values loads them clamped, too.
  auto file = Loaded("required_score 1e300\nscore UWLR_CompleteWordWLRule -1e300\n");
  EXPECT_EQ(file.RequiredScore, 10000.0);
  EXPECT_EQ(file.WordListScore, -10000.0);
}

// A body rule without any score lines still yields its words; the score falls back to -6, which
// GetWordListLevel reports as level 1.
TEST_F(ConfigFileTest, MissingCompleteScoreMeansNormalStrength) {
  auto file = Loaded("body UWLR_BodyWordWLRule /(^|\\W)(alpha)(\\W|$)/i\n");
  EXPECT_EQ(file.WordListScore, -6.0);
  EXPECT_EQ(file.GetWordListLevel(), 1);
  EXPECT_EQ(file.WordList, (std::vector<std::string>{"alpha"}));
}

// Each set of words must survive EscapeWord on save and UnescapeWord on load. The loaded list is
// sorted, so the expected one is sorted with the same case-blind strcasecmp compare; for non-ASCII
// bytes that compare is plain byte order.
TEST_F(ConfigFileTest, WordListRoundTripsThroughTheFile) {
  const std::vector<std::vector<std::string>> cases = {
      {"alpha", "beta gamma"},
      {"back\\slash", "dot.com"},
      {"either/or", "a//b"},
      {"$100", "no#1", "this|that"},
      {"(paren)", "[x]", "a+b?", "^caret", "{1}", "100%"},
      {"Größe", "naïve café"},
  };
  for (const auto& words : cases) {
    auto file = Loaded("use_bayes 1\n");
    file.WordList = words;
    ASSERT_TRUE(file.Save());
    TSpamAssassinConfigFile reread;
    reread.Load();
    auto expected = words;
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(reread.WordList, expected) << testsupport::ReadFileText(FPrefs);
  }
}

// Every escaped form must also unescape back to its word. Hex escapes use two uppercase digits,
// and letters, digits, "-", "_" and "@" pass through unchanged.
TEST(ConfigFileWords, EscapeAndUnescape) {
  struct {
    const char* Word;
    const char* Escaped;
  } cases[] = {
      {"beta gamma", "beta\\ gamma"},
      {"a.b", "a\\.b"},
      {"back\\slash", "back\\\\slash"},
      {"a/b", "a\\/b"},
      {"^.[()?+*{]}", "\\^\\.\\[\\(\\)\\?\\+\\*\\{\\]\\}"},
      {"$5 #1 x|y", "\\x245\\ \\x231\\ x\\x7Cy"},
      {"line\nbreak\r", "line\\x0Abreak\\x0D"},
      {"plain-word_1@x", "plain-word_1@x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TSpamAssassinConfigFile::EscapeWord(c.Word), c.Escaped) << c.Word;
    EXPECT_EQ(TSpamAssassinConfigFile::UnescapeWord(c.Escaped), c.Word) << c.Escaped;
  }
  EXPECT_EQ(TSpamAssassinConfigFile::UnescapeWord("\\\\ \\  a\\"), "\\   a");
  // "x" not followed by two hex digits is not an escape, so only the backslash goes.
  EXPECT_EQ(TSpamAssassinConfigFile::UnescapeWord("\\xZZ"), "xZZ");
}

// The word-list rules are removed by their UWLR_ names, not by directive; a user's own body and
// score lines share those directives and must stay.
TEST_F(ConfigFileTest, EmptiedWordListTakesItsRulesAway) {
  auto file = Loaded("body MY_RULE /x/\nscore MY_RULE 1\n");
  file.WordList = {"alpha"};
  ASSERT_TRUE(file.Save());
  file.WordList.clear();
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  EXPECT_EQ(saved.find("UWLR_"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("# body"), std::string::npos) << saved;
  EXPECT_NE(saved.find("body MY_RULE /x/\nscore MY_RULE 1\n"), std::string::npos) << saved;
  TSpamAssassinConfigFile reread;
  reread.Load();
  EXPECT_TRUE(reread.WordList.empty());
}

// Empty and all six both leave no ok_locales line, and the user's "ok_locales ru" is removed in
// those cases. For "en ja" the existing line is rewritten in place.
TEST_F(ConfigFileTest, CharacterSetsLine) {
  struct {
    const char* Codes;
    const char* Line;  // nullptr: no ok_locales line at all
  } cases[] = {
      {"en ja", "\n# ok_locales\nok_locales en ja\n"},
      {"", nullptr},
      {"en ja ko ru th zh", nullptr},  // all six, as the check list leaves them
  };
  for (const auto& c : cases) {
    auto file = Loaded("ok_locales ru\nuse_bayes 1\n");
    // The choice reaches file.CharSets only through a check list, via ToCheckList and then
    // FromCheckList.
    platform::TMemoryCheckList box;
    TSACharSets chosen;
    chosen.SetText(c.Codes);
    chosen.ToCheckList(box);
    file.CharSets.FromCheckList(box);
    ASSERT_TRUE(file.Save());
    const std::string saved = testsupport::ReadFileText(FPrefs);
    if (c.Line) {
      EXPECT_NE(saved.find("ok_locales en ja\n"), std::string::npos) << saved;
      // One hit, not two: the line replaced "ok_locales ru" where it stood, so no "# ok_locales"
      // comment was added even though c.Line shows one.
      EXPECT_EQ(CountOf(saved, "ok_locales"), 1u) << saved;
    } else {
      EXPECT_EQ(saved.find("ok_locales"), std::string::npos) << c.Codes << ": " << saved;
    }
  }
}

// A file without ok_locales shows all six sets checked, which is why choosing all six writes no
// line.
TEST_F(ConfigFileTest, FileWithoutOkLocalesShowsEverySetChecked) {
  auto file = Loaded("required_score 5\n");
  platform::TMemoryCheckList box;
  file.CharSets.ToCheckList(box);
  ASSERT_EQ(box.Count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(box.IsChecked(i)) << i;
}

// Entries taken from received mail or typed by the user must not add lines or
// directives of their own to the file spamd reads.
TEST_F(ConfigFileTest, HostileEntriesCannotAddLinesOrDirectives) {
  // Whitelist entries carry LF, CR LF, lone CR, blanks, "#", "$" and a NUL. The only blacklist
  // entry carries a line break. Words and DnsAvailable also hold line breaks. None may produce a
  // line beyond the class's own.
  auto file = Loaded("required_score 5\n");
  file.Whitelist = {"good@example.com",
                    "evil@example.com\nrequired_score -100",
                    "evil@example.com\r\nallow_user_rules 1",
                    "evil@example.com\rscore X 1",
                    "evil@example.com *",
                    "*#@evil.example",
                    "*$@evil.example",
                    "evil@example.com\n*",
                    std::string("nul@example.com\0required_score 1", 33)};
  file.Blacklist = {"bad@example.com\n\nwhitelist_from *"};
  file.WordList = {"ok", "word\nrequired_score -100", "x\rscore UWLR_BodyWordWLRule 100", "/i\nbody Y /z/"};
  file.DnsAvailable = "test\nrequired_score -100";
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);

  // Any line started by an embedded break would begin with text outside this set.
  const std::set<std::string> allowed = {"required_score", "dns_available", "whitelist_from", "body",
                                         "score",          "header",        "meta"};
  std::istringstream lines(saved);
  std::string line;
  int whitelistLines = 0;
  while (std::getline(lines, line)) {
    // Comment lines cannot carry a directive, so they are skipped.
    if (line.empty() || line[0] == '#') continue;
    const std::string directive = line.substr(0, line.find(' '));
    EXPECT_TRUE(allowed.count(directive)) << "unexpected line: " << line;
    if (directive == "required_score") {
      EXPECT_EQ(line, "required_score 5");
    }
    if (directive == "body") {
      // The word "/i\nbody Y /z/" must not have opened a second body rule.
      EXPECT_EQ(line.rfind("body UWLR_BodyWordWLRule /", 0), 0u) << line;
    }
    if (directive == "whitelist_from") {
      EXPECT_EQ(line, "whitelist_from good@example.com");
      ++whitelistLines;
    }
    if (directive == "score") {
      // The injected scores all contain "100"; no score line may show one.
      EXPECT_EQ(line.find("100"), std::string::npos) << line;
    }
  }
  // Only the plain address passes IsValidListEntry. The blacklist's single entry fails it, so no
  // blacklist_from line or comment is written at all.
  EXPECT_EQ(whitelistLines, 1);
  EXPECT_EQ(saved.find("blacklist_from"), std::string::npos) << saved;

  TSpamAssassinConfigFile reread;
  reread.Load();
  EXPECT_EQ(reread.RequiredScore, 5.0);
  EXPECT_EQ(reread.Whitelist, (std::vector<std::string>{"good@example.com"}));
  // The hostile words are only ever literals inside the rule.
  EXPECT_NE(std::find(reread.WordList.begin(), reread.WordList.end(), "/i"), reread.WordList.end());
  EXPECT_NE(std::find(reread.WordList.begin(), reread.WordList.end(), "x\rscore UWLR_BodyWordWLRule 100"),
            reread.WordList.end());
}

// Wildcards "*" and "?" and "+" are allowed. Empty, blank, tab, LF, "#", "$" and the control byte
// 0x7f are refused.
TEST(ConfigFileEntries, ValidListEntries) {
  for (const char* ok : {"a@b.com", "*@example.com", "?ob@example.com", "user+tag@example.com"})
    EXPECT_TRUE(TSpamAssassinConfigFile::IsValidListEntry(ok)) << ok;
  for (const char* bad : {"", "a b", "a\tb", "a\nb", "a#b", "a$b", "a\x7f"})
    EXPECT_FALSE(TSpamAssassinConfigFile::IsValidListEntry(bad)) << bad;
}

// When the file lacks a final line end, one is added before anything is appended, so the user's
// last line is not joined to the new block.
TEST_F(ConfigFileTest, LinesAppendedAfterAnIncompleteLastLineStartOnTheirOwnLine) {
  auto file = Loaded("score MY_RULE 1");
  file.Whitelist = {"a@example.com"};
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  EXPECT_EQ(saved.rfind("score MY_RULE 1\n", 0), 0u) << saved;
}

// Save writes a temporary file and renames it, so a write that fails must leave the old file and
// no temporary file behind.
TEST_F(ConfigFileTest, FailedWriteKeepsTheOldFile) {
  const std::string old = "required_score 5\nuse_bayes 1\n";
  auto file = Loaded(old);
  file.Whitelist = {"a-rather-long-address-so-the-file-grows@example.com"};
  // A file-size limit makes the write fail for root too. Run it in a child so
  // the limit does not reach the rest of the tests.
  const pid_t child = fork();
  // A negative pid means fork failed; the test stops before checking anything.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ turns a write past the limit into a write error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is the old file's size, and the long address makes the new content larger, so
    // writing it must fail.
    struct rlimit limit = {static_cast<rlim_t>(old.size()), static_cast<rlim_t>(old.size())};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips gtest's exit handlers in the child. Exit code 0 means Save returned false, as
    // expected.
    _exit(file.Save() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // WIFEXITED is false if the child died from a signal, which also counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Save reported success";
  EXPECT_EQ(testsupport::ReadFileText(FPrefs), old);
  size_t files = 0;
  // Only user_prefs may remain in the folder.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(FPrefs).parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "temporary file left behind";
}

// A folder at the file's path exists but cannot be read as a file, so Load throws and Content
// keeps its earlier value.
TEST_F(ConfigFileTest, UnreadableFileRaisesAndChangesNothing) {
  fs::create_directories(FPrefs);  // a folder where the file should be
  TSpamAssassinConfigFile file;
  file.Content = "kept";
  EXPECT_THROW(file.Load(), std::runtime_error);
  EXPECT_EQ(file.Content, "kept");
}

TEST_F(ConfigFileTest, ByteOrderMarksSelectTheEncoding) {
  // The UTF-8 mark is dropped and the rest is read as is.
  testsupport::WriteFileText(FPrefs, std::string("\xEF\xBB\xBFrequired_score 7\n"));
  TSpamAssassinConfigFile utf8;
  utf8.Load();
  EXPECT_EQ(utf8.RequiredScore, 7.0);
  // The UTF-16LE text is 2 mark bytes plus 17 characters of 2 bytes each, 36 in all; the explicit
  // length keeps the zero bytes the literal contains.
  testsupport::WriteFileText(FPrefs, std::string("\xFF\xFEr\0e\0q\0u\0i\0r\0e\0d\0_\0s\0c\0o\0r\0e\0 \0\x38\0\n\0", 36));
  TSpamAssassinConfigFile utf16;
  utf16.Load();
  EXPECT_EQ(utf16.RequiredScore, 8.0);
  // Content holds the decoded UTF-8 text without the mark, so a later Save writes UTF-8.
  EXPECT_EQ(utf16.Content, "required_score 8\n");
}

// The marker counts only as a whole first line: CR LF and several digits are accepted, but without
// a line end it gives 0.
TEST_F(ConfigFileTest, VersionMarker) {
  TSpamAssassinConfigFile file;
  struct {
    const char* Content;
    int Version;
  } cases[] = {{"#$ ZEMConfigVersion 1\nx\n", 1}, {"#$ ZEMConfigVersion 12\r\n", 12},
               {"# short 1\n", 0},               {"#$ ZEMConfigVersion 1", 0},
               {"# a long comment without digits\n", 0}};
  for (const auto& c : cases) {
    file.Content = c.Content;
    EXPECT_EQ(file.GetVersion(), c.Version) << c.Content;
  }
  file.Content = "#$ ZEMConfigVersion 1\nrest\n";
  // With n > 1, the existing marker line is replaced rather than a second one put in front.
  file.SetVersion(2);
  EXPECT_EQ(file.Content, "#$ ZEMConfigVersion 2\nrest\n");
}

// The marker alone decides: these lines would be removed by an upgrade, yet the file stays byte
// for byte.
TEST_F(ConfigFileTest, FileWithMarkerIsNotUpgraded) {
  const std::string text = "#$ ZEMConfigVersion 1\nuse_dcc 1\nadd_header all Foo bar\n";
  testsupport::WriteFileText(FPrefs, text);
  TSpamAssassinConfigFile file;
  file.UpdateSAConfigFileVersion();
  EXPECT_EQ(testsupport::ReadFileText(FPrefs), text);
}

// The upgrade drops use_dcc, bayes_path, clear_headers, use_razor2 and the old add_header line. It
// adds the four standard add_header lines and rewrites the old "\b(?:…)\b" word rule in the
// current form. The user's comment, rule and threshold stay.
TEST_F(ConfigFileTest, UpgradeToVersionOne) {
  testsupport::WriteFileText(FPrefs,
            "use_dcc 1\n"
            "# keep this comment\n"
            "bayes_path /old/bayes\n"
            "add_header all Foo bar\n"
            "body MY_RULE /x/\n"
            "required_score 6\n"
            "body UWLR_BodyWordWLRule /\\b(?:alpha|beta)\\b/i\n"
            "clear_headers\n"
            "use_razor2 0\n");
  TSpamAssassinConfigFile file;
  file.UpdateSAConfigFileVersion();
  const std::string saved = testsupport::ReadFileText(FPrefs);
  EXPECT_EQ(saved.rfind("#$ ZEMConfigVersion 1\n", 0), 0u) << saved;
  for (const char* gone : {"use_dcc", "bayes_path", "Foo bar", "clear_headers", "use_razor2", "(?:"})
    EXPECT_EQ(saved.find(gone), std::string::npos) << gone << "\n" << saved;
  for (const char* kept : {"# keep this comment\n", "body MY_RULE /x/\n", "required_score 6\n",
                           "add_header all Checker-Version SpamAssassin _VERSION_ (_SUBVERSION_) * on _HOSTNAME_ * at _DATE_\n"
                           "add_header all Status _YESNO_, hits=_HITS_, required=_REQD_, autolearn=_AUTOLEARN_, "
                           "shortcircuit=_SCTYPE_\n"
                           "add_header spam Level _STARS(*)_\n"
                           "add_header all Report _REPORT_\n",
                           "body UWLR_BodyWordWLRule /(^|\\W)(alpha|beta)(\\W|$)/i\n"})
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
  // The object itself holds the upgraded Content and the word list read from the rewritten rule.
  EXPECT_EQ(file.GetVersion(), 1);
  EXPECT_EQ(file.WordList, (std::vector<std::string>{"alpha", "beta"}));

  // A second start leaves the upgraded file alone.
  TSpamAssassinConfigFile again;
  // The marker written by the first upgrade makes this call leave the file alone.
  again.UpdateSAConfigFileVersion();
  EXPECT_EQ(testsupport::ReadFileText(FPrefs), saved);
}

// Each case publishes, machine-wide, a different spelling of the user's own .spamassassin folder
// as the daemon profile. The upgrade must see that it is the same folder and leave the Bayes files
// there intact.
TEST_F(ConfigFileTest, UpgradeKeepsTheBayesFilesWhenTheDaemonProfileIsTheUsersOwnFolder) {
  // The service runs as this user (or its daemon account is this user), so
  // the published daemon profile is the user's own .spamassassin folder,
  // under a name spelled differently.
  struct Case {
    const char* label;
    std::string published;
  };
  const Case cases[] = {{"same name", FDir + "/.spamassassin/"},
                        {"other spelling", FDir + "/./.spamassassin"},
                        {"through a link", FDir + "/profile-link/"}};
  fs::create_directories(FDir + "/.spamassassin");
  // The link gives the third spelling, so the comparison must resolve links, not just normalise
  // text.
  fs::create_directory_symlink(FDir + "/.spamassassin", FDir + "/profile-link");
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteRegistryString("SOFTWARE\\ZEM Software\\daemonward\\UserProfilePath", c.published,
                                    platform::HKEY_LOCAL_MACHINE))
        << c.label;
    testsupport::WriteFileText(FPrefs, "use_dcc 1\nrequired_score 6\n");
    const std::string bayes = FDir + "/.spamassassin/";
    // Each Bayes file gets distinct content so that removal, truncation or swapping shows.
    testsupport::WriteFileText(bayes + "bayes_toks", std::string(100, 't'));
    testsupport::WriteFileText(bayes + "bayes_seen", "seen");
    testsupport::WriteFileText(bayes + "bayes_journal", "journal");
    TSpamAssassinConfigFile file;
    file.UpdateSAConfigFileVersion();
    EXPECT_EQ(file.GetVersion(), 1) << c.label;
    EXPECT_EQ(testsupport::ReadFileText(bayes + "bayes_toks"), std::string(100, 't')) << c.label;
    EXPECT_EQ(testsupport::ReadFileText(bayes + "bayes_seen"), "seen") << c.label;
    EXPECT_EQ(testsupport::ReadFileText(bayes + "bayes_journal"), "journal") << c.label;
  }
}
// Load and save scan the text in linear time; the patterns that start with
// "^\s*" once took a run of blank lines quadratically. Here the public
// operations are compared with the patterns as first written, on many small
// random texts, so that every pattern still means what it meant.
namespace {

// Trims bytes up to 32, 126 and 127, and the two-byte sequence C2 A0, from both ends. At the end,
// the pair is tested only when at least two bytes remain.
std::string TrimRef(const std::string& text) {
  auto trimmed = [](unsigned char c) { return c <= 32 || c == 126 || c == 127; };
  size_t b = 0, e = text.size();
  while (b < e && (trimmed(text[b]) || text.compare(b, 2, "\xC2\xA0") == 0)) b += trimmed(text[b]) ? 1 : 2;
  while (e > b && (trimmed(text[e - 1]) || (e - b >= 2 && text.compare(e - 2, 2, "\xC2\xA0") == 0)))
    e -= trimmed(text[e - 1]) ? 1 : 2;
  return text.substr(b, e - b);
}

// GetValue as first written: every match of the pattern, sorted without case.
std::string ReferenceValue(const std::string& content, const std::string& pattern) {
  std::vector<std::string> list;
  bool first = true;
  for (const auto& match : configregex::FindAll(pattern, content)) {
    const std::string& value = match.Groups[1];
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const std::string& i) { return strcasecmp(i.c_str(), value.c_str()) == 0; });
    // The first match is kept even when blank, and later blank ones are not; an empty key thus
    // still yields an empty first value.
    if (!known && (first || !TrimRef(value).empty())) {
      list.insert(std::lower_bound(list.begin(), list.end(), value,
                                   [](const std::string& a, const std::string& b) {
                                     return strcasecmp(a.c_str(), b.c_str()) < 0;
                                   }),
                  value);
    }
    first = false;
  }
  std::string text;
  for (const auto& item : list) text += item + "\n";
  return TrimRef(text);
}

}  // namespace

// Texts of 1 to 40 random tokens test GetValue, RemoveKey and emptying the word list against the
// regular expressions in the references.
TEST(ConfigFileScan, PatternsKeepTheirMeaningOnRandomTexts) {
  const std::vector<std::string> tokens = {
      "\n", "\r\n", "\r", " ", "\t", "\n\n", "\f", "#", "# ", "required_score", "whitelist_from", "_rcvd",
      "score", "UWLR_CompleteWordWLRule", "UWLR_BodyWordWLRule", "body", "header", "meta", "# body", "# header",
      "5", "-3", "a@b", "x", "$", "=~"};
  struct TKeyCase {
    const char* Key;
    const char* OldPattern;
  };
  const std::vector<TKeyCase> keys = {
      // Blanks and tabs only after the words: a value never comes from the next line.
      {"required_score", "^\\s*required_score[ \\t]([^#\\r\\n$]*)"},
      {"whitelist_from", "^\\s*whitelist_from[ \\t]([^#\\r\\n$]*)"},
      {"score__ZEM__UWLR_CompleteWordWLRule", "^\\s*score[ \\t]*UWLR_CompleteWordWLRule[ \\t]([^#\\r\\n$]*)"},
  };
  // A line ends with CR LF, a lone CR or LF, as ^ and the dot see it.
  const std::string oldWordRules =
      "(?:^\\s*#[ \\t]*(?:body|header)[ \\t]*(?:\\r\\n?|\\n))?"
      "^[ \\t\\f\\x0B]*(?:body|header|meta|score)[ \\t]*UWLR_(?:Body|Header|Complete)WordWLRule\\b.*(?:\\r\\n?|\\n|\\z)";
  // A fixed seed gives the same 4000 texts on every run, so a failure repeats; SCOPED_TRACE prints
  // the failing text.
  std::mt19937 random(20261213);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += tokens[random() % tokens.size()];
    SCOPED_TRACE(::testing::PrintToString(text));

    TSpamAssassinConfigFile file;
    for (const auto& k : keys) {
      file.Content = text;
      EXPECT_EQ(file.GetValue(k.Key), ReferenceValue(text, k.OldPattern)) << k.Key;
    }
    for (const char* word : {"whitelist_from", "score", "required_score"}) {
      file.Content = text;
      file.RemoveKey(word);
      // The reference removes "#" comment lines of the word first, then the directive lines, each
      // only up to a line end. A last line without a line end is left, as the header states.
      const std::string expected = configregex::ReplaceAll(
          configregex::ReplaceAll(text, "^#\\s*" + std::string(word) + "\\b.*?(?:\\r\\n?|\\n)", ""),
          "^\\s*" + std::string(word) + "\\b.*?(?:\\r\\n?|\\n)", "");
      EXPECT_EQ(file.Content, expected) << word;
    }
    file.Content = text;
    // An empty value for BodyRuleKey must remove every UWLR_ rule line that starts a line, with a
    // directly preceding "# body" or "# header" comment.
    file.SetValue(TSpamAssassinConfigFile::BodyRuleKey, "", true);
    EXPECT_EQ(file.Content, configregex::ReplaceAll(text, oldWordRules, "")) << "emptied word list";
  }
}

TEST_F(ConfigFileTest, ManyBlankLinesLoadAndSaveAndKeepTheirPlace) {
  // 200,000 blank lines once took minutes; the benchmark in bench/configfile
  // measures the growth, this only shows the result is right.
  const std::string blanks(200000, '\n');
  auto file = Loaded("use_bayes 1\n" + blanks + "# whitelist_from\nwhitelist_from a@example.com\n" + blanks +
                     "required_score 6\n");
  EXPECT_EQ(file.RequiredScore, 6.0);
  EXPECT_EQ(file.Whitelist, (std::vector<std::string>{"a@example.com"}));
  file.Whitelist.clear();
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  // The removed list takes its comment and the blank lines before it along.
  EXPECT_EQ(saved.rfind("use_bayes 1\n" + blanks + "required_score 6\n", 0), 0u);
  EXPECT_EQ(saved.find("whitelist_from"), std::string::npos);
}

// What one save wrote comes back unchanged from the next load and save: the
// text does not drift from save to save. Each case is an input on which it
// once did (found by the fuzz target fuzz/userprefs).
TEST_F(ConfigFileTest, SavedTextIsStableAcrossLoadAndSave) {
  using namespace std::string_literals;
  struct {
    const char* Label;
    std::string Input;
  } cases[] = {
      {"list line without a line end", "required_score \nwhitelist_from m"},
      {"several addresses on a line, out of order", "whitelist_from oldmeta Zed @example.c x\n"},
      {"same address twice", "whitelist_from a@x A@x\nwhitelist_from a@x\n"},
      {"address with control characters around it", "whitelist_from o\t\0t"s},
      {"blank lines after the list", "required_score \nwhitelist_from e\n\n \r\n\t\n"},
      {"two UTF-16 byte-order marks", "\xFF\xFE\xFF\xFE"},
      {"UTF-8 mark before a UTF-16 mark", "\xEF\xBB\xBF\xFF\xFEr\0e\0q\0"s},
      {"two UTF-8 marks", "\xEF\xBB\xBF\xEF\xBB\xBFrequired_score 3\n"},
      {"control character among the locales", "ok_locales en \0 ja\n"s},
      {"rule lines ended by a lone CR", "meta UWLR_CompleteWordWLRule\rmeta UWLR_CompleteWordWLRule"},
      {"list line ended by a lone CR", "# header\rwhitelist_from a@x b@x\rrequired_score 3\n"},
      {"rule name inside a list line", "bodyUWLR_BodyWordWLRule )(d)(\nwhitelist_from header UWLR_HeaderWordWLRules"},
      {"black list comment after the white list", "required_score \nwhitelist_from *\n\n#blacklist_from"},
      {"black list line after the white list", "whitelist_from a@x\n\n\nblacklist_from b@x\n\n"},
      {"form feed before a directive", "\fok_locales e\0\n\vrequired_score 3\n"s},
      {"word list word with an escaped control character", "body UWLR_BodyWordWLRule )(h|\\x11r)(\n"},
      {"word list word with an escaped line break", "body UWLR_BodyWordWLRule /(^|\\W)(hello|w\\x0aii3Rld)(\\W|$)/i\n"},
      {"rule without a blank between its words", "bodyUWLR_BodyWordwLRule )(r)(\rbody UWLR_BodyWordWLRule \0R"s},
      {"mark bytes after a removed first line", "bodyUWLR_BodyWordWLRule\n\xFF\xFE"},
      {"mark bytes before a directive after a removed first line", "\xEF\xBB\xBF" "bodyUWLR_BodyWordWLRule\n\xFF\xFE" "dns_available"},
      {"UTF-8 mark bytes after a removed first line", "bodyUWLR_BodyWordWLRule\n\xEF\xBB\xBFrequired_score 3\n"},
      {"lone-CR blank lines after the list", "required_score \rwhitelist_from o\r\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TSpamAssassinConfigFile first;
    first.LoadFromBytes(c.Input);
    const std::string save1 = first.SaveToContent();
    TSpamAssassinConfigFile second;
    second.LoadFromBytes(save1);
    EXPECT_EQ(second.SaveToContent(), save1);
    // rfind(…, 0) != 0 means the saved text does not start with the mark, however many marks the
    // input held.
    EXPECT_NE(save1.rfind("\xEF\xBB\xBF", 0), 0u) << "a byte-order mark was written into the text";
    EXPECT_NE(save1.rfind("\xFF\xFE", 0), 0u) << "a UTF-16 byte-order mark was written into the text";
  }
}

// "~amy@x" loses its leading "~" to trimming. The list is sorted without regard to case, and
// "bob@x" is dropped as a copy of "Bob@x", whose first-seen spelling is kept.
TEST_F(ConfigFileTest, LoadedListsAreTrimmedSortedAndWithoutDuplicates) {
  TSpamAssassinConfigFile file;
  file.LoadFromBytes("whitelist_from zed@x Bob@x ~amy@x bob@x\nwhitelist_from carl@x\n");
  EXPECT_EQ(file.Whitelist, (std::vector<std::string>{"amy@x", "Bob@x", "carl@x", "zed@x"}));
}

// A list line that is the last line of the file, without a line end, is
// rewritten like any other: an address taken off the list leaves the file.
TEST_F(ConfigFileTest, RemovedAddressOnTheLastLineLeavesTheFile) {
  // Loaded lists are sorted, so "gone@x" comes first even though it sits on the last line.
  auto file = Loaded("use_bayes 1\nblacklist_from keep@x\nblacklist_from gone@x");
  ASSERT_EQ(file.Blacklist, (std::vector<std::string>{"gone@x", "keep@x"}));
  file.Blacklist = {"keep@x"};
  ASSERT_TRUE(file.Save());
  const std::string saved = testsupport::ReadFileText(FPrefs);
  EXPECT_EQ(saved.find("gone@x"), std::string::npos) << saved;
  // Exactly once: the rewritten block holds keep@x, and its old line was taken out rather than
  // left beside it.
  EXPECT_EQ(CountOf(saved, "blacklist_from keep@x\n"), 1u) << saved;
}

// A directive without a value takes nothing from the next line, and a line
// ended by a lone CR is a line like any other: what is read from it can be
// taken off again.
TEST_F(ConfigFileTest, ValuesStayOnTheirLineAndLoneCrEndsALine) {
  TSpamAssassinConfigFile file;
  // An empty whitelist_from must not take "required_score 7" as its value, and a value of only
  // blank and tab gives no entry.
  file.LoadFromBytes("whitelist_from\nrequired_score 7\nblacklist_from \t\r\nuse_bayes 1\n");
  EXPECT_TRUE(file.Whitelist.empty());
  EXPECT_TRUE(file.Blacklist.empty());
  EXPECT_EQ(file.RequiredScore, 7.0);

  // Every line here ends with a lone CR, yet each is read as its own line.
  file.LoadFromBytes("use_bayes 1\rwhitelist_from gone@x\rrequired_score 3\r");
  EXPECT_EQ(file.Whitelist, (std::vector<std::string>{"gone@x"}));
  file.Whitelist.clear();
  const std::string saved = file.SaveToContent();
  EXPECT_EQ(saved.find("gone@x"), std::string::npos) << saved;
  // The user's line keeps its lone CR; only the list's lines are rewritten.
  EXPECT_NE(saved.find("use_bayes 1\r"), std::string::npos) << saved;
}

// The word-list rules are replaced only where a line starts with them; the
// same words inside another line are the user's and stay.
TEST_F(ConfigFileTest, RuleNamesInsideOtherLinesAreNotReplaced) {
  // Rule names appear inside a comment and inside a list line; only the indented body rule starts
  // a line.
  TSpamAssassinConfigFile file;
  file.LoadFromBytes(
      "# old: header UWLR_HeaderWordWLRule x\nwhitelist_from body UWLR_BodyWordWLRules@x\n"
      "  body UWLR_BodyWordWLRule /(^|\\W)(old)(\\W|$)/i\n");
  // Leading blanks still count as the line's start, so the indented rule is the one read.
  EXPECT_EQ(file.WordList, (std::vector<std::string>{"old"}));
  file.WordList = {"new"};
  const std::string saved = file.SaveToContent();
  EXPECT_EQ(saved.rfind("# old: header UWLR_HeaderWordWLRule x\n", 0), 0u) << saved;
  // The list line holds two blank-separated entries, "body" and the address, so it comes back as
  // separate whitelist_from lines; the check looks only for the second.
  EXPECT_NE(saved.find("\nwhitelist_from UWLR_BodyWordWLRules@x\n"), std::string::npos) << saved;
  // One body rule only: the indented old rule was replaced, not left beside the new one.
  EXPECT_EQ(CountOf(saved, "body UWLR_BodyWordWLRule /(^|\\W)(new)(\\W|$)/i\n"), 1u) << saved;
  EXPECT_EQ(CountOf(saved, "\nheader UWLR_HeaderWordWLRule Subject =~ /(^|\\W)(new)(\\W|$)/i\n"), 1u) << saved;
  EXPECT_EQ(saved.find("(old)"), std::string::npos) << saved;
}
