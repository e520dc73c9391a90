// Tests of mailvane-reg: the real program run on a registry in a temporary folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Registry.h"
#include "TestSupport.h"

// Passed to posix_spawn so the tool runs with this process's environment, including the temporary
// home.
extern char** environ;

using namespace platform;
using ::testing::HasSubstr;

namespace {

// Exit stays -1 when the spawn fails or the child does not exit normally, for example when it is
// killed by a signal.
struct TRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

using testsupport::ReadFileText;

// The tool inherits the temporary home; its registry folder exists up front.
class RegToolTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(FHome.File("registry")); }

  // Runs the tool with `args`, feeding `input` on stdin.
  TRun Run(const std::vector<std::string>& args, const std::string& input = "") {
    // The three files sit in the temporary folder and are rewritten on every call, so each result
    // holds only that run's output.
    std::string in = FDir + "/stdin", out = FDir + "/stdout", err = FDir + "/stderr";
    // The temporary stream closes at the end of the statement, so the input is complete on disk
    // before the child opens it. An empty input gives an empty file, and the tool reads end of
    // file at once.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child as descriptors 0, 1 and 2. O_TRUNC clears the previous
    // run's output before the tool writes.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = MAILVANE_REG_TOOL;
    // posix_spawn needs non-const char pointers, so argv points into local copies of the program
    // path and arguments rather than into the caller's strings.
    std::vector<std::string> copy = args;
    std::vector<char*> argv{program.data()};
    for (auto& a : copy) argv.push_back(a.data());
    // posix_spawn requires argv to end with a null pointer.
    argv.push_back(nullptr);
    TRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      // The call blocks until the child ends, so both output files are complete before they are
      // read.
      waitpid(pid, &status, 0);
      run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.Out = ReadFileText(out);
    run.Err = ReadFileText(err);
    return run;
  }

  // Raw value through the library.
  static std::pair<uint32_t, std::vector<uint8_t>> Raw(TRootKey root, const std::string& path,
                                                       const std::string& name) {
    TRegKey key;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // EXPECT rather than ASSERT, because the helper returns a value. On failure it hands back type
    // 0 and empty data, and the caller's test keeps running.
    EXPECT_EQ(TRegKey::Open(root, path, KEY_READ, key), ERROR_SUCCESS) << path;
    EXPECT_EQ(key.QueryValue(name, &type, &data), ERROR_SUCCESS) << name;
    return {type, data};
  }

  // Declared before FDir, because members are initialised in declaration order and FDir reads
  // FHome.Path().
  testsupport::TTempHome FHome{"mailvane-regtool"};
  const std::string FDir = FHome.Path();
};

// Compared whole against stderr, including the trailing newline.
const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

