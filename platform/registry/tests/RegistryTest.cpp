// Tests of the registry stand-in against real hive files in a temporary folder.
#include "Registry.h"

#include "TestSupport.h"
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

// posix_spawn in SpawnHelper passes this environment to the helper, so the helper sees the
// MAILVANE_REGISTRY_DIR and XDG_CONFIG_HOME that SetUp set. POSIX leaves it to the program to
// declare environ itself.
extern char** environ;

using namespace platform;

namespace {

// Each test gets its own temporary home that holds the hive files. Every test therefore starts
// from empty hives and never touches the real user or machine registry folders.
class RegistryTest : public ::testing::Test {
 protected:
  // The home folder holds the hives directly; the environment comes back
  // after each test.
  void SetUp() override {
    // FHome is a member initialised in the constructor, so its Path() is ready here. FDir is kept
    // so tests can build file paths such as FDir + "/HKCU.sqlite".
    FDir = FHome.Path();
    // With this set, both hives live in FDir. HKEY_LOCAL_MACHINE is then writable without root,
    // because write access follows the files' permissions.
    FHome.Env().Set("MAILVANE_REGISTRY_DIR", FDir);
    // Points the user hive's default folder into the temporary home as well. Tests that unset
    // MAILVANE_REGISTRY_DIR then still resolve the user hive there and not to a real config
    // folder.
    FHome.Env().Set("XDG_CONFIG_HOME", FDir + "/config");
  }
  // The write fault is process-wide and would outlive the test. It is cleared here so that the
  // next test is not affected, even when this test stopped early at a failed ASSERT.
  void TearDown() override { RegSetWriteFault(ERROR_SUCCESS, 0); }

  // Opens the key read-only and returns its value names in stored spelling and enumeration order.
  // Failures are recorded with EXPECT rather than ASSERT, so the caller's comparison of the list
  // still runs.
  std::vector<std::string> ValueNames(TRootKey root, const std::string& path) {
    TRegKey key;
    EXPECT_EQ(TRegKey::Open(root, path, KEY_READ, key), ERROR_SUCCESS) << path;
    std::vector<std::string> names;
    EXPECT_EQ(key.EnumValueNames(names), ERROR_SUCCESS);
    return names;
  }

  testsupport::TTempHome FHome{"mailvane-regtest"};
  std::string FDir;
};

// Lets expected raw data be written as plain int literals such as {4, 3, 2, 1}. Each int is cast
// to uint8_t, which keeps only its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// The first Create in each hive makes that hive's file in FDir. The rest of the test checks the
// folder lookup in order: MAILVANE_REGISTRY_DIR first, then XDG_CONFIG_HOME, then HOME.
TEST_F(RegistryTest, HiveFilesLiveInTheChosenFolder) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Software\\A", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(TRegKey::Create(HKEY_LOCAL_MACHINE, "Software\\B", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(FDir + "/HKCU.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(FDir + "/HKLM.sqlite"));
  EXPECT_EQ(RegistryFolderFor(HKEY_CURRENT_USER), FDir);

  unsetenv("MAILVANE_REGISTRY_DIR");
  EXPECT_EQ(RegistryFolderFor(HKEY_CURRENT_USER), FDir + "/config/mailvane/registry");
  EXPECT_EQ(RegistryFolderFor(HKEY_LOCAL_MACHINE), "/var/lib/mailvane/registry");
  unsetenv("XDG_CONFIG_HOME");
  // With both variables unset the lookup falls back to HOME + "/.config". The expected path is
  // built from FDir, so the test relies on the temporary home also being HOME.
  EXPECT_EQ(RegistryFolderFor(HKEY_CURRENT_USER), FDir + "/.config/mailvane/registry");
}

