// Tests of the allowed character sets: names by language, text form, check-list exchange.
#include "SACharSets.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets the user language for one test and restores the environment after it.
class LanguageGuard {
 public:
  // All three variables are cleared first, so only LC_ALL decides the language, whatever the test
  // environment sets.
  explicit LanguageGuard(const char* locale) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(name);
      // The flag keeps an unset variable apart from one set to an empty string, so the destructor
      // restores each exactly.
      FSaved.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
      unsetenv(name);
    }
    setenv("LC_ALL", locale, 1);
  }
  ~LanguageGuard() {
    for (const auto& s : FSaved) {
      if (s.Set)
        setenv(s.Name, s.Value.c_str(), 1);
      else
        unsetenv(s.Name);
    }
  }

 private:
  struct TSaved {
    const char* Name;
    std::string Value;
    bool Set;
  };
  std::vector<TSaved> FSaved;
};

std::vector<std::string> Texts(const platform::TMemoryCheckList& box) {
  std::vector<std::string> texts;
  for (int i = 0; i < box.Count(); ++i) texts.push_back(box.ItemText(i));
  return texts;
}

// Codes of the checked rows in box order, each followed by ";": a box with ru and zh checked gives
// "ru;zh;".
std::string CheckedCodes(const platform::TMemoryCheckList& box) {
  std::string codes;
  for (int i = 0; i < box.Count(); ++i)
    if (box.IsChecked(i)) codes += box.ItemCode(i) + ";";
  return codes;
}

}  // namespace

TEST(SACharSets, DisplayNamesFollowTheUserLanguage) {
  const std::vector<std::string> english = {"Western", "Japanese", "Korean", "Cyrillic", "Thai", "Chinese"};
  const std::vector<std::string> german = {"Westeuropäisch", "Japanisch", "Koreanisch",
                                           "Kyrillisch",     "Thai",      "Chinesisch"};
  struct {
    const char* Locale;
    const std::vector<std::string>& Names;
  } cases[] = {{"de_DE.UTF-8", german}, {"de_AT", german}, {"en_US.UTF-8", english}, {"C", english}, {"fr_FR", english}};
  for (const auto& c : cases) {
    LanguageGuard guard(c.Locale);
    TSACharSets sets;
    platform::TMemoryCheckList box;
    sets.ToCheckList(box);
    EXPECT_EQ(Texts(box), c.Names) << c.Locale;
    // An unknown code has no display name in either language.
    EXPECT_EQ(TSACharSets::DisplayName("xx"), "") << c.Locale;
  }
}

TEST(SACharSets, TextFormRoundTrip) {
  LanguageGuard guard("en_US.UTF-8");
  TSACharSets sets;
  // Leading blanks, tabs and a CR LF all separate codes, and the unknown "xx" is kept with an
  // empty name.
  sets.SetText("  en\tja  xx \r\n");
  EXPECT_EQ(sets.Codes(), (std::vector<std::string>{"en", "ja", "xx"}));
  EXPECT_EQ(sets.Text(), "en ja xx");
  EXPECT_EQ(sets.Name(0), "Western");
  EXPECT_EQ(sets.Name(2), "");
  sets.SetText("");
  EXPECT_EQ(sets.Count(), 0);
  EXPECT_EQ(sets.Text(), "");
}

// The preference file writes control characters as blanks, so they separate
// codes as blanks do: the text read back gives the same codes.
TEST(SACharSets, ControlCharactersSeparateCodes) {
  TSACharSets sets;
  // The length is given because the embedded NUL would otherwise end the string at the third byte.
  sets.SetText(std::string("en \0 ja\x01" "ko\x7f" "ru", 13));
  EXPECT_EQ(sets.Codes(), (std::vector<std::string>{"en", "ja", "ko", "ru"}));
  EXPECT_EQ(sets.Text(), "en ja ko ru");
}

TEST(SACharSets, ToCheckListChecksListedCodesOrAllWhenEmpty) {
  LanguageGuard guard("en_US.UTF-8");
  struct {
    const char* Text;
    const char* Checked;
  } cases[] = {
      {"", "en;ja;ko;ru;th;zh;"},  // no restriction shows everything checked
      {"en xx", "en;"},            // unknown codes show nothing
      {"zh ru", "ru;zh;"},         // box order is table order
  };
  for (const auto& c : cases) {
    TSACharSets sets;
    sets.SetText(c.Text);
    platform::TMemoryCheckList box;
    // A leftover row must be removed: the box ends with the six table rows only.
    box.AddItem("stale", "st");
    sets.ToCheckList(box);
    EXPECT_EQ(box.Count(), 6) << c.Text;
    EXPECT_EQ(CheckedCodes(box), c.Checked) << c.Text;
    // Each input is already in single-blank form, so an unchanged list gives back the same text.
    EXPECT_EQ(sets.Text(), c.Text) << "the list itself is left as it was";
  }
}

TEST(SACharSets, FromCheckListTakesCheckedCodesAndAllSixMeansNone) {
  struct {
    std::vector<int> Checked;
    const char* Text;
  } cases[] = {
      {{0, 1}, "en ja"},
      {{5, 3}, "ru zh"},
      {{0, 1, 2, 3, 4, 5}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TSACharSets sets;
    // The starting list is replaced entirely, so neither "en" nor "xx" survives unless checked
    // again.
    sets.SetText("en xx");  // replaced entirely, the unknown code included
    platform::TMemoryCheckList box;
    sets.ToCheckList(box);
    // The box comes back with "en" checked, so every row is unchecked before the case's rows are
    // checked.
    for (int i = 0; i < box.Count(); ++i) box.SetChecked(i, false);
    for (int i : c.Checked) box.SetChecked(i, true);
    sets.FromCheckList(box);
    EXPECT_EQ(sets.Text(), c.Text);
  }
}