TEST_F(RegToolTest, AddThenQueryShowsEveryType) {
  struct Case {
    std::vector<std::string> add;
    std::string shown;
  };
  // Each case is one add followed by the line that query must show for it. The type name is
  // matched without regard to case ("reg_dword"). Decimal 180 is shown as 0xb4. Lowercase binary
  // input "00ff10" is shown as 00FF10. /ve writes the default value, and non-ASCII names and data
  // pass through unchanged.
  const Case cases[] = {
      {{"/v", "Server", "/d", "localhost"}, "    Server    REG_SZ    localhost\n"},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%\\x"}, "    Path    REG_EXPAND_SZ    %HOME%\\x\n"},
      {{"/v", "Timeout", "/t", "REG_DWORD", "/d", "180"}, "    Timeout    REG_DWORD    0xb4\n"},
      {{"/v", "Mask", "/t", "reg_dword", "/d", "0xFFFFFFFF"}, "    Mask    REG_DWORD    0xffffffff\n"},
      {{"/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10"}, "    Blob    REG_BINARY    00FF10\n"},
      {{"/ve", "/d", "default text"}, "    (Default)    REG_SZ    default text\n"},
      {{"/v", "Grüße", "/d", "Tschüß"}, "    Grüße    REG_SZ    Tschüß\n"},
  };
  for (const Case& c : cases) {
    // None of these values exists yet, so no overwrite prompt appears and no /f is needed.
    std::vector<std::string> args{"add", "HKCU\\Software\\ZEM Software\\Mutt"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    TRun add = Run(args);
    EXPECT_EQ(add.Exit, 0) << add.Err;
    EXPECT_EQ(add.Out, "The operation completed successfully.\n");
  }
  // The full hive name and a lowercased path still find the key, and the heading shows the case
  // the key was stored with.
  TRun query = Run({"query", "HKEY_CURRENT_USER\\software\\zem software\\mutt"});
  EXPECT_EQ(query.Exit, 0) << query.Err;
  EXPECT_THAT(query.Out, HasSubstr("\nHKEY_CURRENT_USER\\Software\\ZEM Software\\Mutt\n"));
  for (const Case& c : cases) EXPECT_THAT(query.Out, HasSubstr(c.shown));

  // The value name is echoed as typed ("timeout") while the data comes from the stored Timeout.
  // The whole output is a blank line, the key, the value line and a closing blank line.
  TRun one = Run({"query", "HKCU\\Software\\ZEM Software\\Mutt", "/v", "timeout"});
  EXPECT_EQ(one.Exit, 0);
  EXPECT_EQ(one.Out, "\nHKEY_CURRENT_USER\\Software\\ZEM Software\\Mutt\n    timeout    REG_DWORD    0xb4\n\n");

  // The data really is what the settings code reads.
  auto [type, data] = Raw(HKEY_CURRENT_USER, "Software\\ZEM Software\\Mutt", "Timeout");
  // A DWORD is stored as four little-endian bytes: 180 is 0xb4, giving b4 00 00 00.
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<uint8_t>{0xb4, 0, 0, 0}));

  // Recursive query lists subkeys with their values.
  ASSERT_EQ(Run({"add", "HKCU\\Software\\ZEM Software\\Mutt\\Sub", "/v", "X", "/d", "1", "/f"}).Exit, 0);
  // Without /s a query names the subkey but does not list its values.
  TRun flat = Run({"query", "HKCU\\Software\\ZEM Software\\Mutt"});
  EXPECT_THAT(flat.Out, HasSubstr("\nHKEY_CURRENT_USER\\Software\\ZEM Software\\Mutt\\Sub\n"));
  EXPECT_THAT(flat.Out, Not(HasSubstr("    X    REG_SZ    1\n")));
  TRun deep = Run({"query", "HKCU\\Software\\ZEM Software\\Mutt", "/s"});
  EXPECT_THAT(deep.Out, HasSubstr("\nHKEY_CURRENT_USER\\Software\\ZEM Software\\Mutt\\Sub\n    X    REG_SZ    1\n"));
}

