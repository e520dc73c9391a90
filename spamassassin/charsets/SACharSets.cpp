// The allowed character sets: table, display names, text form and check-list exchange.
#include "SACharSets.h"

#include <algorithm>

#include "System.h"

// Built once on the first call; the returned reference stays valid for the whole run.
const std::vector<TSACharSets::TCharSetInfo>& TSACharSets::Table() {
  static const std::vector<TCharSetInfo> table = {
      {"en", "Western", "Westeuropäisch"}, {"ja", "Japanese", "Japanisch"}, {"ko", "Korean", "Koreanisch"},
      {"ru", "Cyrillic", "Kyrillisch"},    {"th", "Thai", "Thai"},          {"zh", "Chinese", "Chinesisch"},
  };
  return table;
}

std::string TSACharSets::DisplayName(std::string_view code) {
  // The language is checked on every call, so names follow a change of the user's language; for
  // example both de_DE and de_AT give German.
  const bool german = platform::GetUserDefaultLanguageId() == platform::LANG_GERMAN;
  for (const auto& row : Table()) {
    if (code == row.Code) return german ? row.GermanName : row.EnglishName;
  }
  return {};
}

// The name is fixed when the code is added; an unknown code such as "xx" is kept with an empty
// name.
void TSACharSets::AddCode(std::string_view code) { FItems.push_back({std::string(code), DisplayName(code)}); }

bool TSACharSets::Contains(std::string_view code) const {
  return std::any_of(FItems.begin(), FItems.end(), [&](const TItem& item) { return item.Code == code; });
}

std::vector<std::string> TSACharSets::Codes() const {
  std::vector<std::string> codes;
  for (const auto& item : FItems) codes.push_back(item.Code);
  return codes;
}

std::string TSACharSets::Name(int index) const {
  // An index outside 0..Count()-1 gives an empty string instead of failing.
  return index >= 0 && index < Count() ? FItems[index].Name : std::string();
}

std::string TSACharSets::Text() const {
  std::string text;
  for (const auto& item : FItems) {
    if (!text.empty()) text += ' ';
    text += item.Code;
  }
  return text;
}

void TSACharSets::SetText(std::string_view text) {
  FItems.clear();
  // Control characters separate codes too: the preference file writes them
  // as blanks, so a code holding one would come back as two.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; };
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !isBlank(text[end])) ++end;
    // Skips the empty piece that trailing blanks leave: "  en\tja  xx \r\n" gives exactly en, ja
    // and xx.
    if (end > pos) AddCode(text.substr(pos, end - pos));
    pos = end;
  }
}

void TSACharSets::ToCheckList(platform::ICheckList& box) const {
  box.Clear();
  for (const auto& row : Table()) {
    const int index = box.AddItem(DisplayName(row.Code), row.Code);
    // An empty list means no restriction, so every row is shown checked.
    box.SetChecked(index, FItems.empty() || Contains(row.Code));
  }
}

void TSACharSets::FromCheckList(const platform::ICheckList& box) {
  FItems.clear();
  for (int i = 0; i < box.Count(); ++i) {
    // Only box rows can come back, so an unknown code from the old list, such as "xx", is dropped
    // here.
    if (box.IsChecked(i)) AddCode(box.ItemCode(i));
  }
  // Checking all six rows means the same as no restriction and is stored as the empty list; "en ja
  // ko ru th zh" becomes "".
  const bool all = std::all_of(Table().begin(), Table().end(), [&](const TCharSetInfo& row) { return Contains(row.Code); });
  if (all) FItems.clear();
}