// Every type must round-trip byte for byte through SetValue and QueryValue. This includes an empty
// REG_BINARY and string data whose terminating nulls are written by hand.
TEST_F(RegistryTest, RawValuesKeepTypeAndBytes) {
  struct Case {
    const char* label;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"binary", REG_BINARY, Bytes({0, 1, 2, 0xFF, 0})},
      {"empty binary", REG_BINARY, {}},
      {"dword", REG_DWORD, Bytes({0x0A, 0, 0, 0})},
      {"utf16 string", REG_SZ, Bytes({'h', 0, 'i', 0, 0, 0})},
      {"expand string", REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
  };
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Software\\Raw", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    ASSERT_EQ(key.SetValue(c.label, c.type, c.data.data(), c.data.size()), ERROR_SUCCESS) << c.label;
  }
  for (const auto& c : cases) {
    uint32_t type = REG_NONE;
    // The vector starts with one stray byte. The comparison then shows that QueryValue replaces
    // the contents instead of appending; for "empty binary" the result must be empty.
    std::vector<uint8_t> data{42};
    ASSERT_EQ(key.QueryValue(c.label, &type, &data), ERROR_SUCCESS) << c.label;
    EXPECT_EQ(type, c.type) << c.label;
    EXPECT_EQ(data, c.data) << c.label;
  }
  uint32_t type = 0;
  // A null data pointer is accepted, and only the error code of the missing value is checked.
  EXPECT_EQ(key.QueryValue("missing", &type, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, StringCallsConvertAndCheckTypes) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Software\\Text", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  // Counting UTF-16 units: "Grüße" is 5, each space is 1, the euro sign is 1, and the four-byte
  // character needs a surrogate pair of 2, so 5+1+1+1+2 = 10.
  const std::string text = "Grüße \xE2\x82\xAC \xF0\x9D\x84\x9E";  // 10 UTF-16 code units
  ASSERT_EQ(key.SetString("Wide", text), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("Expand", "%HOME%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Number", 0x01020304), ERROR_SUCCESS);

  uint32_t type = 0;
  std::vector<uint8_t> raw;
  ASSERT_EQ(key.QueryValue("Wide", &type, &raw), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // 10 units of 2 bytes each plus a 2-byte terminating null gives 22 bytes. The two checks below
  // confirm that the last two bytes are that null.
  EXPECT_EQ(raw.size(), 2 * 10 + 2u);
  EXPECT_EQ(raw[raw.size() - 1], 0);
  EXPECT_EQ(raw[raw.size() - 2], 0);

  std::string back;
  ASSERT_EQ(key.QueryString("Wide", back, &type), ERROR_SUCCESS);
  EXPECT_EQ(back, text);
  ASSERT_EQ(key.QueryString("Expand", back, &type), ERROR_SUCCESS);
  EXPECT_EQ(back, "%HOME%\\x");
  EXPECT_EQ(type, REG_EXPAND_SZ);

  uint32_t number = 0;
  ASSERT_EQ(key.QueryDword("Number", number), ERROR_SUCCESS);
  EXPECT_EQ(number, 0x01020304u);
  ASSERT_EQ(key.QueryValue("Number", &type, &raw), ERROR_SUCCESS);
  // REG_DWORD data are little-endian, so 0x01020304 is stored as the bytes 4, 3, 2, 1.
  EXPECT_EQ(raw, Bytes({4, 3, 2, 1}));

  // The typed calls check the stored type and do not convert between strings and numbers.
  EXPECT_EQ(key.QueryString("Number", back), ERROR_INVALID_DATATYPE);
  EXPECT_EQ(key.QueryDword("Wide", number), ERROR_INVALID_DATATYPE);

  // Raw UTF-16 with an embedded null: the string call stops there.
  auto embedded = Bytes({'a', 0, 0, 0, 'b', 0, 0, 0});
  // SetValue stores the bytes as given, embedded null and all. Only QueryString cuts at the first
  // null, so "b" is dropped from the result.
  ASSERT_EQ(key.SetValue("Embedded", REG_SZ, embedded.data(), embedded.size()), ERROR_SUCCESS);
  ASSERT_EQ(key.QueryString("Embedded", back), ERROR_SUCCESS);
  EXPECT_EQ(back, "a");
}

TEST_F(RegistryTest, KeysAndValuesAreCaseInsensitiveAndKeepTheirSpelling) {
  TRegKey key;
  bool created = false;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Software\\ZEM Software\\Äpfel", KEY_ALL_ACCESS, key, &created),
            ERROR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(key.SetString("Threshold", "50"), ERROR_SUCCESS);

  TRegKey again;
  // The same path in other letter cases, including the Latin-1 "Ä", finds the existing key:
  // created is false and Path() keeps the first spelling.
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "SOFTWARE\\zem software\\äPFEL", KEY_ALL_ACCESS, again, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(again.Path(), "Software\\ZEM Software\\Äpfel");
  // A differently cased name overwrites the same value rather than adding a second one. The
  // enumeration below still shows the first spelling, "Threshold".
  ASSERT_EQ(again.SetString("THRESHOLD", "60"), ERROR_SUCCESS);

  std::string text;
  ASSERT_EQ(key.QueryString("threshold", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "60");
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "software\\zem software\\ÄPFEL"), std::vector<std::string>{"Threshold"});

  // Trailing and doubled separators do not make another key.
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\\\ZEM Software\\Äpfel\\", KEY_READ, again), ERROR_SUCCESS);
  EXPECT_EQ(again.Path(), "Software\\ZEM Software\\Äpfel");
}

