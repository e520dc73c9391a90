// Tests of the toolbox: log, command-line switch, application title, regular
// expressions, paths, files, strings and registry one-shot access.
#include "ZemUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// One temporary folder for the whole test program; each test uses its own
// sub-folder.
const fs::path& TestRoot() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "zemutils-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return root;
}

fs::path FreshFolder(const std::string& name) {
  fs::path folder = TestRoot() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// UTF-16LE bytes of plain ASCII text, for comparing file contents.
[[maybe_unused]] std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string AsciiFromUtf16(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out += bytes[i];
  return out;
}

class TLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("MAILVANE_DEBUGLOG_FILE", (TestRoot() / "log" / "DebugLogFile.txt").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(TestRoot()); }
};
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new TLogEnvironment);

// Runs a copy of this test program under another file name with extra
// arguments, letting the probe test below write what it sees into a file.
std::string RunProbe(const std::string& programName, const std::string& extraArgument) {
  fs::path folder = FreshFolder("probe");
  fs::path program = folder / programName;
  fs::copy_file("/proc/self/exe", program);
  fs::path output = folder / "out.txt";
  std::string command = "MAILVANE_PROBE_OUT='" + output.string() + "' '" + program.string() +
                        "' --gtest_filter=Probe.Report '" + extraArgument + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return ReadBytes(output);
}

}  // namespace

// Not a check by itself: the program started by RunProbe reports here.
TEST(Probe, Report) {
  const char* out = std::getenv("MAILVANE_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "only run as a probe";
  std::ofstream(out) << (DebugLogEnabled ? "on" : "off") << "|" << GetApplicationTitle();
}

TEST(CommandLine, DebugLogSwitchAndApplicationTitle) {
  struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"-DEBUGLOG", "on|Mailvane"},
      {"/debuglog", "on|Mailvane"},
      {"-DebugLog", "on|Mailvane"},
      {"DEBUGLOG", "off|Mailvane"},
      {"-DEBUGLOGX", "off|Mailvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(RunProbe("MailVANE.Probe.bin", c.argument), c.expected);
  }
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(DebugLogFileName());
    FWasEnabled = DebugLogEnabled;
  }
  void TearDown() override { DebugLogEnabled = FWasEnabled; }
  bool FWasEnabled = false;
};

TEST_F(DebugLogTest, FileNameComesFromEnvironment) {
  EXPECT_EQ(DebugLogFileName(), (TestRoot() / "log" / "DebugLogFile.txt").string());
}

TEST_F(DebugLogTest, DisabledWritesNoFile) {
  DebugLogEnabled = false;
  WriteDebugLog("TTest.Disabled");
  EXPECT_FALSE(fs::exists(DebugLogFileName()));
}

TEST_F(DebugLogTest, EntryFormatAndSingleByteOrderMark) {
  DebugLogEnabled = true;
  WriteDebugLog("TTest.First hello");
  WriteDebugLog("TTest.Second");
  std::string bytes = ReadBytes(DebugLogFileName());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = AsciiFromUtf16(bytes.substr(2));
  // "<date> <time> message\r\n" twice, no second mark.
  EXPECT_THAT(text, ::testing::MatchesRegex("[^\r\n]+[0-9] TTest\\.First hello\r\n"
                                            "[^\r\n]+[0-9] TTest\\.Second\r\n"));
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos);
}

TEST_F(DebugLogTest, NonAsciiMessageIsUtf16) {
  DebugLogEnabled = true;
  WriteDebugLog("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");  // "Grüße 😀"
  std::string bytes = ReadBytes(DebugLogFileName());
  EXPECT_NE(bytes.find(std::string("G\0r\0\xFC\0\xDF\0e\0 \0\x3D\xD8\x00\xDE\r\0\n\0", 20)), std::string::npos);
}

