// The character sets (locale codes) in which the user expects mail.
//
// SpamAssassin's ok_locales setting lists the locales a user reads; mail in
// other character sets scores higher. `TSACharSets` holds the user's choice
// among six codes, gives the blank-separated text that the user preference
// file writes after ok_locales, and exchanges the choice with the options
// dialog's check list. An empty choice means "no restriction", and so does a
// choice of all six (which the check list turns into the empty choice).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "UserInterface.h"

class TSACharSets {
 public:
  // One row of the fixed table, in display order.
  struct TCharSetInfo {
    const char* Code;
    const char* EnglishName;
    const char* GermanName;
  };
  static const std::vector<TCharSetInfo>& Table();

  // The display name of `code` in the current user language (German when the
  // user's language is German, English otherwise); empty for an unknown code.
  static std::string DisplayName(std::string_view code);

  // Appends the code, with its display name; duplicates are kept as given.
  void AddCode(std::string_view code);
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Contains(std::string_view code) const;
  // The codes in the order they were added.
  std::vector<std::string> Codes() const;
  // The display name stored with entry `index` (empty for unknown codes).
  std::string Name(int index) const;

  // The blank-separated form: the codes joined by single blanks; empty for an
  // empty list.
  std::string Text() const;
  // Replaces the list by the codes found in `text`, split at any whitespace
  // or other control character (bytes 0-32 and 127).
  void SetText(std::string_view text);

  // Clears the box and adds the six table rows in order, each showing its
  // display name and carrying its code; a row is checked when its code is in
  // the list or the list is empty.
  void ToCheckList(platform::ICheckList& box) const;
  // Replaces the list by the codes of the checked rows, in the box's order;
  // when all six table codes end up checked the list is cleared.
  void FromCheckList(const platform::ICheckList& box);

 private:
  struct TItem {
    std::string Code;
    std::string Name;
  };
  std::vector<TItem> FItems;
};