TEST_F(RegistryTest, CreateMakesParentsAndOpenDoesNot) {
  TRegKey key;
  // Open never creates anything, and a failed Open leaves the handle closed.
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "A\\B\\C", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.IsOpen());
  bool created = false;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "A\\B\\C", KEY_ALL_ACCESS, key, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  TRegKey parent;
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "A", KEY_READ, parent), ERROR_SUCCESS);
  std::vector<std::string> names;
  ASSERT_EQ(parent.EnumSubKeyNames(names), ERROR_SUCCESS);
  // Create made the missing parents A and B on the way, so A lists exactly one subkey.
  EXPECT_EQ(names, std::vector<std::string>{"B"});

  TRegKey sub;
  // CreateSubKey resolves its path below parent. Path() reports the full path below the root in
  // stored spelling, here "A\\B\\D".
  ASSERT_EQ(parent.CreateSubKey("B\\D", KEY_ALL_ACCESS, sub, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_EQ(sub.Path(), "A\\B\\D");
  // Opening into a handle that already holds a key replaces that key. The lowercase "b\\c" finds
  // the stored "B\\C".
  ASSERT_EQ(parent.OpenSubKey("b\\c", KEY_READ, sub), ERROR_SUCCESS);
  EXPECT_EQ(sub.Path(), "A\\B\\C");
  EXPECT_EQ(parent.OpenSubKey("B\\X", KEY_READ, sub), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CLASSES_ROOT, "CLSID\\{1234}", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  // Path() is relative to HKEY_CLASSES_ROOT. It lacks the Software\\Classes prefix under which the
  // machine hive stores the key.
  EXPECT_EQ(key.Path(), "CLSID\\{1234}");
  // The name "" sets the key's default value; the machine-hive read below fetches it the same way.
  ASSERT_EQ(key.SetString("", "Plugin"), ERROR_SUCCESS);

  TRegKey machine;
  ASSERT_EQ(TRegKey::Open(HKEY_LOCAL_MACHINE, "software\\classes\\clsid\\{1234}", KEY_READ, machine),
            ERROR_SUCCESS);
  std::string text;
  ASSERT_EQ(machine.QueryString("", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "Plugin");
  // Classes come only from the machine hive. The user hive has no Software\\Classes copy of them.
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{1234}", KEY_READ, machine),
            ERROR_FILE_NOT_FOUND);
  // The root of HKEY_CLASSES_ROOT exists from the start.
  EXPECT_EQ(TRegKey::Open(HKEY_CLASSES_ROOT, "", KEY_READ, machine), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeletedKeyAnswersKeyDeleted) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Gone\\Child\\Grandchild", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("V", "x"), ERROR_SUCCESS);
  TRegKey child;
  // A second handle on an intermediate key. It shows that deleting an ancestor invalidates every
  // open handle below it, not only the deepest one.
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Gone\\Child", KEY_ALL_ACCESS, child), ERROR_SUCCESS);

  // The lowercase "gone" matches the stored "Gone", so the whole tree is deleted.
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "gone"), ERROR_SUCCESS);
  std::string text;
  std::vector<std::string> names;
  TRegKeyInfo info;
  EXPECT_EQ(key.QueryString("V", text), ERROR_KEY_DELETED);
  EXPECT_EQ(key.SetString("V", "y"), ERROR_KEY_DELETED);
  EXPECT_EQ(child.EnumValueNames(names), ERROR_KEY_DELETED);
  EXPECT_EQ(child.QueryInfo(info), ERROR_KEY_DELETED);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Gone\\Child\\Grandchild", KEY_READ, key), ERROR_FILE_NOT_FOUND);

  // A new key of the same name is a different key.
  TRegKey fresh;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Gone\\Child", KEY_ALL_ACCESS, fresh), ERROR_SUCCESS);
  // The old handle stays bound to the deleted key even though "Gone\\Child" exists again. Handles
  // follow the key, not its path.
  EXPECT_EQ(child.SetString("V", "y"), ERROR_KEY_DELETED);
  EXPECT_EQ(child.CreateSubKey("X", KEY_ALL_ACCESS, key), ERROR_KEY_DELETED);

  EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "NotThere"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fresh.DeleteSubKey("NotThere"), ERROR_FILE_NOT_FOUND);
  // An empty path is refused rather than treated as the key itself.
  EXPECT_EQ(fresh.DeleteSubKey(""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fresh.DeleteValue("NotThere"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(fresh.SetString("W", "1"), ERROR_SUCCESS);
  // DeleteValue matches names case-insensitively, like every other lookup.
  EXPECT_EQ(fresh.DeleteValue("w"), ERROR_SUCCESS);
  EXPECT_EQ(fresh.QueryString("W", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderAndInfoCountsUtf16Units) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Enum", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  const std::string longName = "Grüße\xE2\x82\xAC\xF0\x9D\x84\x9E";  // 6 + 1 + 2 = 8 UTF-16 units, 14 bytes
  for (const char* name : {"b", "A", "c"}) ASSERT_EQ(key.SetString(name, "x"), ERROR_SUCCESS);
  // A long name whose UTF-8 byte count and UTF-16 unit count differ, for the MaxValueNameLen check
  // below.
  ASSERT_EQ(key.SetString(longName, ""), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue("blob", REG_BINARY, "0123456789abcdefghij", 20), ERROR_SUCCESS);
  TRegKey sub;
  for (const char* name : {"zz", "Mid", "alpha"}) ASSERT_EQ(key.CreateSubKey(name, KEY_ALL_ACCESS, sub), ERROR_SUCCESS);

  std::vector<std::string> names;
  ASSERT_EQ(key.EnumValueNames(names), ERROR_SUCCESS);
  // Values in the order they were written, subkeys by name.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "A", "c", longName, "blob"}));
  ASSERT_EQ(key.EnumSubKeyNames(names), ERROR_SUCCESS);
  // Subkeys are sorted case-insensitively: "alpha" < "Mid" < "zz". A byte-wise sort would put
  // "Mid" first.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Mid", "zz"}));

  TRegKeyInfo info;
  ASSERT_EQ(key.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.ValueCount, 5u);
  EXPECT_EQ(info.SubKeyCount, 3u);
  // MaxValueNameLen counts UTF-16 units, so the 14-byte name counts 8. MaxSubKeyLen is 5, from
  // "alpha".
  EXPECT_EQ(info.MaxValueNameLen, 8u);
  EXPECT_EQ(info.MaxSubKeyLen, 5u);
  // 20 comes from the blob. The string values are smaller: "x" is 4 bytes with its null and "" is
  // 2.
  EXPECT_EQ(info.MaxValueLen, 20u);
}

TEST_F(RegistryTest, ValuesKeepTheOrderTheyWereWrittenIn) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Order", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  for (const char* name : {"zeta@example.org", "Alpha@example.org", "mid@example.org", "beta@example.org"})
    ASSERT_EQ(key.SetString(name, ""), ERROR_SUCCESS);
  // Written again (in another spelling): keeps its place and first spelling.
  ASSERT_EQ(key.SetString("ALPHA@example.org", "again"), ERROR_SUCCESS);
  // Deleted and written again: goes last.
  ASSERT_EQ(key.DeleteValue("zeta@example.org"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("zeta@example.org", ""), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Order"),
            (std::vector<std::string>{"Alpha@example.org", "mid@example.org", "beta@example.org", "zeta@example.org"}));
  // Each key has its own order.
  TRegKey other;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Order\\Other", KEY_ALL_ACCESS, other), ERROR_SUCCESS);
  for (const char* name : {"y", "x"}) ASSERT_EQ(other.SetString(name, ""), ERROR_SUCCESS);
  // Order is kept per key, so "y" precedes "x" here whatever the parent key holds.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Order\\Other"), (std::vector<std::string>{"y", "x"}));
}

TEST_F(RegistryTest, HiveOfTheEarlierLayoutGetsTheValueOrder) {
  // A hive file as written before values kept their order.
  sqlite3* db = nullptr;
  // SQLite creates the file here before the library ever opens it. The layout written has no
  // column for value order.
  ASSERT_EQ(sqlite3_open((FDir + "/HKCU.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name TEXT NOT NULL,"
                         " lname TEXT NOT NULL, UNIQUE(parent, lname));"
                         "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL,"
                         " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, lname)) WITHOUT ROWID;"
                         "INSERT INTO keys(id, parent, name, lname) VALUES(1, NULL, '', '');"
                         "INSERT INTO keys(id, parent, name, lname) VALUES(2, 1, 'Old', 'old');"
                         "INSERT INTO vals VALUES(2, 'b', 'b', 1, x'0000');"
                         "INSERT INTO vals VALUES(2, 'a', 'a', 1, x'0000');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Gives the file the user hive's mode 0600, the mode the library would have given it.
  chmod((FDir + "/HKCU.sqlite").c_str(), 0600);

  TRegKey key;
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Old", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  // With no stored order, the old values come back sorted by name: "a" before "b", even though "b"
  // was inserted first.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Old"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(key.SetString("d", ""), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("c", ""), ERROR_SUCCESS);
  // Rewriting "a" keeps its place, as for any value. The new values "d" and "c" follow the old
  // ones in the order they were written.
  ASSERT_EQ(key.SetString("a", "again"), ERROR_SUCCESS);
  // The values from before come first (by name), then the new ones as written.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Old"), (std::vector<std::string>{"a", "b", "d", "c"}));
}

TEST_F(RegistryTest, ReadOnlyHandleRefusesChanges) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Ro", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("V", "1"), ERROR_SUCCESS);
  TRegKey ro;
  ASSERT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Ro", KEY_READ, ro), ERROR_SUCCESS);
  // Access is fixed when the handle is opened. A KEY_READ handle refuses changes even on a hive
  // this process may write, and reading through it still works.
  EXPECT_EQ(ro.SetString("V", "2"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.DeleteValue("V"), ERROR_ACCESS_DENIED);
  std::string text;
  ASSERT_EQ(ro.QueryString("V", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "1");
}

TEST_F(RegistryTest, WriteFaultRefusesTheGivenNumberOfWritesAndChangesNothing) {
  struct Case {
    const char* label;
    int count;
    int failures;  // writes refused out of the six attempted
  };
  // count 1 and 3 refuse that many of the six writes. -1 refuses all six, and 0 clears the fault
  // so that none fail.
  const Case cases[] = {{"once", 1, 1}, {"three times", 3, 3}, {"lasting", -1, 6}, {"cleared", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The return is ignored on purpose: in the first case there is no such key yet and the call
    // gives ERROR_FILE_NOT_FOUND.
    RegDeleteTree(HKEY_CURRENT_USER, "Fault");  // left over from the previous case
    TRegKey key;
    ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Fault", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // The fault is set after Create so that Create itself is not refused and counted.
    RegSetWriteFault(ERROR_WRITE_FAULT, c.count);
    int failed = 0;
    for (int i = 0; i < 6; ++i) {
      long err = key.SetString("V" + std::to_string(i), "x");
      if (err != ERROR_SUCCESS) {
        EXPECT_EQ(err, ERROR_WRITE_FAULT);
        std::string text;
        // A refused write must leave no value behind.
        EXPECT_EQ(key.QueryString("V" + std::to_string(i), text), ERROR_FILE_NOT_FOUND);
        ++failed;
      }
    }
    EXPECT_EQ(failed, c.failures);
    // RegSetWriteFault above reset the hit count, so this counts only this case's refusals.
    EXPECT_EQ(RegWriteFaultHits(), c.failures);
    // Cleared before the next case's RegDeleteTree and Create, which would otherwise be refused.
    RegSetWriteFault(ERROR_SUCCESS, 0);
  }
}

TEST_F(RegistryTest, WriteFaultCoversCreateAndDelete) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Keep\\Sub", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("V", "1"), ERROR_SUCCESS);
  RegSetWriteFault(ERROR_CANTWRITE, -1);
  TRegKey other;
  // Create of a new path is refused as a whole. Neither "New" nor "New\\Deep" is made, as the Open
  // below confirms.
  EXPECT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "New\\Deep", KEY_ALL_ACCESS, other), ERROR_CANTWRITE);
  EXPECT_EQ(key.DeleteValue("V"), ERROR_CANTWRITE);
  // The whole-tree delete is refused too, and "Keep\\Sub" with its value survives.
  EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Keep"), ERROR_CANTWRITE);
  // Opening an existing key changes nothing and is not refused.
  EXPECT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Keep\\Sub", KEY_ALL_ACCESS, other), ERROR_SUCCESS);
  RegSetWriteFault(ERROR_SUCCESS, 0);

  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "New", KEY_READ, other), ERROR_FILE_NOT_FOUND);
  std::string text;
  ASSERT_EQ(key.QueryString("V", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "1");
}

// Runs the helper program with `args` and returns what it printed.
std::string RunHelper(const std::vector<std::string>& args) {
  // The child's standard output is bound to a pipe. The parent reads until end of file and then
  // reaps the child; the exit status is not looked at.
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    // execv takes non-const char* arguments, so the strings are copied and their data() pointers
    // used. REGISTRY_TEST_HELPER names the program.
    std::vector<std::string> copy = args;
    std::string program = REGISTRY_TEST_HELPER;
    std::vector<char*> argv{program.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed. _exit ends the child without running the atexit handlers or
    // flushing the stdio buffers it inherited through fork.
    _exit(4);
  }
  // The parent must close its write end, or read would never see end of file and the loop would
  // not end.
  close(pipefd[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST_F(RegistryTest, BatchCommitsAllOrNothing) {
  TRegKey base;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Batch", KEY_ALL_ACCESS, base), ERROR_SUCCESS);
  ASSERT_EQ(base.SetString("Old", "1"), ERROR_SUCCESS);
  TRegKey doomed;
  ASSERT_EQ(base.CreateSubKey("Doomed", KEY_ALL_ACCESS, doomed), ERROR_SUCCESS);
  // The changes of one batch: new values, a new key, a rewrite, deletions.
  const auto change = [&]() {
    TRegKey sub;
    EXPECT_EQ(base.SetString("New", "2"), ERROR_SUCCESS);
    EXPECT_EQ(base.SetString("Old", "changed"), ERROR_SUCCESS);
    EXPECT_EQ(base.CreateSubKey("Made\\Deep", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
    EXPECT_EQ(sub.SetDword("N", 7), ERROR_SUCCESS);
    EXPECT_EQ(base.DeleteSubKey("Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Batch\\Made\\Deep"), ERROR_SUCCESS);
    EXPECT_EQ(base.CreateSubKey("Made\\Deep", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  };
  TRegKey probe;
  {
    TRegBatch batch;
    ASSERT_EQ(batch.Begin(HKEY_CURRENT_USER), ERROR_SUCCESS);
    // A second Begin on the same TRegBatch object is refused. Begin on a separate object would
    // nest instead.
    EXPECT_EQ(batch.Begin(HKEY_CURRENT_USER), ERROR_INVALID_FUNCTION);
    change();
    // Inside the batch its own thread sees the changes.
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Batch"), (std::vector<std::string>{"Old", "New"}));
    batch.Rollback();
    EXPECT_FALSE(batch.Active());
  }
  // The rollback undid everything: "Old" has its value back, "Made" never existed, and "Doomed" is
  // back.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Batch"), (std::vector<std::string>{"Old"}));
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Batch\\Made", KEY_READ, probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Batch\\Doomed", KEY_READ, probe), ERROR_SUCCESS);
  {
    TRegBatch batch;
    ASSERT_EQ(batch.Begin(HKEY_CURRENT_USER), ERROR_SUCCESS);
    change();
  }  // destroyed without a commit
  // Destroying the active batch rolled it back, exactly as Rollback did.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Batch"), (std::vector<std::string>{"Old"}));

  TRegBatch batch;
  ASSERT_EQ(batch.Begin(HKEY_CURRENT_USER), ERROR_SUCCESS);
  change();
  EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
  // The first Commit ended the batch, so a second one finds it inactive.
  EXPECT_EQ(batch.Commit(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Batch"), (std::vector<std::string>{"Old", "New"}));
  std::string text;
  ASSERT_EQ(base.QueryString("Old", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "changed");
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Batch\\Made\\Deep", KEY_READ, probe), ERROR_SUCCESS);
  EXPECT_EQ(TRegKey::Open(HKEY_CURRENT_USER, "Batch\\Doomed", KEY_READ, probe), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NestedBatchesJoinTheOuterOne) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Nest", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  struct Case {
    const char* label;
    bool innerCommits;
    bool outerCommits;
    std::vector<std::string> names;
  };
  // In the third case the inner Commit only hands "inner" on to the outer batch. The outer
  // Rollback therefore removes "inner" as well, leaving no values.
  const Case cases[] = {
      {"both commit", true, true, {"outer", "inner", "after"}},
      {"inner rolls back", false, true, {"outer", "after"}},
      {"outer rolls back after the inner commit", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the previous case's values before the batches start; these deletes are lasting.
    for (const auto& name : ValueNames(HKEY_CURRENT_USER, "Nest")) ASSERT_EQ(key.DeleteValue(name), ERROR_SUCCESS);
    TRegBatch outer;
    ASSERT_EQ(outer.Begin(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("outer", ""), ERROR_SUCCESS);
    {
      TRegBatch inner;
      // A second batch on the same hive and thread joins the outer one instead of waiting for it.
      ASSERT_EQ(inner.Begin(HKEY_CURRENT_USER), ERROR_SUCCESS);
      ASSERT_EQ(key.SetString("inner", ""), ERROR_SUCCESS);
      if (c.innerCommits) {
        EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
      } else {
        inner.Rollback();
      }
    }
    // Once the inner batch has ended, new changes belong to the outer batch again.
    ASSERT_EQ(key.SetString("after", ""), ERROR_SUCCESS);
    if (c.outerCommits) {
      EXPECT_EQ(outer.Commit(), ERROR_SUCCESS);
    } else {
      outer.Rollback();
    }
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Nest"), c.names);
  }
}

TEST_F(RegistryTest, BatchIsInvisibleToOthersUntilCommittedAndKeepsRefusedWritesOut) {
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Seen", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("V", "before"), ERROR_SUCCESS);
  TRegBatch batch;
  ASSERT_EQ(batch.Begin(HKEY_CURRENT_USER), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("V", "during"), ERROR_SUCCESS);
  // A refused change fails alone; the batch goes on.
  RegSetWriteFault(ERROR_WRITE_FAULT, 1);
  EXPECT_EQ(key.SetString("Refused", "x"), ERROR_WRITE_FAULT);
  EXPECT_EQ(RegWriteFaultHits(), 1);
  ASSERT_EQ(key.SetString("W", "during"), ERROR_SUCCESS);
  // Another process reads the hive as it was, without waiting.
  EXPECT_EQ(RunHelper({"read", "HKCU", "Seen", "V"}), "read=0 text=before\n");
  // The helper prints each result as a Windows error code. 2 is ERROR_FILE_NOT_FOUND, because "W"
  // does not exist outside the batch yet.
  EXPECT_EQ(RunHelper({"read", "HKCU", "Seen", "W"}), "read=2 text=\n");
  EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(RunHelper({"read", "HKCU", "Seen", "V"}), "read=0 text=during\n");
  // "Refused" is absent: the refused write stayed out even though the batch around it committed.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Seen"), (std::vector<std::string>{"V", "W"}));
}

// Runs the helper program with `args`; returns its pid.
pid_t SpawnHelper(const std::vector<std::string>& args) {
  // Unlike RunHelper, nothing is captured and the call returns at once, so several helpers can run
  // at the same time. The caller must reap each one with WaitExit.
  std::vector<char*> argv;
  std::string program = REGISTRY_TEST_HELPER;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Gives the exit code, 128 plus the signal number when a signal ended the child, or -1 when
  // waitpid fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RegistryTest, TwoProcessesWritingOneHiveLoseNothing) {
  // The machine hive is tested too. With MAILVANE_REGISTRY_DIR set, its write access follows the
  // file's permissions, so no root is needed.
  for (TRootKey root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::string rootName = root == HKEY_CURRENT_USER ? "HKCU" : "HKLM";
    SCOPED_TRACE(rootName);
    // Both helpers start before either is waited for, so their 200 writes each overlap and contend
    // for the same hive file.
    pid_t first = SpawnHelper({"write", rootName, "Software\\Shared", "first", "200"});
    pid_t second = SpawnHelper({"write", rootName, "Software\\Shared", "second", "200"});
    EXPECT_EQ(WaitExit(first), 0);
    EXPECT_EQ(WaitExit(second), 0);

    std::vector<std::string> names = ValueNames(root, "Software\\Shared");
    std::set<std::string> unique(names.begin(), names.end());
    // 400 distinct names, 200 from each process, means no write of either process was lost.
    EXPECT_EQ(unique.size(), 400u);
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(unique.count("first" + std::to_string(i))) << i;
      EXPECT_TRUE(unique.count("second" + std::to_string(i))) << i;
    }
  }
}

TEST_F(RegistryTest, ThreadsWithTheirOwnHandlesLoseNothing) {
  std::vector<std::thread> threads;
  std::vector<long> errors(4, ERROR_SUCCESS);
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own handle, as the header requires. Several threads may run Create on
    // "Threads" at once, and each must still get ERROR_SUCCESS.
    threads.emplace_back([t, &errors] {
      TRegKey key;
      long err = TRegKey::Create(HKEY_CURRENT_USER, "Threads", KEY_ALL_ACCESS, key);
      // The loop stops at the first error, and errors[t] keeps it.
      for (int i = 0; i < 100 && err == ERROR_SUCCESS; ++i) {
        err = key.SetString("t" + std::to_string(t) + "_" + std::to_string(i), "x");
        std::string text;
        if (err == ERROR_SUCCESS) err = key.QueryString("t" + std::to_string(t) + "_" + std::to_string(i), text);
      }
      // Each thread writes only its own element, so the vector needs no lock.
      errors[t] = err;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors, std::vector<long>(4, ERROR_SUCCESS));
  // 4 threads × 100 names each.
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Threads").size(), 400u);
}

// Runs the helper's probe as the unprivileged user "nobody" and returns its
// output line.
std::string ProbeAsNobody(const std::string& rootName, const std::string& key, const std::string& value) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    // The group must be dropped before the user, because a process that is no longer root may not
    // change its group. Exit code 3 marks a failed drop, 4 a failed exec.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string program = REGISTRY_TEST_HELPER;
    execl(program.c_str(), program.c_str(), "probe", rootName.c_str(), key.c_str(), value.c_str(),
          static_cast<char*>(nullptr));
    _exit(4);
  }
  close(pipefd[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipefd[0]);
  // A nonzero exit code is appended, so that a failed probe shows up in the compared string.
  int status = WaitExit(pid);
  if (status != 0) out += " exit=" + std::to_string(status);
  return out;
}

TEST_F(RegistryTest, MachineHiveIsReadOnlyForOtherUsers) {
  // Only root can switch the probe to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
  TRegKey key;
  ASSERT_EQ(TRegKey::Create(HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\daemonward", KEY_ALL_ACCESS, key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("UserProfilePath", "/var/lib/spamd/"), ERROR_SUCCESS);
  // Other users must be able to search the temporary folder to reach the hive file at all. The
  // file's own mode then decides what they may do with it.
  ASSERT_EQ(chmod(FDir.c_str(), 0755), 0);

  EXPECT_EQ(ProbeAsNobody("HKLM", "Software\\ZEM Software\\daemonward", "UserProfilePath"),
            "open-write=5 create=5 open-read=0 read=0 text=/var/lib/spamd/ set=5\n");
  std::string text;
  // The probe changed nothing; the value written before it is still there.
  ASSERT_EQ(key.QueryString("UserProfilePath", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "/var/lib/spamd/");

  // In its default place the machine hive refuses write access to others
  // whatever the files' permissions.
  unsetenv("MAILVANE_REGISTRY_DIR");
  std::string out = ProbeAsNobody("HKLM", "Software\\ZEM Software\\daemonward", "UserProfilePath");
  // Only the prefix is compared, via rfind(..., 0) == 0. The rest depends on what the machine hive
  // in its default place holds.
  EXPECT_EQ(out.rfind("open-write=5 create=5 ", 0), 0u) << out;
}

}  // namespace