struct TCustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(DebugLogTest, ExceptionEntryHasClassMessageAndStack) {
  DebugLogEnabled = true;
  TCustomError error("disk on fire");
  WriteDebugLog("TScan.DoWork", &error);
  std::string text = AsciiFromUtf16(ReadBytes(DebugLogFileName()).substr(2));
  size_t head = text.find(" TScan.DoWork\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << text;
  std::string rest = text.substr(head + 17);
  EXPECT_THAT(rest, ::testing::StartsWith("TCustomError:disk on fire\r\n"));
  // The call stack names the caller, and the entry ends with an empty line.
  std::string stack = rest.substr(rest.find("\r\n") + 2);
  EXPECT_THAT(stack, ::testing::HasSubstr("ExceptionEntryHasClassMessageAndStack"));
  EXPECT_THAT(stack, ::testing::EndsWith("\r\n\r\n"));
}

// ---------------------------------------------------------------------------
// Regular expressions

TEST(RegEx, GetMatch) {
  struct {
    const char* pattern;
    const char* text;
    int index;
    bool greedy;
    const char* expected;
  } cases[] = {
      {"score=(\\d+)", "X-Spam: SCORE=42 of 5", 1, true, "42"},
      {"SCORE=(\\d+)", "score=42", 0, true, "score=42"},
      {"<(.+)>", "<a><b>", 1, true, "a><b"},
      {"<(.+)>", "<a><b>", 1, false, "a"},
      {"<(.+?)>", "<a><b>", 1, false, "a><b"},  // ungreedy inverts "?"
      {"(a)|(b)", "b", 1, true, ""},            // group took no part
      {"(a)", "a", 5, true, ""},                // no such group
      {"x", "abc", 0, true, ""},
      {"\xC3\xA4+", "x\xC3\x84\xC3\xA4y", 0, true, "\xC3\x84\xC3\xA4"},  // UTF-8 caseless
      {"b", "a\xFF" "b", 0, true, "b"},         // invalid UTF-8 in the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RegExGetMatch(c.pattern, c.text, c.index, c.greedy), c.expected);
  }
}

TEST(RegEx, GetAllMatches) {
  EXPECT_EQ(RegExGetAllMatches("a1 B2 c3", "[a-c]\\d", false, false), "a1\r\nc3\r\n");
  EXPECT_EQ(RegExGetAllMatches("a1 B2 c3", "[a-c]\\d", false, true), "a1\r\nB2\r\nc3\r\n");
  EXPECT_EQ(RegExGetAllMatches("one\ntwo", "^\\w+$", true, false), "one\r\ntwo\r\n");
  EXPECT_EQ(RegExGetAllMatches("one\ntwo", "^\\w+$", false, false), "");
  EXPECT_EQ(RegExGetAllMatches("ab", "x*", false, false), "\r\n\r\n\r\n");
}

TEST(RegEx, ReplaceText) {
  struct {
    const char* text;
    const char* pattern;
    const char* replacement;
    bool greedy;
    const char* expected;
  } cases[] = {
      {"Subject: Hello", "^subject: (.*)$", "Subject: [SPAM] $1", true, "Subject: [SPAM] Hello"},
      {"a=1\nb=2", "^(\\w)=(\\d)$", "$2:$1", true, "1:a\n2:b"},
      {"<a><b>", "<.+>", "X", true, "X"},
      {"<a><b>", "<.+>", "X", false, "XX"},
      {"abc", "b", "[$0|$&|${0}]", true, "a[b|b|b]c"},
      {"abc", "(b)", "$9$", true, "a$c"},
      {"price", "price", "$x US$", true, "$x US$"},
      {"aaa", "", "-", true, "-a-a-a-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RegExReplaceText(c.text, c.pattern, c.replacement, c.greedy), c.expected);
  }
}

TEST(RegEx, IsMatchAndBadPattern) {
  EXPECT_TRUE(RegExIsMatch("SPAMD", "/usr/sbin/spamd --local"));
  EXPECT_FALSE(RegExIsMatch("^spamd", "/usr/sbin/spamd"));
  EXPECT_THROW(RegExIsMatch("(unclosed", "x"), std::invalid_argument);
  EXPECT_THROW(RegExGetMatch("[", "x", 0), std::invalid_argument);
}
