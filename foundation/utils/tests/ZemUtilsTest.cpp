// Tests of the toolbox: log, command-line switch, application title, regular
// expressions, paths, files, strings and registry one-shot access.
#include "ZemUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "RegExCore.h"
#include "Registry.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFileText;

// One temporary home for the whole test program, made and removed by the
// environment below (the diagnostic log's file name is decided once per
// process); each test uses its own sub-folder.
std::unique_ptr<testsupport::TTempHome> ProgramHome;

// Valid only between the environment's SetUp and TearDown: before SetUp ProgramHome is null, so
// calling this during static initialisation would dereference null.
fs::path TestRoot() { return ProgramHome->Path(); }

// Removes anything an earlier run left behind before creating the folder, so each test starts
// empty; for example FreshFolder("bom") yields <home>/bom.
fs::path FreshFolder(const std::string& name) {
  fs::path folder = TestRoot() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// UTF-16LE bytes of plain ASCII text, for comparing file contents.
std::string Utf16(std::string_view ascii) {
  std::string out;
  // Each ASCII character is followed by a zero byte: "ab" becomes the four bytes 'a', 0, 'b', 0.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Keeps the low byte of each two-byte unit and drops an odd trailing byte, so 'a', 0, 'b', 0, 'c'
// gives "ab". High bytes are lost, which makes it fit only for ASCII comparisons.
std::string AsciiFromUtf16(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out += bytes[i];
  return out;
}

class TLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ProgramHome = std::make_unique<testsupport::TTempHome>("zemutils-test");
    // Points the log at <home>/log/DebugLogFile.txt, the value that FileNameComesFromEnvironment
    // expects back.
    ProgramHome->Env().Set("MAILVANE_DEBUGLOG_FILE", (TestRoot() / "log" / "DebugLogFile.txt").string());
  }
  // Runs after every test. Once the pointer is reset, TestRoot must not be called again.
  void TearDown() override { ProgramHome.reset(); }
};
// The pointer exists only so that the registration happens during static initialisation;
// googletest takes ownership of the new environment.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new TLogEnvironment);

// Runs a copy of this test program under another file name with extra
// arguments, letting the probe test below write what it sees into a file.
std::string RunProbe(const std::string& programName, const std::string& extraArgument) {
  // The folder is emptied first because copy_file with default options throws when the target
  // exists, which it would from the second loop case on.
  fs::path folder = FreshFolder("probe");
  fs::path program = folder / programName;
  fs::copy_file("/proc/self/exe", program);
  fs::path output = folder / "out.txt";
  // The output file travels in an environment variable. Single quotes keep each argument, such as
  // "/debuglog", as one argv entry. The filter limits the copy to Probe.Report, so it cannot rerun
  // the whole suite or start probes of its own.
  std::string command = "MAILVANE_PROBE_OUT='" + output.string() + "' '" + program.string() +
                        "' --gtest_filter=Probe.Report '" + extraArgument + "' >/dev/null 2>&1";
  // A non-zero status means the copy crashed or one of its tests failed. All console output of the
  // copy is discarded, so only the file is checked.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return ReadFileText(output);
}

}  // namespace

// Not a check by itself: the program started by RunProbe reports here.
TEST(Probe, Report) {
  const char* out = std::getenv("MAILVANE_PROBE_OUT");
  // The variable is set only by RunProbe, so in an ordinary run this test is skipped and writes
  // nothing.
  if (out == nullptr) GTEST_SKIP() << "only run as a probe";
  // Writes "on|<title>" or "off|<title>", for example "on|Mailvane", the exact form the cases
  // below compare.
  std::ofstream(out) << (DebugLogEnabled ? "on" : "off") << "|" << GetApplicationTitle();
}

// The cases expect the switch to be accepted with a leading '-' or '/', in any letter case, and
// only as the whole argument: a missing prefix or an extra trailing letter leaves the log off.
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
    // Every case runs under the same program file name, so the title part is expected to stay
    // "Mailvane" each time.
    EXPECT_EQ(RunProbe("MailVANE.Probe.bin", c.argument), c.expected);
  }
}

// DebugLogEnabled is process-wide, so the fixture saves it before each test and restores it
// afterwards, keeping later tests unaffected by the value set here.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // remove_all on a missing path is not an error, so the first test of the fixture starts
    // cleanly too.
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
  // With the switch off, not even an empty log file may be created.
  WriteDebugLog("TTest.Disabled");
  EXPECT_FALSE(fs::exists(DebugLogFileName()));
}

TEST_F(DebugLogTest, EntryFormatAndSingleByteOrderMark) {
  DebugLogEnabled = true;
  WriteDebugLog("TTest.First hello");
  WriteDebugLog("TTest.Second");
  std::string bytes = ReadFileText(DebugLogFileName());
  // The assertion stops the test before substr could throw on a file shorter than the mark.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = AsciiFromUtf16(bytes.substr(2));
  // "<date> <time> message\r\n" twice, no second mark.
  EXPECT_THAT(text, ::testing::MatchesRegex("[^\r\n]+[0-9] TTest\\.First hello\r\n"
                                            "[^\r\n]+[0-9] TTest\\.Second\r\n"));
  // Searching from offset 2 shows that the second write, an append to a file that was no longer
  // empty, added no further mark.
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos);
}

TEST_F(DebugLogTest, NonAsciiMessageIsUtf16) {
  DebugLogEnabled = true;
  WriteDebugLog("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");  // "Grüße 😀"
  std::string bytes = ReadFileText(DebugLogFileName());
  // The length 20 is given explicitly because the expected bytes contain zeros, where a plain C
  // string would end. They are the UTF-16LE form of the message, with the character outside the
  // Basic Multilingual Plane as a surrogate pair, followed by CR LF.
  EXPECT_NE(bytes.find(std::string("G\0r\0\xFC\0\xDF\0e\0 \0\x3D\xD8\x00\xDE\r\0\n\0", 20)), std::string::npos);
}

