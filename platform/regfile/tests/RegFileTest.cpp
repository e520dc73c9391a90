// Tests of the REGEDIT file parser, writer and all-or-nothing apply, against hives in a temporary folder.
#include "RegFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"

using namespace platform;

namespace {

const std::string kHead = "Windows Registry Editor Version 5.00\n\n";

TEST(RegFileParse, ReadsEveryNotation) {
  // Covers a UTF-8 byte-order mark, mixed CR LF and LF line ends, blanks around '=', a trailing
  // blank, uppercase hex digits, and a continuation with blanks before the continued bytes. The
  // mark is dropped by DecodeRegFileText, so the header then matches exactly.
  const std::string text = "\xEF\xBB\xBF" + kHead +
                           "; comment\r\n"
                           "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
                           "[HKCU\\Software\\New\\]\r\n"
                           "@=\"default \\\"q\\\" \\\\\"\r\n"
                           "\"Gone\"=-\r\n"
                           "  \"N\" = dword:0000000A \r\n"
                           "\"Bin\"=hex:01,02,\\\r\n"
                           "   03,\\\n"
                           "  04\n"
                           "\"Multi\"=hex(7):41,00,00,00\n"
                           "\"Wide\"=hex(b):\n";
  TRegFileParse parsed = ParseRegFile(DecodeRegFileText(text));
  // On failure, the message shows the line the parser refused.
  ASSERT_EQ(parsed.Status, TRegFileStatus::rfOk) << parsed.Line;
  using Op = TRegFileOp;
  const std::vector<TRegFileChange> expected = {
      {Op::rfDeleteKey, HKEY_LOCAL_MACHINE, "Software\\Old", "", REG_NONE, {}, 4},
      {Op::rfCreateKey, HKEY_CURRENT_USER, "Software\\New", "", REG_NONE, {}, 5},
      {Op::rfSetValue, HKEY_CURRENT_USER, "Software\\New", "", REG_SZ, Utf8ToUtf16Le("default \"q\" \\"), 6},
      {Op::rfDeleteValue, HKEY_CURRENT_USER, "Software\\New", "Gone", REG_NONE, {}, 7},
      {Op::rfSetValue, HKEY_CURRENT_USER, "Software\\New", "N", REG_DWORD, {10, 0, 0, 0}, 8},
      {Op::rfSetValue, HKEY_CURRENT_USER, "Software\\New", "Bin", REG_BINARY, {1, 2, 3, 4}, 9},
      {Op::rfSetValue, HKEY_CURRENT_USER, "Software\\New", "Multi", 7, {0x41, 0, 0, 0}, 12},
      {Op::rfSetValue, HKEY_CURRENT_USER, "Software\\New", "Wide", 0xb, {}, 13},
  };
  EXPECT_EQ(parsed.Changes, expected);
}

TEST(RegFileParse, RefusesWhatItCannotRead) {
  struct Case {
    const char* label;
    std::string text;
    TRegFileStatus status;
    int line;
  };
  // Line stays 0 for rfOk and rfNotRegistryScript, because only the invalid-line path sets it.
  // "empty" has no lines at all.
  const Case cases[] = {
      {"empty", "", TRegFileStatus::rfNotRegistryScript, 0},
      {"no header", "[HKCU\\X]\n", TRegFileStatus::rfNotRegistryScript, 0},
      {"REGEDIT4", "REGEDIT4\n[HKCU\\X]\n\"a\"=\"b\"\n", TRegFileStatus::rfOk, 0},
      {"value before any key", kHead + "\"a\"=\"b\"\n", TRegFileStatus::rfInvalidLine, 3},
      {"value after a deleted key", kHead + "[-HKCU\\X]\n\"a\"=\"b\"\n", TRegFileStatus::rfInvalidLine, 4},
      {"unknown root", kHead + "[HKXX\\X]\n", TRegFileStatus::rfInvalidLine, 3},
      {"no closing bracket", kHead + "[HKCU\\X\n", TRegFileStatus::rfInvalidLine, 3},
      {"bare dash", kHead + "[-]\n", TRegFileStatus::rfInvalidLine, 3},
      {"bad dword", kHead + "[HKCU\\X]\n\"a\"=dword:zz\n", TRegFileStatus::rfInvalidLine, 4},
      {"dword too long", kHead + "[HKCU\\X]\n\"a\"=dword:123456789\n", TRegFileStatus::rfInvalidLine, 4},
      {"bad hex byte", kHead + "[HKCU\\X]\n\"a\"=hex:1,02\n", TRegFileStatus::rfInvalidLine, 4},
      {"bad hex type", kHead + "[HKCU\\X]\n\"a\"=hex(-1):00\n", TRegFileStatus::rfInvalidLine, 4},
      {"open quote", kHead + "[HKCU\\X]\n\"a=\"b\n", TRegFileStatus::rfInvalidLine, 4},
      {"text after the string", kHead + "[HKCU\\X]\n\"a\"=\"b\" x\n", TRegFileStatus::rfInvalidLine, 4},
      {"no equals sign", kHead + "[HKCU\\X]\n\"a\" \"b\"\n", TRegFileStatus::rfInvalidLine, 4},
      // A bad line after a continued one is reported by its own number.
      {"bad line after continuation", kHead + "[HKCU\\X]\n\"a\"=hex:01,\\\n  02\n\"b\"=x\n",
       TRegFileStatus::rfInvalidLine, 6},
      // Only hexadecimal data continues: a string ending in a backslash does
      // not swallow the next line, even when its name holds "=hex".
      {"string ending in a backslash", kHead + "[HKCU\\X]\n\"n=hex\"=\"c:\\\\\"\n\"b\"=x\n",
       TRegFileStatus::rfInvalidLine, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TRegFileParse parsed = ParseRegFile(c.text);
    EXPECT_EQ(parsed.Status, c.status);
    EXPECT_EQ(parsed.Line, c.line);
    // The parser's error path clears Changes, so no change may survive a refused file.
    if (c.status != TRegFileStatus::rfOk) {
      EXPECT_TRUE(parsed.Changes.empty());
    }
  }
}

TEST(RegFileFormat, WhatIsWrittenReadsBackTheSame) {
  // 100 bytes of i * 7, wrapping at 256, make a line long enough to wrap. Only its round trip is
  // checked.
  std::vector<uint8_t> long_(100);
  for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* label;
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::string line;  // "" when only the round trip is checked
  };
  const Case cases[] = {
      {"text", "MarkString", REG_SZ, Utf8ToUtf16Le("{***SPAM***} \"q\" \\"), "\"MarkString\"=\"{***SPAM***} \\\"q\\\" \\\\\""},
      {"default value", "", REG_SZ, Utf8ToUtf16Le("x"), "@=\"x\""},
      {"dword", "N", REG_DWORD, {10, 0, 0, 0}, "\"N\"=dword:0000000a"},
      {"binary", "B", REG_BINARY, {0, 0xff}, "\"B\"=hex:00,ff"},
      {"type above 9 in hexadecimal", "Q", 11, {1, 2, 3, 4, 5, 6, 7, 8}, "\"Q\"=hex(b):01,02,03,04,05,06,07,08"},
      {"empty text data", "E", REG_SZ, {}, "\"E\"=hex(1):"},
      {"text without its null", "T", REG_SZ, {0x41, 0}, "\"T\"=hex(1):41,00"},
      {"odd byte count", "O", REG_SZ, {0x41, 0, 0}, "\"O\"=hex(1):41,00,00"},
      {"line break inside", "L", REG_SZ, Utf8ToUtf16Le("a\r\nb"), ""},
      {"lone surrogate", "S", REG_SZ, {0x00, 0xD8, 0, 0}, "\"S\"=hex(1):00,d8,00,00"},
      {"long binary wraps", "Blob", REG_BINARY, long_, ""},
      {"name with quotes and =hex", "a\"=hex\\", REG_SZ, Utf8ToUtf16Le("c:\\"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string line = FormatRegValue(c.name, c.type, c.data);
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
    }
    // Changes[0] is the key's rfCreateKey and Changes[1] the value. Comparing name, type and bytes
    // checks that parsing undoes FormatRegValue.
    TRegFileParse back = ParseRegFile(kHead + "[HKCU\\X]\n" + line + "\n");
    ASSERT_EQ(back.Status, TRegFileStatus::rfOk) << line;
    ASSERT_EQ(back.Changes.size(), 2u);
    EXPECT_EQ(back.Changes[1].Name, c.name);
    EXPECT_EQ(back.Changes[1].Type, c.type);
    EXPECT_EQ(back.Changes[1].Data, c.data);
  }
}

// The hives live in the home's registry folder, which exists up front.
class RegFileApply : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(FDir); }
  ::testsupport::TTempHome FHome{"mailvane-regfile"};
  // Relies on FHome being declared above it, because members are initialized in declaration order.
  const std::string FDir = FHome.File("registry");
};

