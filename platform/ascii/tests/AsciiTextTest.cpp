// Tests of the ASCII case helpers: only A-Z/a-z fold, other bytes stay as they are.
#include "AsciiText.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiText, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii::LowerCase("Spam: TRUE @[]`{"), "spam: true @[]`{");
  EXPECT_EQ(ascii::UpperCase("localhost-1_z"), "LOCALHOST-1_Z");
  // UTF-8 "Ä" (C3 84) and a Latin-1 byte stay untouched.
  EXPECT_EQ(ascii::LowerCase("\xC3\x84X\xC4"), "\xC3\x84x\xC4");
  EXPECT_EQ(ascii::UpperCase("\xC3\xA4x\xE4"), "\xC3\xA4X\xE4");
}

TEST(AsciiText, ComparesIgnoringCase) {
  struct TCase {
    const char* A;
    const char* B;
    bool Equal;
    int Order;
  } cases[] = {
      {"Content-Length", "content-length", true, 0},
      {"", "", true, 0},
      {"Spam", "Spam:", false, -1},
      {"b", "A", false, 1},
      {"a", "B", false, -1},
      {"[", "a", false, -1},  // '[' sorts before the lower-case letters
      {"\xC3\x84", "\xC3\xA4", false, -1},
      {"\x80", "a", false, 1},  // bytes compare as unsigned
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ascii::EqualsNoCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    const int order = ascii::CompareNoCase(c.A, c.B);
    EXPECT_EQ((order > 0) - (order < 0), c.Order) << c.A << " / " << c.B;
    EXPECT_EQ(ascii::CompareNoCase(c.B, c.A), -order) << c.B << " / " << c.A;
  }
  EXPECT_TRUE(ascii::StartsWithNoCase("SPAMD/1.5 0 EX_OK", "spamd/"));
  EXPECT_FALSE(ascii::StartsWithNoCase("spam", "spamd"));
  EXPECT_TRUE(ascii::StartsWithNoCase("x", ""));
}

}  // namespace