TEST_F(RegToolTest, FailuresSayWhyAndExitWithOne) {
  // Present/V is the value the failed calls below must leave untouched.
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Present", "/v", "V", "/d", "1"}).Exit, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"query", "HKCU\\Software\\Missing"}, kNotFound},
      {{"query", "HKCU\\Software\\Present", "/v", "Missing"}, kNotFound},
      {{"delete", "HKCU\\Software\\Missing", "/f"}, kNotFound},
      {{"delete", "HKCU\\Software\\Present", "/v", "Missing", "/f"}, kNotFound},
      {{"query", "HKXX\\Software"}, "ERROR: Invalid key name.\nType \"mailvane-reg /?\" for usage.\n"},
      {{"frobnicate", "HKCU\\Software"}, "ERROR: Invalid syntax.\nType \"mailvane-reg /?\" for usage.\n"},
      {{"query", "HKCU\\Software", "/q"}, "ERROR: Invalid syntax.\nType \"mailvane-reg /?\" for usage.\n"},
      {{"add", "HKCU\\Software\\Present", "/v", "N", "/t", "REG_DWORD", "/d", "abc"},
       "ERROR: Invalid value for REG_DWORD: abc\n"},
      {{"add", "HKCU\\Software\\Present", "/v", "N", "/t", "REG_DWORD", "/d", "4294967296"},
       "ERROR: Invalid value for REG_DWORD: 4294967296\n"},
      {{"add", "HKCU\\Software\\Present", "/v", "N", "/t", "REG_BINARY", "/d", "0g"},
       "ERROR: Invalid value for REG_BINARY: 0g\n"},
      {{"add", "HKCU\\Software\\Present", "/v", "N", "/t", "REG_MULTI_SZ", "/d", "x"},
       "ERROR: Invalid type REG_MULTI_SZ.\nType \"mailvane-reg /?\" for usage.\n"},
  };
  // Every failure must exit with 1 and write exactly the expected text to stderr. The command and
  // key are attached to the message so a failing case can be identified.
  for (const Case& c : cases) {
    TRun run = Run(c.args);
    EXPECT_EQ(run.Exit, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run.Err, c.err) << c.args[0] << " " << c.args[1];
  }
  // Nothing was changed by the failed calls.
  auto [type, data] = Raw(HKEY_CURRENT_USER, "Software\\Present", "V");
  // V is still REG_SZ, and N (next check) was never written. This holds for the bad DWORD "abc",
  // for 4294967296, which is one past the largest DWORD, for bad hex and for the refused type.
  EXPECT_EQ(type, REG_SZ);
  TRegKey key;
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\Present", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryValue("N", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegToolTest, OverwriteAndDeleteAskUnlessForced) {
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Ask", "/v", "V", "/d", "old"}).Exit, 0);
  // Answering "n" on stdin refuses the overwrite. The prompt and the cancel notice go to stdout.
  TRun refused = Run({"add", "HKCU\\Software\\Ask", "/v", "V", "/d", "new"}, "n\n");
  EXPECT_THAT(refused.Out, HasSubstr("Value V exists, overwrite (Yes/No)? "));
  EXPECT_THAT(refused.Out, HasSubstr("The operation was cancelled."));
  // String data is compared with the library's UTF-16LE encoding of the text, the form in which
  // REG_SZ values are stored.
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\Ask", "V").second, Utf8ToUtf16Le("old"));
  EXPECT_EQ(Run({"add", "HKCU\\Software\\Ask", "/v", "V", "/d", "new"}, "yes\n").Exit, 0);
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\Ask", "V").second, Utf8ToUtf16Le("new"));

  // An empty answer is not a yes, so the key survives and still opens.
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\Ask"}, "\n").Exit, 0);
  TRegKey key;
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\Ask", KEY_READ, key), ERROR_SUCCESS);
  // /f deletes without asking, so no input is supplied.
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\Ask", "/f"}).Exit, 0);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\Ask", KEY_READ, key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegToolTest, ExportImportRoundTrip) {
  const std::string base = "Software\\ZEM Software\\Round";
  {
    TRegKey key, sub;
    ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, base, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // Quotes and a backslash exercise the export's escaping.
    ASSERT_EQ(key.SetString("MarkString", "{***SPAM***} \"quoted\" back\\slash"), ERROR_SUCCESS);
    // An empty name sets the default value, which is exported as @.
    ASSERT_EQ(key.SetString("", "default"), ERROR_SUCCESS);
    // Non-ASCII text, including a four-byte UTF-8 sequence.
    ASSERT_EQ(key.SetString("Wide", "Grüße \xF0\x9F\x93\xA7"), ERROR_SUCCESS);
    // An embedded CR LF must survive the round trip.
    ASSERT_EQ(key.SetString("Lines", "one\r\ntwo"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Expand", "%TEMP%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("Threshold", 10), ERROR_SUCCESS);
    std::vector<uint8_t> blob(100);
    // The byte pattern i*7 is truncated to eight bits; for example i=37 gives 259, stored as 3.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(key.SetValue("Blob", REG_BINARY, blob.data(), blob.size()), ERROR_SUCCESS);
    // A zero-length binary value must also come back as present and empty.
    ASSERT_EQ(key.SetValue("Empty", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    ASSERT_EQ(key.CreateSubKey("Items\\0", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
    ASSERT_EQ(sub.SetString("ClassName", "TItem"), ERROR_SUCCESS);
  }
  std::vector<std::tuple<std::string, std::string, uint32_t, std::vector<uint8_t>>> before;
  // Collects path, name, type and data for both keys in enumeration order. The before and after
  // lists are compared element by element, so the import must also recreate the values in the same
  // order. An ASSERT failing inside the lambda leaves only the lambda.
  const auto snapshot = [&](std::vector<std::tuple<std::string, std::string, uint32_t, std::vector<uint8_t>>>& out) {
    for (std::string path : {base, base + "\\Items\\0"}) {
      TRegKey key;
      ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, path, KEY_READ, key), ERROR_SUCCESS);
      std::vector<std::string> names;
      ASSERT_EQ(key.EnumValueNames(names), ERROR_SUCCESS);
      for (const auto& name : names) {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_EQ(key.QueryValue(name, &type, &data), ERROR_SUCCESS);
        out.emplace_back(path, name, type, data);
      }
    }
  };
  snapshot(before);

  std::string file = FDir + "/round.reg";
  // The key is given with the HKCU abbreviation. The file heading must still show the full hive
  // name.
  TRun exported = Run({"export", "HKCU\\" + base, file});
  ASSERT_EQ(exported.Exit, 0) << exported.Err;
  std::string text = ReadFileText(file);
  // rfind with start position 0 tests that the text begins with the header and the first key
  // heading.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\ZEM Software\\Round]\n", 0),
            0u)
      << text;
  EXPECT_THAT(text, HasSubstr("\n@=\"default\"\n"));
  EXPECT_THAT(text, HasSubstr("\n\"MarkString\"=\"{***SPAM***} \\\"quoted\\\" back\\\\slash\"\n"));
  // DWORD 10 is written as eight lowercase hex digits: 0000000a.
  EXPECT_THAT(text, HasSubstr("\n\"Threshold\"=dword:0000000a\n"));
  // REG_EXPAND_SZ is written as hex(2) of its UTF-16LE bytes. "%TEMP%\x" is 8 characters, so 16
  // bytes, plus the 00,00 terminator, giving 18 bytes.
  EXPECT_THAT(text, HasSubstr("\n\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,78,00,00,00\n"));
  // REG_SZ text is written as UTF-8 without escaping the non-ASCII characters.
  EXPECT_THAT(text, HasSubstr("\n\"Wide\"=\"Grüße \xF0\x9F\x93\xA7\"\n"));
  EXPECT_THAT(text, HasSubstr("\n[HKEY_CURRENT_USER\\Software\\ZEM Software\\Round\\Items\\0]\n\"ClassName\"=\"TItem\"\n"));

  // The whole tree is removed first, so the import has to recreate every key and value.
  ASSERT_EQ(Run({"delete", "HKCU\\" + base, "/f"}).Exit, 0);
  TRun imported = Run({"import", file});
  ASSERT_EQ(imported.Exit, 0) << imported.Err;
  std::vector<std::tuple<std::string, std::string, uint32_t, std::vector<uint8_t>>> after;
  snapshot(after);
  EXPECT_EQ(after, before);
}

TEST_F(RegToolTest, ImportsUtf16FilesWithDeletionsAndContinuedLines) {
  // The HKLM key exists only so the script's [-...] section has something to delete.
  ASSERT_EQ(Run({"add", "HKLM\\Software\\Old", "/v", "X", "/d", "1"}).Exit, 0);
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Imp", "/v", "Gone", "/d", "1"}).Exit, 0);
  // The script uses CR LF endings and a ; comment. It deletes a key with [-...] and a value with
  // =-. The hex data continues onto the next line after a trailing backslash, and the default
  // value is set as a DWORD.
  const std::string script =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; comment\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Imp]\r\n"
      "\"Gone\"=-\r\n"
      "\"Name\"=\"Jürgen\"\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "@=dword:ffffffff\r\n";
  // FF FE is the UTF-16LE byte-order mark.
  std::vector<uint8_t> bytes{0xFF, 0xFE};
  std::vector<uint8_t> utf16 = Utf8ToUtf16Le(script, false);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  std::string file = FDir + "/utf16.reg";
  // Written in binary mode so no byte of the UTF-16 data is altered.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  TRun run = Run({"import", file});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  TRegKey key;
  EXPECT_EQ(TRegKey::Open(HKEY_LOCAL_MACHINE, "Software\\Old", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\Imp", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryValue("Gone", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  std::string name;
  ASSERT_EQ(key.QueryString("Name", name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Jürgen");
  // The continued hex line is joined: 01,02 followed by 03,04 gives four bytes.
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\Imp", "Bin"), std::make_pair(uint32_t{REG_BINARY},
                                                                         std::vector<uint8_t>{1, 2, 3, 4}));
  uint32_t number = 0;
  ASSERT_EQ(key.QueryDword("", number), ERROR_SUCCESS);
  // dword:ffffffff yields the largest DWORD.
  EXPECT_EQ(number, 0xFFFFFFFFu);

  // Not a registry script, and a broken line: both refused with the reason.
  std::ofstream(FDir + "/plain.txt") << "hello\n";
  // A file without the registry header is refused before any line is read.
  TRun notScript = Run({"import", FDir + "/plain.txt"});
  EXPECT_EQ(notScript.Exit, 1);
  EXPECT_THAT(notScript.Err, HasSubstr("is not a registry script"));
  std::ofstream(FDir + "/broken.reg") << "Windows Registry Editor Version 5.00\n\n[HKCU\\Software\\B]\n\"x\"=dword:zz\n";
  TRun broken = Run({"import", FDir + "/broken.reg"});
  EXPECT_EQ(broken.Exit, 1);
  EXPECT_EQ(broken.Err, "ERROR: Invalid line 4 in " + FDir + "/broken.reg.\n");
}

TEST_F(RegToolTest, FailedImportChangesNothing) {
  ASSERT_EQ(Run({"add", "HKCU\\Software\\ZEM Software\\Kept", "/v", "Threshold", "/d", "50"}).Exit, 0);
  ASSERT_EQ(Run({"add", "HKCU\\Software\\ZEM Software\\Doomed", "/v", "X", "/d", "1"}).Exit, 0);
  // Many good lines across keys, a deletion and a rewrite, then one bad line
  // near the end.
  std::string script =
      "Windows Registry Editor Version 5.00\n\n"
      "[-HKEY_CURRENT_USER\\Software\\ZEM Software\\Doomed]\n\n"
      "[HKEY_CURRENT_USER\\Software\\ZEM Software\\Kept]\n"
      "\"Threshold\"=\"70\"\n"
      "\"Extra\"=dword:00000001\n\n";
  // Fifty key sections of two lines each follow the fixed part.
  for (int i = 0; i < 50; ++i)
    script += "[HKEY_CURRENT_USER\\Software\\ZEM Software\\New\\" + std::to_string(i) + "]\n\"V\"=\"" +
              std::to_string(i) + "\"\n";
  script += "\"Broken\"=dword:nothex\n\"After\"=\"1\"\n";
  // The fixed part takes 8 lines and the sections take 100, so the bad line is number 109, which
  // is 9 + 2 * 50.
  const int badLine = 9 + 2 * 50;
  std::string file = FDir + "/late.reg";
  // Binary mode keeps "\n" as written, so the script's line count matches badLine.
  std::ofstream(file, std::ios::binary) << script;

  TRun run = Run({"import", file});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, "ERROR: Invalid line " + std::to_string(badLine) + " in " + file + ".\n");
  // A failed import prints nothing on stdout.
  EXPECT_EQ(run.Out, "");
  // The rewrite from the script's sixth line did not stay.
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\ZEM Software\\Kept", "Threshold").second, Utf8ToUtf16Le("50"));
  TRegKey key;
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\ZEM Software\\Kept", KEY_READ, key), ERROR_SUCCESS);
  // Extra was not written, no New key was created, and Doomed was not deleted, even though those
  // lines come before the bad one.
  EXPECT_EQ(key.QueryValue("Extra", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\ZEM Software\\New", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\ZEM Software\\Doomed", KEY_READ, key), ERROR_SUCCESS);

  // A file that is fine line by line but fails on its last change (deleting
  // a whole hive is refused): nothing of it stays either.
  std::ofstream(file, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n"
                                           "[HKEY_CURRENT_USER\\Software\\ZEM Software\\Kept]\n"
                                           "\"Threshold\"=\"70\"\n"
                                           "[-HKEY_CURRENT_USER]\n";
  // Every line parses. Removing the whole HKEY_CURRENT_USER hive is refused when it is applied,
  // and the earlier Threshold change does not stay.
  run = Run({"import", file});
  EXPECT_EQ(run.Exit, 1);
  // The failing call's code is printed as a number.
  EXPECT_EQ(run.Err, "ERROR: The registry operation failed (error 87).\n");
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\ZEM Software\\Kept", "Threshold").second, Utf8ToUtf16Le("50"));

  // With the bad line mended the same file goes through whole.
  std::string mended = script;
  // 12 is the length of "dword:nothex". 0x2a is 42.
  mended.replace(mended.find("dword:nothex"), 12, "dword:0000002a");
  std::ofstream(file, std::ios::binary) << mended;
  run = Run({"import", file});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\ZEM Software\\Kept", "Threshold").second, Utf8ToUtf16Le("70"));
  // After follows the last section heading, New\49, so it lands in that key, as does Broken.
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\ZEM Software\\New\\49", "After").second, Utf8ToUtf16Le("1"));
  // The mended script's key deletion took effect.
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\ZEM Software\\Doomed", KEY_READ, key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