TEST_F(RegFileApply, AllOrNothing) {
  // This handle stays open across the failed applies. Reading through it later shows that V kept
  // its old text.
  TRegKey keep;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Software\\Keep", KEY_ALL_ACCESS, keep), ERROR_SUCCESS);
  ASSERT_EQ(keep.SetString("V", "old"), ERROR_SUCCESS);
  const std::string userPart = kHead +
                               "[-HKEY_CURRENT_USER\\Software\\Keep]\n"
                               "[HKEY_CURRENT_USER\\Software\\New]\n"
                               "\"A\"=\"1\"\n";
  // A late change that fails: deleting a root.
  TRegFileParse parsed = ParseRegFile(userPart + "[-HKEY_CURRENT_USER]\n");
  ASSERT_EQ(parsed.Status, TRegFileStatus::rfOk);
  EXPECT_EQ(ApplyRegFile(parsed.Changes), ERROR_INVALID_PARAMETER);
  // A machine hive that cannot be opened (a folder where the file should be).
  ASSERT_EQ(mkdir((FDir + "/HKLM.sqlite").c_str(), 0700), 0);
  // The user batch begins first and the machine batch then fails to begin. Only inequality is
  // checked, since the exact code depends on how opening the file fails.
  parsed = ParseRegFile(userPart + "[HKEY_LOCAL_MACHINE\\Software\\M]\n\"B\"=\"2\"\n");
  ASSERT_EQ(parsed.Status, TRegFileStatus::rfOk);
  EXPECT_NE(ApplyRegFile(parsed.Changes), ERROR_SUCCESS);

  TRegKey probe;
  // After both failed applies, New must not exist and Keep must still hold its value.
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\New", KEY_READ, probe), ERROR_FILE_NOT_FOUND);
  std::string text;
  ASSERT_EQ(keep.QueryString("V", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "old");

  // The same user part alone goes through whole.
  parsed = ParseRegFile(userPart);
  // Without the failing part, the delete of Keep and the creation of New with its value must both
  // take effect.
  ASSERT_EQ(ApplyRegFile(parsed.Changes), ERROR_SUCCESS);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\Keep", KEY_READ, probe), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\New", KEY_READ, probe), ERROR_SUCCESS);
  ASSERT_EQ(probe.QueryString("A", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "1");
}

}  // namespace