// A class of the test's own, so the entry can be checked for the dynamic type's name instead of
// std::runtime_error.
struct TCustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(DebugLogTest, ExceptionEntryHasClassMessageAndStack) {
  DebugLogEnabled = true;
  TCustomError error("disk on fire");
  WriteDebugLog("TScan.DoWork", &error);
  std::string text = AsciiFromUtf16(ReadFileText(DebugLogFileName()).substr(2));
  // The entry is expected to read: time stamp, space, message, CR LF, then an empty line before
  // the exception part.
  size_t head = text.find(" TScan.DoWork\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << text;
  // 17 is the length of the searched text: 1 space, 12 characters of "TScan.DoWork" and 4 for the
  // two CR LF pairs.
  std::string rest = text.substr(head + 17);
  EXPECT_THAT(rest, ::testing::StartsWith("TCustomError:disk on fire\r\n"));
  // The call stack names the caller, and the entry ends with an empty line.
  std::string stack = rest.substr(rest.find("\r\n") + 2);
  // The name of this test's function must appear, so the stack has to be resolved to symbol names
  // in this binary.
  EXPECT_THAT(stack, ::testing::HasSubstr("ExceptionEntryHasClassMessageAndStack"));
  EXPECT_THAT(stack, ::testing::EndsWith("\r\n\r\n"));
}

// 4 threads each write 50 entries, so 200 whole lines must come out. Interleaved writes would
// split or merge lines, which would then fail the pattern or the count.
TEST_F(DebugLogTest, ThreadsNeverInterleaveEntries) {
  DebugLogEnabled = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) WriteDebugLog("TWorker.Run thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  std::string text = AsciiFromUtf16(ReadFileText(DebugLogFileName()).substr(2));
  int lines = 0;
  // start moves past each CR LF in turn. A trailing fragment without CR LF is not counted and not
  // checked.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
    EXPECT_THAT(text.substr(start, end - start), ::testing::MatchesRegex(".* TWorker\\.Run thread [0-3] entry [0-9]+"));
  EXPECT_EQ(lines, 200);
}

// ---------------------------------------------------------------------------
// Regular expressions

// The PCRE2 core shared by the regular-expression helpers.
TEST(RegExCore, WalksMatchesAndStepsOverEmptyOnes) {
  using regexcore::TRegExCode;
  using regexcore::TRegExMatch;
  // "x*" matches empty everywhere: after each empty match the walk steps one
  // UTF-8 character in UTF mode, one byte in byte mode.
  const std::string text = "a\xC3\xA9" "b";  // a, e-acute (2 bytes), b
  // Collects the start offset of each match, and expects ForEachMatch to return 0 when the walk
  // completes.
  auto starts = [&](const TRegExCode& code, bool utf8) {
    std::vector<size_t> out;
    EXPECT_EQ(regexcore::ForEachMatch(code, text, utf8, [&](const TRegExMatch& m) { out.push_back(m.Begin(0)); }),
              0);
    return out;
  };
  // In UTF mode, after the empty match at 1 the walk steps over both bytes of é to 3; 4 is the end
  // of the text and still yields an empty match.
  EXPECT_EQ(starts(TRegExCode("x*", PCRE2_UTF), true), (std::vector<size_t>{0, 1, 3, 4}));
  // In byte mode every offset from 0 to 4 matches, including 2, which lies inside the two bytes of
  // é.
  EXPECT_EQ(starts(TRegExCode("x*", 0), false), (std::vector<size_t>{0, 1, 2, 3, 4}));

  // CASELESS lets (b) match the capital "B" of the text.
  TRegExCode groups("(a)|(b)", PCRE2_CASELESS);
  TRegExMatch match(groups);
  ASSERT_GT(match.Run("xB", 0), 0);
  EXPECT_EQ(match.Group("xB", 0), "B");
  // Group 1 took no part in the match, so its start is npos, not an offset.
  EXPECT_EQ(match.Begin(1), std::string_view::npos) << "a group that took no part";
  EXPECT_EQ(match.Group("xB", 2), "B");
  // An index beyond the pattern's groups gives npos as well instead of failing.
  EXPECT_EQ(match.Begin(7), std::string_view::npos) << "no such group";
  // A failed match returns PCRE2's negative NOMATCH code, not 0.
  EXPECT_EQ(match.Run("xyz", 0), PCRE2_ERROR_NOMATCH);

  try {
    // Compile errors are expected as std::invalid_argument, whose text quotes the pattern and the
    // error offset; 3 is the end of "a(b", where the closing parenthesis is missing.
    TRegExCode bad("a(b", 0);
    FAIL() << "compiled a broken pattern";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("\"a(b\" at offset 3"));
  }
  // Lines ended by CR alone count as lines with anyCrlf.
  TRegExCode lines("^b", PCRE2_MULTILINE, true);
  TRegExMatch lineMatch(lines);
  // The match can only start at offset 2, right after the lone CR.
  EXPECT_GT(lineMatch.Run("a\rb", 0), 0);
}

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
  // The fourth argument decides whether [a-c] may match "B2"; each match is followed by CR LF.
  EXPECT_EQ(RegExGetAllMatches("a1 B2 c3", "[a-c]\\d", false, false), "a1\r\nc3\r\n");
  EXPECT_EQ(RegExGetAllMatches("a1 B2 c3", "[a-c]\\d", false, true), "a1\r\nB2\r\nc3\r\n");
  // With the third argument true, ^ and $ match at each line; without it the pattern must span the
  // whole text, which the newline prevents.
  EXPECT_EQ(RegExGetAllMatches("one\ntwo", "^\\w+$", true, false), "one\r\ntwo\r\n");
  EXPECT_EQ(RegExGetAllMatches("one\ntwo", "^\\w+$", false, false), "");
  // "x*" matches empty at offsets 0, 1 and 2, which gives three empty lines.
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
  // The search is unanchored and ignores letter case; "^spamd" fails only because the text starts
  // with "/".
  EXPECT_TRUE(RegExIsMatch("SPAMD", "/usr/sbin/spamd --local"));
  EXPECT_FALSE(RegExIsMatch("^spamd", "/usr/sbin/spamd"));
  // Both helpers are expected to let a broken pattern's invalid_argument propagate to the caller.
  EXPECT_THROW(RegExIsMatch("(unclosed", "x"), std::invalid_argument);
  EXPECT_THROW(RegExGetMatch("[", "x", 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Paths

TEST(Paths, CombinePath) {
  struct {
    const char* base;
    const char* relative;
    const char* expected;
  } cases[] = {
      {"/var/lib", "spamd", "/var/lib/spamd"},
      {"/var/lib/", "spamd", "/var/lib/spamd"},
      {"/var/lib", "./spamd", "/var/lib/spamd"},
      {"/var/lib", "/etc/x", "/etc/x"},
      {"/var/lib", "", "/var/lib"},
      {"", "spamd", "spamd"},
      {"C:\\A", ".\\b", "C:\\A/b"},
      {"C:\\A\\", "\\\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"C:", "x", "C:x"},
      {"/a", "\\b", "/a/b"},
      {"/a", "..\\b", "/a/..\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
    EXPECT_EQ(CombinePath(c.base, c.relative), c.expected);
  }
}

TEST(Paths, IsAbsoluteTrailingCharAndExtension) {
  // Absolute means a leading "/", a UNC "\\" or a drive letter with a separator; a single
  // backslash or an empty string is not.
  EXPECT_TRUE(IsAbsolutePath("/tmp"));
  EXPECT_TRUE(IsAbsolutePath("\\\\server\\share"));
  EXPECT_TRUE(IsAbsolutePath("C:\\x"));
  EXPECT_FALSE(IsAbsolutePath("tmp/x"));
  EXPECT_FALSE(IsAbsolutePath("\\x"));
  EXPECT_FALSE(IsAbsolutePath(""));
  // An empty string gets no separator added.
  EXPECT_EQ(IncludeTrailingChar("", '/'), "");
  EXPECT_EQ(IncludeTrailingChar("/a", '/'), "/a/");
  EXPECT_EQ(IncludeTrailingChar("/a/", '/'), "/a/");
  // Extensions compare without regard to case, with or without a leading dot, and only the last
  // extension of the file name counts, never one in a folder name.
  EXPECT_TRUE(HasFileExtension("/x/Report.CSV", "csv"));
  EXPECT_TRUE(HasFileExtension("report.csv", ".CSV"));
  EXPECT_FALSE(HasFileExtension("report.csv.txt", "csv"));
  EXPECT_FALSE(HasFileExtension("/x.csv/report", "csv"));
  // An empty extension never matches, not even a name without one.
  EXPECT_FALSE(HasFileExtension("report", ""));
}

TEST(Paths, UniqueTempFileNames) {
  testsupport::TEnvGuard env;
  env.Set("TMPDIR", TestRoot().string());
  std::string withoutDot = GetUniqueTempFileName("txt");
  std::string withDot = GetUniqueTempFileName(".txt");
  std::string bare = GetUniqueTempFileName("");
  // Expected shape: zem_<digits>, then the extension with exactly one dot, and nothing after the
  // digits when the extension is empty.
  EXPECT_THAT(withoutDot, ::testing::MatchesRegex(".*/zem_[0-9]+\\.txt"));
  EXPECT_THAT(withDot, ::testing::MatchesRegex(".*/zem_[0-9]+\\.txt"));
  EXPECT_THAT(bare, ::testing::MatchesRegex(".*/zem_[0-9]+"));
  EXPECT_EQ(fs::path(bare).parent_path(), TestRoot());
  EXPECT_NE(withoutDot, withDot);  // same thread, usually the same tick
  // Only a name is produced here; no file is created.
  EXPECT_FALSE(fs::exists(withoutDot));
}

TEST(Paths, ExclusiveCreationRefusesExistingNamesAndLinks) {
  fs::path folder = FreshFolder("exclusive");
  fs::path target = folder / "victim.txt";
  std::ofstream(target) << "keep";
  fs::path link = folder / "link.tmp";
  fs::create_symlink(target, link);
  fs::path dangling = folder / "dangling.tmp";
  fs::create_symlink(folder / "nowhere.txt", dangling);

  // A name that is a symbolic link counts as existing and is refused with ERROR_FILE_EXISTS, even
  // though it points to a real file.
  EXPECT_FALSE(CreateFileExclusive(link.string()));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);
  // A dangling link is refused too, and its target must not be created through it.
  EXPECT_FALSE(CreateFileExclusive(dangling.string()));
  EXPECT_FALSE(fs::exists(folder / "nowhere.txt"));
  EXPECT_FALSE(CreateFileExclusive(target.string()));
  // Refusing the existing file leaves its contents untouched.
  EXPECT_EQ(ReadFileText(target), "keep");

  std::string created;
  {
    testsupport::TEnvGuard env;
    env.Set("TMPDIR", folder.string());
    // Unlike GetUniqueTempFileName, this call creates the file, with mode 0600 as checked below.
    created = CreateUniqueTempFile("eml");
  }
  ASSERT_FALSE(created.empty());
  EXPECT_TRUE(HasFileExtension(created, "eml"));
  EXPECT_EQ(fs::status(created).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // In a folder of the caller's choice, never the temporary folder.
  fs::path chosen = FreshFolder("exclusive-chosen");
  std::string inFolder = CreateUniqueTempFile("tmp", chosen.string());
  ASSERT_FALSE(inFolder.empty());
  EXPECT_EQ(fs::path(inFolder).parent_path(), chosen);
  // rfind from position 0 returns 0 only when the file name starts with "zem_".
  EXPECT_EQ(fs::path(inFolder).filename().string().rfind("zem_", 0), 0u);
  EXPECT_EQ(fs::status(inFolder).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A folder that does not exist yields an empty name rather than being created.
  EXPECT_TRUE(CreateUniqueTempFile("tmp", (chosen / "missing").string()).empty());
}

TEST(Paths, FileSizeIs64Bit) {
  fs::path folder = FreshFolder("filesize");
  fs::path file = folder / "sparse.bin";
  std::ofstream(file) << "x";
  // A sparse file just over 4 GiB: its size does not fit 32 bits.
  fs::resize_file(file, (int64_t{1} << 32) + 5);
  EXPECT_EQ(LongGetFileSize(file.string()), (int64_t{1} << 32) + 5);
  // A missing file, a folder and an empty path are all expected to give -1.
  EXPECT_EQ(LongGetFileSize((folder / "missing").string()), -1);
  EXPECT_EQ(LongGetFileSize(folder.string()), -1);
  EXPECT_EQ(LongGetFileSize(""), -1);
}

TEST(Paths, FoldersAndTreeDeletion) {
  fs::path folder = FreshFolder("tree");
  fs::path outside = FreshFolder("outside");
  std::ofstream(outside / "precious.txt") << "x";
  EXPECT_TRUE(DirectoryIsEmpty(folder.string()));
  // A folder that does not exist counts as empty.
  EXPECT_TRUE(DirectoryIsEmpty((folder / "missing").string()));
  // A UNC path is expected to count as not empty.
  EXPECT_FALSE(DirectoryIsEmpty("\\\\server\\share"));
  ASSERT_TRUE(LongForceDirectories((folder / "a/b/c").string()));
  EXPECT_TRUE(LongDirectoryExists((folder / "a/b").string()));
  EXPECT_FALSE(LongFileExists((folder / "a/b").string()));
  std::ofstream(folder / "a/b/c/f.txt") << "x";
  std::ofstream(folder / "a/top.txt") << "x";
  // A read-only file in the tree must not stop the deletion.
  fs::permissions(folder / "a/top.txt", fs::perms::owner_read, fs::perm_options::replace);
  fs::create_directory_symlink(outside, folder / "a/link");
  EXPECT_FALSE(DirectoryIsEmpty(folder.string()));
  EXPECT_TRUE(LongFileExists((folder / "a/top.txt").string()));

  EXPECT_TRUE(DeleteDirectoryTree((folder / "a").string(), true));
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));  // the link was not followed

  // A hidden sub-folder is left alone, so its parent stays.
  fs::create_directories(folder / "b/.keep");
  // With false, entries whose names start with a dot stay, so the parent cannot be removed and the
  // call reports false.
  EXPECT_FALSE(DeleteDirectoryTree((folder / "b").string(), false));
  EXPECT_TRUE(fs::exists(folder / "b/.keep"));

  // Only "/" is a drive root here; an ordinary folder is not.
  EXPECT_TRUE(IsDriveRoot("/"));
  EXPECT_FALSE(IsDriveRoot(folder.string()));
}

TEST(Paths, ClearReadOnlyAttribute) {
  fs::path file = FreshFolder("attributes") / "ro.txt";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  // Clearing the hidden attribute must report success without touching the mode bits, so the file
  // stays read-only.
  EXPECT_TRUE(ClearFileAttributes(file.string(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  // Clearing the read-only attribute adds owner write permission.
  EXPECT_TRUE(ClearFileAttributes(file.string(), FILE_ATTRIBUTE_READONLY));
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  // A missing file is expected to fail.
  EXPECT_FALSE(ClearFileAttributes((file.parent_path() / "missing").string(), FILE_ATTRIBUTE_READONLY));
}

namespace {

// The symbolic-link cases of the tree deletion and the read-only retry, run
// inside `base` (a folder the running user may write). Returns one line per
// case that went wrong; empty when all held.
std::string CheckSymlinkCases(const fs::path& base) {
  // Failures are gathered as text instead of googletest assertions so that the same checks can run
  // in a forked child that reports through a pipe.
  std::string failures;
  auto expect = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  // lstat reads the link itself, not its target; a missing entry gives mode 0.
  auto mode = [](const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
  };
  // Also lstat-based, so a dangling link counts as present, unlike fs::exists, which follows
  // links.
  auto present = [](const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  };
  // Setup calls pass ec so that a setup failure does not throw; the expect checks then report
  // whatever did not happen.
  std::error_code ec;

  // 1. The folder named is a link to another folder: the link goes, the
  //    target and its files stay.
  fs::create_directories(base / "target");
  std::ofstream(base / "target/keep.txt") << "x";
  // The link named as the folder points to a real folder that holds a file.
  fs::create_directory_symlink(base / "target", base / "named-link", ec);
  expect(DeleteDirectoryTree((base / "named-link").string(), true), "link named as the folder: not removed");
  expect(!present(base / "named-link"), "link named as the folder: still there");
  expect(fs::exists(base / "target/keep.txt"), "link named as the folder: its target was emptied");
  expect(fs::is_directory(base / "target"), "link named as the folder: its target was removed");

  // 2. A dangling link named as the folder is removed like any link.
  fs::create_directory_symlink(base / "nowhere", base / "dangling", ec);
  expect(DeleteDirectoryTree((base / "dangling").string(), false), "dangling link: not removed");
  expect(!present(base / "dangling"), "dangling link: still there");

  // 3. The read-only retry never changes a file outside the tree through a
  //    link inside it.
  std::ofstream(base / "outside.txt") << "x";
  fs::permissions(base / "outside.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  fs::create_directories(base / "tree");
  fs::create_symlink(base / "outside.txt", base / "tree/link", ec);
  // Success is expected, yet the target's mode must stay 0444: the change may touch at most the
  // link, never the file behind it.
  expect(ClearFileAttributes((base / "tree/link").string(), FILE_ATTRIBUTE_READONLY),
         "read-only retry on a link: reported a failure");
  expect(mode(base / "outside.txt") == 0444, "read-only retry on a link: changed the target's mode");
  // The same through the tree deletion, with a folder that refuses the
  // deletion (for an ordinary user) so that the retry runs.
  fs::permissions(base / "tree", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  try {
    DeleteDirectoryTree((base / "tree").string(), true);
  } catch (const EZemOSError&) {
    // Expected for an ordinary user: the folder is read-only.
  }
  expect(mode(base / "outside.txt") == 0444, "tree deletion: changed the mode of a file outside through a link");
  // (Root deletes it at once; an ordinary user gets it back writable.)
  fs::permissions(base / "tree", fs::perms::owner_all, fs::perm_options::replace, ec);
  DeleteDirectoryTree((base / "tree").string(), true);

  // 4. A link to a folder inside the tree is removed, never entered.
  fs::create_directories(base / "shared");
  std::ofstream(base / "shared/data.txt") << "x";
  fs::create_directories(base / "tree2/sub");
  fs::create_directory_symlink(base / "shared", base / "tree2/sub/into-shared", ec);
  expect(DeleteDirectoryTree((base / "tree2").string(), true), "link inside the tree: tree not removed");
  expect(fs::exists(base / "shared/data.txt"), "link inside the tree: its target was emptied");

  // 5. Only a real folder of the named owner goes by DeleteOwnedDirectoryTree.
  const uint32_t me = ::geteuid();
  fs::create_directories(base / "owned/inner");
  std::ofstream(base / "owned/inner/f") << "x";
  // me + 1 stands for an owner other than the caller; such a tree must be refused and kept intact.
  expect(!DeleteOwnedDirectoryTree((base / "owned").string(), me + 1, true), "owned tree: another owner accepted");
  expect(fs::exists(base / "owned/inner/f"), "owned tree: another owner's files deleted");
  fs::create_directory_symlink(base / "owned", base / "owned-link", ec);
  // A link is refused even when its target belongs to the named owner.
  expect(!DeleteOwnedDirectoryTree((base / "owned-link").string(), me, true), "owned tree: link accepted");
  expect(present(base / "owned-link") && fs::exists(base / "owned/inner/f"), "owned tree: link or target touched");
  expect(DeleteOwnedDirectoryTree((base / "owned").string(), me, true), "owned tree: own folder not removed");
  expect(!present(base / "owned"), "owned tree: own folder still there");
  return failures;
}

}  // namespace

TEST(Paths, TreeDeletionNeverFollowsLinks) {
  // The uid is printed so a failure shows whether it happened as root or as an ordinary user.
  EXPECT_EQ(CheckSymlinkCases(FreshFolder("links")), "") << "as uid " << geteuid();
}

TEST(Paths, TreeDeletionNeverFollowsLinksAsOrdinaryUser) {
  // As root, permission checks are bypassed, so the read-only cases need a child that is no longer
  // root.
  if (geteuid() != 0) GTEST_SKIP() << "the test above ran as an ordinary user already";
  // A child process switches to "nobody" and runs the same cases in a folder
  // of its own; it reports what went wrong through a pipe.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const testsupport::TTempFolder baseFolder("zemutils-nobody");
  const fs::path base = baseFolder.Path();
  // The child, once it has become "nobody", must be able to write in its base folder.
  ASSERT_EQ(::chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string failures;
    // Supplementary groups and the gid have to be dropped while the child is still root, since
    // setuid gives up the right to change them afterwards.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
      failures = "cannot switch to nobody\n";
    } else {
      try {
        failures = CheckSymlinkCases(base);
      } catch (const std::exception& error) {
        failures = std::string("raised: ") + error.what() + "\n";
      }
    }
    // The uid line proves that the switch to "nobody" really happened.
    failures = "uid " + std::to_string(::geteuid()) + "\n" + failures;
    // _exit skips atexit handlers and static destructors, so the forked copy of the test program
    // does not run googletest's teardown a second time.
    [[maybe_unused]] const ssize_t written = ::write(report[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only the uid line may come back, which means no case failed.
  EXPECT_EQ(text, "uid " + std::to_string(nobody->pw_uid) + "\n");
}

TEST(Paths, SpecialFoldersFollowEnvironment) {
  fs::path root = FreshFolder("special");
  testsupport::TEnvGuard env;
  // The desktop follows XDG_DESKTOP_DIR, the application data folder follows XDG_CONFIG_HOME, and
  // HOME gives the profile.
  env.Set("XDG_DESKTOP_DIR", (root / "Desk").string());
  env.Set("XDG_CONFIG_HOME", (root / "config").string());
  env.Set("MAILVANE_MACHINE_ROOT", (root / "machine").string());
  env.Set("HOME", (root / "home").string());
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_DESKTOP), (root / "Desk").string());
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), (root / "config").string());
  // An unknown folder id yields an empty string.
  EXPECT_EQ(GetSpecialFolderPath(99), "");
  // The profile path is expected to end with a separator.
  EXPECT_EQ(GetUserProfilePath(), (root / "home").string() + "/");
  std::string app = GetAppDataFolder(CSIDL_PROGRAM_FILES_COMMON, "SpamAssassin", true);
  EXPECT_THAT(app, ::testing::StartsWith((root / "machine").string()));
  EXPECT_THAT(app, ::testing::EndsWith("/ZEM Software/SpamAssassin/"));
  EXPECT_TRUE(LongDirectoryExists(app));
  // "APPLICATION.TITLE" is expected to be replaced by the running program's title.
  EXPECT_THAT(GetAppDataFolder(CSIDL_APPDATA, "APPLICATION.TITLE", false),
              ::testing::EndsWith("/ZEM Software/" + GetApplicationTitle() + "/"));
}

// ---------------------------------------------------------------------------
// Text files

TEST(TextFiles, ByteOrderMarkRules) {
  fs::path folder = FreshFolder("bom");
  struct {
    const char* name;
    bool append;
    const char* prefix;
    std::string body;
  } cases[] = {
      {"new.txt", false, "\xFF\xFE", Utf16("ab")},
      {"new.CSV", false, "\xEF\xBB\xBF", "ab"},
      {"sub/dir/new.log", false, "\xFF\xFE", Utf16("ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteWideStringToFile((folder / c.name).string(), "ab", c.append), 0);
    EXPECT_EQ(ReadFileText(folder / c.name), c.prefix + c.body);
  }
  // Appending to a non-empty file adds no second mark; truncating starts over.
  EXPECT_EQ(WriteWideStringToFile((folder / "new.txt").string(), "c", true), 0);
  EXPECT_EQ(ReadFileText(folder / "new.txt"), "\xFF\xFE" + Utf16("abc"));
  EXPECT_EQ(WriteWideStringToFile((folder / "new.CSV").string(), "c", true), 0);
  EXPECT_EQ(ReadFileText(folder / "new.CSV"), "\xEF\xBB\xBF" "abc");
  // Writing without append truncates the file, so the mark and the text start over.
  EXPECT_EQ(WriteWideStringToFile((folder / "new.txt").string(), "d", false), 0);
  EXPECT_EQ(ReadFileText(folder / "new.txt"), "\xFF\xFE" + Utf16("d"));
  // Appending to an existing empty file starts with the mark.
  std::ofstream(folder / "empty.txt").close();
  EXPECT_EQ(WriteWideStringToFile((folder / "empty.txt").string(), "e", true), 0);
  EXPECT_EQ(ReadFileText(folder / "empty.txt"), "\xFF\xFE" + Utf16("e"));
  // 8-bit text is written as it is.
  EXPECT_EQ(WriteStringToFile((folder / "raw.txt").string(), "x\xE4y", false), 0);
  EXPECT_EQ(ReadFileText(folder / "raw.txt"), "x\xE4y");
}

TEST(TextFiles, WriteFailures) {
  fs::path folder = FreshFolder("writefail");
  // A bare file name has no folder part and is expected to fail with ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(WriteWideStringToFile("nofolder.txt", "x", false), platform::ERROR_PATH_NOT_FOUND);
  std::ofstream(folder / "file") << "x";
  // A folder path that runs through a regular file cannot be created, which also gives
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(WriteStringToFile((folder / "file/sub/x.txt").string(), "x", false), platform::ERROR_PATH_NOT_FOUND);
  fs::create_directory(folder / "dir.txt");
  // A folder in place of the file gives some nonzero error.
  EXPECT_NE(WriteStringToFile((folder / "dir.txt").string(), "x", false), 0);
}

TEST(TextFiles, StreamReadsLines) {
  fs::path file = FreshFolder("lines") / "lines.bin";
  std::ofstream(file, std::ios::binary) << "one\r\ntwo\nth\rree\r\n\nlast";
  TZemFileStream stream(file.string(), true);
  // The file has no mark at all, yet the stream is expected to report feUTF16LE.
  EXPECT_EQ(stream.Encoding(), feUTF16LE);
  stream.Seek(0);
  std::string line;
  std::vector<std::pair<long, std::string>> lines;
  long count;
  while ((count = stream.ReadLine(line)) != -1) lines.emplace_back(count, line);
  std::vector<std::pair<long, std::string>> expected = {
      {5, "one"}, {4, "two"}, {8, "th\rree"}, {1, ""}, {4, "last"}};
  EXPECT_EQ(lines, expected);
  // Writing after reading goes to the end, where reading stopped.
  stream.WriteString("!");
  // ReadString(true) is expected to return the whole content, including the string just written.
  EXPECT_EQ(stream.ReadString(true), "one\r\ntwo\nth\rree\r\n\nlast!");
}

TEST(TextFiles, StreamReadsWideLines) {
  fs::path file = FreshFolder("widelines") / "w.txt";
  {
    TZemFileStream stream(file.string(), false);
    stream.WriteWideString("a\xC3\xA4\r\nb");
  }
  TZemFileStream stream(file.string(), true);
  stream.Seek(2);
  std::string line;
  // The count is in UTF-16 units, not bytes: a, ä, CR and LF give 4.
  EXPECT_EQ(stream.ReadWideLine(line), 4);
  EXPECT_EQ(line, "a\xC3\xA4");
  EXPECT_EQ(stream.ReadWideLine(line), 1);
  EXPECT_EQ(line, "b");
  // -1 marks the end of the text.
  EXPECT_EQ(stream.ReadWideLine(line), -1);
  EXPECT_EQ(stream.ReadWideString(true), "\xEF\xBB\xBF" "a\xC3\xA4\r\nb");  // the mark decodes to U+FEFF
}

TEST(TextFiles, ReadTextFileDetectsEncodingAndCountsLines) {
  fs::path folder = FreshFolder("read");
  const std::string content = "l1\r\nl2\nl3\r\nl4";
  struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"utf16.txt", "\xFF\xFE" + Utf16(content)},
      {"utf8.txt", "\xEF\xBB\xBF" + content},
      {"plain.txt", content},
  };
  struct {
    int count;
    int skip;
    const char* expected;
  } reads[] = {
      {-1, 0, "l1\r\nl2\nl3\r\nl4"},
      {2, 0, "l1\r\nl2\r\n"},
      {2, 1, "l2\r\nl3\r\n"},
      {10, 2, "l3\r\nl4\r\n"},
      {-1, 3, "l4"},
      {3, 9, ""},
      {0, 0, ""},
  };
  for (const auto& f : files) {
    std::ofstream(folder / f.name, std::ios::binary) << f.bytes;
    for (const auto& r : reads) {
      SCOPED_TRACE(std::string(f.name) + " count " + std::to_string(r.count) + " skip " + std::to_string(r.skip));
      EXPECT_EQ(ReadTextFile((folder / f.name).string(), false, r.count, r.skip), r.expected);
    }
  }
  // A big-endian mark is not recognised: the bytes are taken as they are.
  std::ofstream(folder / "be.txt", std::ios::binary) << "\xFE\xFFx";
  // FE FF is not taken as a mark, so these bytes come back unchanged.
  EXPECT_EQ(ReadTextFile((folder / "be.txt").string(), false, -1), "\xFE\xFFx");
  // With either value of the second argument a missing file reads as "", and it is not created.
  EXPECT_EQ(ReadTextFile((folder / "missing.txt").string(), true, -1), "");
  EXPECT_EQ(ReadTextFile((folder / "missing.txt").string(), false, -1), "");
  EXPECT_FALSE(fs::exists(folder / "missing.txt"));
}

TEST(TextFiles, ReadTextFileKeepsAccessTime) {
  fs::path file = FreshFolder("atime") / "a.txt";
  std::ofstream(file) << "x\n";
  // Forty-eight hours back, so a read that updated the access time would differ by far more than
  // the two-second tolerance.
  const TFileTime old = DateTimeToUtcFileTime(std::chrono::system_clock::now() - std::chrono::hours(48));
  ASSERT_TRUE(SetFileTimes(file.string(), old, 1, true, false));
  // Reading must not change the file's access time.
  EXPECT_EQ(ReadTextFile(file.string(), true, -1), "x\n");
  TFileTime access = 0;
  ASSERT_TRUE(GetFileTimeOf(file.string(), access, ftLastAccess));
  EXPECT_EQ(CompareFileTimes(access, old), 0);
}

// ---------------------------------------------------------------------------
// File times

TEST(FileTimes, CompareUsesTwoSecondRule) {
  const TFileTime base = 133000000000000000ULL;
  // File times count 100-nanosecond ticks, so one second is 10,000,000 ticks and the tolerance is
  // 20,000,000.
  const TFileTime second = 10000000ULL;
  struct {
    TFileTime a, b;
    int expected;
  } cases[] = {
      {base, base, 0},
      {base + 2 * second - 1, base, 0},
      {base + 2 * second, base, 1},
      {base, base + 2 * second, -1},
      {base, base + 2 * second - 1, 0},
      {0, ~0ULL, -1},
      {~0ULL, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareFileTimes(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(FileTimes, SetGetAndConvert) {
  fs::path folder = FreshFolder("times");
  // 2021-01-01 00:00:00 UTC as a Windows file time.
  const TFileTime t2021 = 132539328000000000ULL;
  const auto p2021 = std::chrono::system_clock::time_point(std::chrono::seconds(1609459200));
  EXPECT_EQ(DateTimeToUtcFileTime(p2021), t2021);
  // Converting back is expected to give the same instant.
  EXPECT_EQ(FileTimeToLocalDateTime(t2021), p2021);
  EXPECT_EQ(FileTimeToLocalDateTime(0), TZemDateTime{});  // 1601 is out of the clock's range

  fs::path file = folder / "f.txt";
  // Setting times on a missing file returns false when the fourth argument is false and throws
  // EZemOSError when it is true.
  EXPECT_FALSE(SetFileTimes(file.string(), t2021, 3, false, false));
  EXPECT_THROW(SetFileTimes(file.string(), t2021, 3, true, false), EZemOSError);
  // The fifth argument true creates the missing file; afterwards the write time matches but the
  // access time does not.
  EXPECT_TRUE(SetFileTimes(file.string(), t2021, 2, false, true));  // creates it
  TFileTime write = 0, access = 0;
  ASSERT_TRUE(GetFileTimeOf(file.string(), write, ftLastWrite));
  ASSERT_TRUE(GetFileTimeOf(file.string(), access, ftLastAccess));
  EXPECT_EQ(write, t2021);
  EXPECT_NE(access, t2021);
  EXPECT_EQ(GetFileDate(file.string()), p2021);
  EXPECT_FALSE(GetFileTimeOf((folder / "missing").string(), write, ftLastWrite));
  // A missing file gives a default-constructed TZemDateTime.
  EXPECT_EQ(GetFileDate((folder / "missing").string()), TZemDateTime{});
}

// ---------------------------------------------------------------------------
// Versions, processes

TEST(Versions, ReadsMarkersOfOurBinaries) {
  // Kind 1 gives the version as four dot-separated numbers, and reading this executable by path
  // gives the same.
  std::string version = GetFileVersionString(1);
  EXPECT_THAT(version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(GetFileVersionString(1, "/proc/self/exe"), version);
  std::string product = GetFileVersionString(2);
  EXPECT_FALSE(product.empty());
  // Kind 3 combines the product name, three spaces and the version in parentheses.
  EXPECT_EQ(GetFileVersionString(3), product + "   (" + version + ")");
  // With the log name taken from the environment, it has no "-V" part.
  EXPECT_EQ(DebugLogFileName().find("-V"), std::string::npos);  // overridden in this program

  fs::path folder = FreshFolder("versions");
  static const char kOther[] = "junk MAILVANE-FILEVERSION=\0 MAILVANE-FILEVERSION=9.8.7.6\0 tail";
  // sizeof - 1 drops the array's final NUL while the length-based string keeps the embedded ones.
  // The first marker's empty value must be skipped in favour of the second.
  std::ofstream(folder / "other.bin", std::ios::binary) << std::string(kOther, sizeof kOther - 1);
  EXPECT_EQ(GetFileVersionString(1, (folder / "other.bin").string()), "9.8.7.6");
  // Without a product name in the file, kind 3 gives only the version.
  EXPECT_EQ(GetFileVersionString(3, (folder / "other.bin").string()), "9.8.7.6");
  EXPECT_EQ(GetFileVersionString(1, (folder / "missing.bin").string()), "");
}

TEST(Processes, StartProcessWithWorkingFolderToken) {
  fs::path folder = FreshFolder("process");
  fs::path script = folder / "tool.sh";
  // The script writes its working folder and then its second argument into the file named by its
  // first.
  std::ofstream(script) << "#!/bin/sh\npwd > \"$1\"\necho \"$2\" >> \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path out = FreshFolder("process-out") / "out.txt";

  platform::TProcessHandle process;
  // kAppFolderToken as the working folder is expected to run the script in its own folder; the
  // quotes keep "two words" as a single argument.
  ASSERT_TRUE(StartProcess(script.string(), "\"" + out.string() + "\" \"two words\"", process, true,
                           std::string(kAppFolderToken)));
  ASSERT_EQ(process.Wait(10000), platform::wrEnded);
  EXPECT_EQ(ReadFileText(out), folder.string() + "\ntwo words\n");

  // Without an application the parameters are the whole command line.
  platform::TProcessHandle second;
  // With an empty application the whole parameter string is the command line; "/" is the working
  // folder.
  ASSERT_TRUE(StartProcess("", "\"" + script.string() + "\" \"" + out.string() + "\" x", second, true, "/"));
  ASSERT_EQ(second.Wait(10000), platform::wrEnded);
  EXPECT_EQ(ReadFileText(out), "/\nx\n");

  platform::TProcessHandle missing;
  EXPECT_FALSE(StartProcess((folder / "nothing").string(), "", missing, true, ""));
  // Failure sets a last error, not just a false result.
  EXPECT_NE(platform::GetLastError(), platform::ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------
// Registry one-shot access

TEST(Registry, OneShotReadAndWrite) {
  fs::path folder = FreshFolder("registry");
  testsupport::TEnvGuard env;
  // Storage is redirected into the test folder, so nothing outside it is touched.
  env.Set("MAILVANE_REGISTRY_DIR", folder.string());
  using platform::HKEY_CURRENT_USER;
  // The last path component is the value name. A missing value reads as "".
  EXPECT_EQ(ReadRegistryString("Software\\ZEM Software\\Test\\Missing", HKEY_CURRENT_USER), "");
  // Reading never creates the key.
  platform::TRegKey key;
  EXPECT_EQ(platform::TRegKey::Open(HKEY_CURRENT_USER, "Software\\ZEM Software\\Test", platform::KEY_READ, key),
            platform::ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(WriteRegistryString("Software\\ZEM Software\\Test\\Path", "C:\\x \xC3\xA4", HKEY_CURRENT_USER));
  EXPECT_TRUE(WriteRegistryInteger("Software\\ZEM Software\\Test\\Count", -42, HKEY_CURRENT_USER));
  // Key and value names are compared without regard to letter case.
  EXPECT_EQ(ReadRegistryString("software\\zem software\\test\\Path", HKEY_CURRENT_USER), "C:\\x \xC3\xA4");
  EXPECT_EQ(ReadRegistryString("Software\\ZEM Software\\Test\\Count", HKEY_CURRENT_USER), "-42");

  ASSERT_EQ(platform::TRegKey::Open(HKEY_CURRENT_USER, "Software\\ZEM Software\\Test", platform::KEY_ALL_ACCESS,
                                    key),
            platform::ERROR_SUCCESS);
  uint32_t type = 0;
  std::string text;
  EXPECT_EQ(key.QueryString("Count", text, &type), platform::ERROR_SUCCESS);
  // An integer written through WriteRegistryInteger is expected to be stored as the string "-42"
  // with type REG_SZ.
  EXPECT_EQ(type, platform::REG_SZ);
  EXPECT_EQ(key.SetDword("Number", 7), platform::ERROR_SUCCESS);
  // A DWORD value reads as "" through ReadRegistryString, which returns string values only.
  EXPECT_EQ(ReadRegistryString("Software\\ZEM Software\\Test\\Number", HKEY_CURRENT_USER), "");
  key.Close();

  // Makes the next single write fail with ERROR_CANTWRITE, which must come back through
  // GetLastError.
  platform::RegSetWriteFault(platform::ERROR_CANTWRITE, 1);
  EXPECT_FALSE(WriteRegistryString("Software\\ZEM Software\\Test\\Path", "y", HKEY_CURRENT_USER));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_CANTWRITE);
  // The fault is cleared here; EXPECT rather than ASSERT above makes sure this line is reached.
  platform::RegSetWriteFault(0, 0);
}

// ---------------------------------------------------------------------------
// Strings

TEST(Strings, SplitString) {
  struct {
    const char* text;
    bool trim;
    std::vector<std::string> expected;
  } cases[] = {
      {"a,b", false, {"old", "a"}},
      {"a,b", true, {"old", "a", "b"}},
      {" a , b ,", true, {"old", "a", "b", ""}},
      {"a,,b", false, {"old", "a", ""}},
      {"", true, {"old", ""}},
      {"ab", false, {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> list = {"old"};
    SplitString(c.text, ',', list, c.trim);
    EXPECT_EQ(list, c.expected);
  }
}

TEST(Strings, LineAndListHelpers) {
  // Only the ends are trimmed, so inner characters of the set stay; a string made only of them
  // becomes "".
  EXPECT_EQ(TrimCharSet("--x-y--", "-"), "x-y");
  EXPECT_EQ(TrimCharSet("----", "-"), "");
  // Duplicates are dropped case-sensitively with the first occurrence kept, LF or CR LF is
  // accepted, and every output line ends in CR LF.
  EXPECT_EQ(RemoveDuplicateLines("a\r\nb\na\r\nA\nb"), "a\r\nb\r\nA\r\n");
  EXPECT_EQ(GetFirstLine("one\r\ntwo"), "one");
  // Only CR LF ends a line: text without it yields "" as the first line and is left whole by
  // DeleteFirstLine.
  EXPECT_EQ(GetFirstLine("one\ntwo"), "");
  EXPECT_EQ(DeleteFirstLine("one\r\ntwo\r\n"), "two\r\n");
  EXPECT_EQ(DeleteFirstLine("one"), "one");

  std::vector<std::string> list = {"a", "b", "a", "c"};
  RemoveListEntries(list, {"a"});
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c"}));
  list = {"a", "b", "a", "c"};
  RemoveListEntries(list, {"a", "c"});
  EXPECT_EQ(list, (std::vector<std::string>{"b"}));

  // Replacement ignores letter case, also for non-ASCII letters, treats the search text literally,
  // and does nothing for an empty search text.
  EXPECT_EQ(ReplaceAllText("Spam spam SPAM", "spam", "ham"), "ham ham ham");
  EXPECT_EQ(ReplaceAllText("\xC3\x84rger \xC3\xA4rger", "\xC3\xA4rger", "x"), "x x");  // Ärger ärger
  EXPECT_EQ(ReplaceAllText("a.b", ".", "[.]"), "a[.]b");  // literal, not a pattern
  EXPECT_EQ(ReplaceAllText("abc", "", "x"), "abc");
  // Each list entry is replaced wherever it occurs, without regard to letter case.
  EXPECT_EQ(ReplaceListEntries("one two three", {"ONE", "three"}, "#"), "# two #");
  // An invalid UTF-8 byte is replaced by the Unicode replacement character.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideToUtf8("\xC3\xA4"), "\xC3\xA4");
}

TEST(Strings, MakeValidFileName) {
  // Colon, slashes, wildcards, angle brackets, bar, quote, tab and DEL each become the given
  // character; spaces stay.
  EXPECT_EQ(MakeValidFileName("Re: a/b\\c*d?e<f>g|h\"i\tj\x7Fk", '_'), "Re_ a_b_c_d_e_f_g_h_i_j_k");
  // Non-ASCII letters are kept.
  EXPECT_EQ(MakeValidFileName("Gr\xC3\xBC\xC3\x9F" "e.eml", '_'), "Gr\xC3\xBC\xC3\x9F" "e.eml");
}

TEST(Strings, IsValidEmailAddress) {
  struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"user@example.com", true},
      {"First.Last@Mail.Example.ORG", true},
      {"\"john doe\"@example.com", true},
      {"a-b_c+d@sub-domain.example.co.uk", true},
      {"user@localhost", false},
      {"user@", false},
      {"@example.com", false},
      {"user.@example.com", false},
      {".user@example.com", false},
      {"us er@example.com", false},
      {"user@exa_mple.com", false},
      {"<user@example.com>", false},
      {"user@example.com\n", false},
      {"\"a\\b\"@example.com", false},
      {"a@b@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEmailAddress(c.address), c.valid) << c.address;
}

TEST(Strings, SysErrorMessageText) {
  EXPECT_EQ(SysErrorMessageText(87), "Unknown");
  EXPECT_EQ(SysErrorMessageText(1332), "Unknown");
  EXPECT_EQ(SysErrorMessageText(2), "The system cannot find the file specified.");
  EXPECT_EQ(SysErrorMessageText(5), "Access is denied.");
  // The same table as the service tools' texts.
  EXPECT_EQ(SysErrorMessageText(1058), std::string(platform::WinErrorText(1058)));
  // Codes missing from the table and codes with a text are both expected to come back as whole
  // strings.
  EXPECT_EQ(SysErrorMessageText(1053),
            "The service did not respond to the start or control request in a timely fashion.");
  EXPECT_THAT(SysErrorMessageText(123456), ::testing::StartsWith("No error message for error code 123456: "));
  // The fallback text for an unknown code must fit on one line.
  EXPECT_EQ(SysErrorMessageText(123456).find_first_of("\r\n"), std::string::npos);
}

TEST(Paths, DeleteTreeErrorUsesMessageText) {
  // A file that cannot be deleted (its folder is read-only) raises the text.
  // Root may delete anything: as root the check runs in a child that has
  // become "nobody", in a folder that belongs to it.
  fs::path folder = FreshFolder("stuck");
  std::ofstream(folder / "f.txt") << "x";
  // Returns "" when the expected error came, otherwise a description of what came instead.
  auto check = [&]() -> std::string {
    try {
      DeleteDirectoryTree(folder.string(), true);
      return "no error raised";
    } catch (const EZemOSError& error) {
      if (error.ErrorCode() != platform::ERROR_ACCESS_DENIED) return "error code " + std::to_string(error.ErrorCode());
      // what() must be exactly the system's text for the error.
      if (std::string(error.what()) != "Access is denied.") return std::string("text ") + error.what();
      return "";
    }
  };
  if (geteuid() != 0) {
    // Without write permission on the folder, the file in it cannot be unlinked.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_EQ(check(), "");
  } else {
    // The folder and the file are handed to the uid and gid the child takes on below.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "f.txt").c_str(), 65534, 65534), 0);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    // The parent must let "nobody" reach the folder.
    fs::permissions(folder.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    pid_t child = ::fork();
    if (child == 0) {
      // Exit code 2 reports a failed switch, 1 the wrong result, as the message below spells out.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(check().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error or none; 2: could not become nobody";
  }
  // Whatever the path taken, the file must still exist after the failed deletion.
  EXPECT_TRUE(fs::exists(folder / "f.txt")) << "the file was deleted after all";
  // Write permission is restored so that the folder can be removed later.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(EventLog, ReportGoesToFileSink) {
  fs::path file = FreshFolder("events") / "events.log";
  testsupport::TEnvGuard env;
  env.Set("MAILVANE_EVENTLOG_FILE", file.string());
  env.Set("MAILVANE_REGISTRY_DIR", (TestRoot() / "events").string());
  ReportEventLog("spamd.exe has been terminated unexpected.", EVENTLOG_ERROR_TYPE, 3, "DaemonwardControl");
  ReportEventLog("second", EVENTLOG_WARNING_TYPE, 0, "OtherSource");
  std::string text = ReadFileText(file);
  // The sink is expected to write tab-separated fields: source, type, event id and message, ending
  // with a newline.
  EXPECT_THAT(text, ::testing::HasSubstr("\tDaemonwardControl\terror\t3\tspamd.exe has been terminated unexpected.\n"));
  // The source is fixed by the first report.
  EXPECT_THAT(text, ::testing::HasSubstr("\tDaemonwardControl\twarning\t0\tsecond\n"));
}

TEST(EventLog, DebugOutputGoesToItsSink) {
  fs::path file = FreshFolder("debugoutput") / "debug.txt";
  testsupport::TEnvGuard env;
  env.Set("MAILVANE_DEBUGOUTPUT_FILE", file.string());
  // exchange turns the log off and returns its old value in one step, for the restore below.
  bool logWas = DebugLogEnabled.exchange(false);
  DebugOutput("engine failed:\nsecond line");
  DebugLogEnabled = logWas;
  // Written even with the diagnostic log off, one line per call.
  EXPECT_EQ(ReadFileText(file), "engine failed:\\nsecond line\n");
}

TEST(AccessRights, EmptyPathAndExport) {
  // A path of only spaces is rejected with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetEveryoneRWEDAccessToFileOrFolderAndSubobjects("   "));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
  // A null pointer and a missing path are both expected to give false.
  EXPECT_FALSE(SetEveryoneRWEDAccessToFileOrFolderAndSubobjectsEXP(nullptr));
  fs::path missing = TestRoot() / "no-such-folder";
  EXPECT_FALSE(SetEveryoneRWEDAccessToFileOrFolderAndSubobjectsEXP(missing.c_str()));
  EXPECT_FALSE(SetEveryoneRWEDAccessToFileOrFolder(missing.string()));
}

namespace {
std::string AclOf(const fs::path& path) {
  // getfacl's -c omits the header and -p keeps absolute names; if getfacl is missing the result is
  // "", and the checks fail.
  std::string command = "getfacl -cp '" + path.string() + "' 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  return text;
}
}  // namespace

TEST(AccessRights, MissingGroupIsNamedWithHowToCreateIt) {
  fs::path folder = FreshFolder("nogroup");
  std::string text;
  {
    testsupport::TEnvGuard env;
    env.Set("MAILVANE_SHARED_GROUP", "mv-no-such-group");
    EXPECT_FALSE(SetEveryoneRWEDAccessToFileOrFolder(folder.string()));
    // The error text is taken while the variable still names the missing group.
    text = AccessGrantErrorText(platform::GetLastError());
  }
  // The text must name the group, the command that creates it and the variable that chooses it.
  EXPECT_THAT(text, ::testing::HasSubstr("\"mv-no-such-group\" does not exist"));
  EXPECT_THAT(text, ::testing::HasSubstr("groupadd mv-no-such-group"));
  EXPECT_THAT(text, ::testing::HasSubstr("MAILVANE_SHARED_GROUP"));
  // Other failures keep the system's text.
  EXPECT_EQ(AccessGrantErrorText(platform::ERROR_ACCESS_DENIED), "Access is denied.");
}

TEST(AccessRights, TreeGrantGoesToSharedGroupOnly) {
  fs::path folder = FreshFolder("grant") / "profile";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub/user_prefs") << "x";
  std::ofstream(folder / ".hidden") << "x";
  testsupport::TEnvGuard env;
  env.Set("MAILVANE_SHARED_GROUP", "users");
  // A trailing slash on the path must be accepted.
  bool granted = SetEveryoneRWEDAccessToFileOrFolderAndSubobjectsEXP((folder.string() + "/").c_str());
  ASSERT_TRUE(granted) << platform::GetLastError();
  EXPECT_THAT(AclOf(folder), ::testing::HasSubstr("group:users:rwx"));
  // Besides the access entry, the folder needs a default entry so that new files inherit the
  // group's rights.
  EXPECT_THAT(AclOf(folder), ::testing::HasSubstr("default:group:users:rwx"));
  // Files get read and write but no execute.
  EXPECT_THAT(AclOf(folder / "sub/user_prefs"), ::testing::HasSubstr("group:users:rw-"));
  // Dot-files are skipped by the grant.
  EXPECT_THAT(AclOf(folder / ".hidden"), ::testing::Not(::testing::HasSubstr("group:users")));
  // Rights go to the shared group only, never to everyone else.
  EXPECT_THAT(AclOf(folder / "sub/user_prefs"), ::testing::Not(::testing::HasSubstr("other::rw")));
}
