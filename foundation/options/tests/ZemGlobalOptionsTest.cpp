// Tests of the registry-backed options base against real registry hives in a temporary folder.
#include "ZemGlobalOptions.h"
#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

using namespace platform;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Modes are stored by their position, so the default mdSecond is written as the text "1", as the
// fresh-key test expects.
enum TMode { mdFirst, mdSecond, mdThird };

// A persistent object used in two ways by TTestOptions: as an owned pointer (Created) and as an
// embedded member (Embedded). Each gets its own subkey holding ClassName, Level and Label.
class TNested : public TZemPersistent {
  ZEM_CLASS(TNested)
 public:
  int32_t Level = 1;
  std::string Label = "nested";
};

// A collection item whose Text is declared as a wide-string property. It therefore takes the same
// UTF-16 path as MarkString.
class TItem : public TZemCollectionItem {
  ZEM_CLASS(TItem)
 public:
  std::string Text;
  int32_t Value = 0;
};

// Inherits TItem's properties and adds Flag. The tests use it to check that a collection item of a
// subclass is saved with its ClassName and is created again from that name.
class TSpecialItem : public TItem {
  ZEM_CLASS(TSpecialItem)
 public:
  bool Flag = false;
};

// Width is marked as not stored. The round-trip test still finds it written as "120", but reading
// leaves it at its default of 80.
class TVirtualTreeColumn : public TZemPersistent {
  ZEM_CLASS(TVirtualTreeColumn)
 public:
  int32_t Width = 80;
};

// Declares one property of each kind the options base handles. This includes getter-only,
// conditionally stored and never-stored values, owned and embedded objects, lists and a
// collection.
class TTestOptions : public TZemGlobalOptions {
  ZEM_CLASS(TTestOptions)
 public:
  TTestOptions() { SetRegPath("Software\\ZEM Software\\OptionsTest"); }

  int32_t Threshold = 50;
  // Counts calls to SetThreshold, so the round-trip test can check that reading goes through the
  // setter rather than writing the field directly.
  int ThresholdSets = 0;
  void SetThreshold(int32_t value) {
    Threshold = value;
    ++ThresholdSets;
  }
  bool MarkSpam = true;
  bool Local = false;
  TMode Mode = mdSecond;
  double Ratio = 0.25;
  // Registered under the value name "SpamdServer", so the registry name differs from the member
  // name.
  std::string Server = "localhost";
  std::string MarkString = "{***SPAM***}";
  // A Set property written as signed text: 0x80000001 is 2147483649 as an unsigned value, which is
  // 2147483649 − 4294967296 = −2147483647 as a signed 32-bit value.
  uint32_t Flags = 5;
  // 1 << 40 = 1099511627776. This is above the 32-bit range, so it shows that Int64 values are
  // written as full decimal text.
  int64_t Big = int64_t{1} << 40;
  bool Hidden = false;
  // Stored only when non-zero. With the default 0 it is missing from a fresh write; set to 3, it
  // is written as "3".
  int32_t Conditional = 0;
  // A getter-only property. It is written as "7" but has no setter to read it into.
  int32_t Computed() const { return 7; }
  // Null by default. A write with a null pointer leaves no "Created" subkey, and a read keeps it
  // null when the subkey names an unknown class.
  std::unique_ptr<TNested> Created;
  TNested Embedded;
  TZemStringList List8;
  TZemWideStringList WideList;
  // Items are created as the class named here when their subkey has no ClassName value.
  TZemCollection Items{"TItem"};
  // Null by default, so a fresh write makes no "Column" subkey. After a round trip the read
  // creates the object from the saved subkey.
  std::unique_ptr<TVirtualTreeColumn> Column;
};

const TPropertyTable& TNested::PropertyTable() {
  using P = TProps<TNested>;
  static const TPropertyTable table = {P::Integer("Level", &TNested::Level), P::String("Label", &TNested::Label)};
  return table;
}

const TPropertyTable& TItem::PropertyTable() {
  using P = TProps<TItem>;
  static const TPropertyTable table = {P::WideString("Text", &TItem::Text), P::Integer("Value", &TItem::Value)};
  return table;
}

const TPropertyTable& TSpecialItem::PropertyTable() {
  using P = TProps<TSpecialItem>;
  static const TPropertyTable table =
      InheritProperties(TItem::PropertyTable(), {P::Boolean("Flag", &TSpecialItem::Flag)});
  return table;
}

const TPropertyTable& TVirtualTreeColumn::PropertyTable() {
  using P = TProps<TVirtualTreeColumn>;
  static const TPropertyTable table = {P::Integer("Width", &TVirtualTreeColumn::Width).StoredIf(false)};
  return table;
}

const TPropertyTable& TTestOptions::PropertyTable() {
  using P = TProps<TTestOptions>;
  using T = TTestOptions;
  // The inherited properties supply the "Tag" value. A write also adds a "ClassName" value.
  // "OnChange", registered as Other, gives no value at all, as the value list in the fresh-key
  // test shows.
  static const TPropertyTable table = InheritProperties(TZemGlobalOptions::PropertyTable(), {
      P::Integer("Threshold", &T::Threshold, &T::SetThreshold),
      P::Boolean("MarkSpam", &T::MarkSpam),
      P::Boolean("Local", &T::Local),
      P::Enum("Mode", &T::Mode),
      P::Float("Ratio", &T::Ratio),
      P::String("SpamdServer", &T::Server),
      P::WideString("MarkString", &T::MarkString),
      P::Set("Flags", &T::Flags),
      P::Int64("Big", &T::Big),
      P::Boolean("Hidden", &T::Hidden).StoredIf(false),
      P::Integer("Conditional", &T::Conditional).StoredIf([](const T& o) { return o.Conditional != 0; }),
      P::Integer("Computed", &T::Computed),
      P::Other("OnChange"),
      P::Object("Created", &T::Created),
      P::Object("Embedded", &T::Embedded),
      P::Object("List8", &T::List8),
      P::Object("WideList", &T::WideList),
      P::Object("Items", &T::Items),
      P::Object("Column", &T::Column),
  });
  return table;
}

// Settings whose lists have defaults, as the add-in's character sets do.
class TListOptions : public TZemGlobalOptions {
  // Its lists get defaults in the constructor. The test expects those defaults to survive a read
  // from a missing key, and saved contents (even empty ones) to replace them once a key exists.
  ZEM_CLASS(TListOptions)
 public:
  TListOptions() {
    SetRegPath("Software\\ZEM Software\\ListTest");
    Charsets.Lines = {"utf-8", "iso-8859-1", "us-ascii"};
    Senders.Lines = {"postmaster@example.org"};
  }
  TZemWideStringList Charsets;
  TZemStringList Senders;
};

const TPropertyTable& TListOptions::PropertyTable() {
  using P = TProps<TListOptions>;
  static const TPropertyTable table = InheritProperties(TZemGlobalOptions::PropertyTable(), {
      P::Object("Charsets", &TListOptions::Charsets),
      P::Object("Senders", &TListOptions::Senders),
  });
  return table;
}

// A nested object whose save starts a registry fault half-way through (after
// its "Level" and before its "Label"), as a disk that fills up would.
class TFaultingPart : public TZemPersistent {
  // The getter-only "Trigger" property sits between Level and Label. Its getter therefore runs
  // during the save at exactly that point, and it arms the registry fault there.
  ZEM_CLASS(TFaultingPart)
 public:
  int32_t Level = 1;
  std::string Label = "old";
  int FaultCount = 0;           // 0: no fault; -1 lasting; n: the next n writes
  // Mutable because Trigger is a const getter. Because the fault can start only once, the retry of
  // the whole save does not arm a new one; the count passed to RegSetWriteFault covers both
  // attempts.
  mutable bool Armed = false;   // a fault starts at most once per object
  // Always returns 0, so the value itself is never of interest. Its effect is calling
  // RegSetWriteFault the first time it is read with a non-zero FaultCount.
  int32_t Trigger() const {
    if (FaultCount != 0 && !Armed) {
      Armed = true;
      RegSetWriteFault(ERROR_DISK_FULL, FaultCount);
    }
    return 0;
  }
};

const TPropertyTable& TFaultingPart::PropertyTable() {
  using P = TProps<TFaultingPart>;
  static const TPropertyTable table = {
      P::Integer("Level", &TFaultingPart::Level),
      P::Integer("Trigger", &TFaultingPart::Trigger),
      P::String("Label", &TFaultingPart::Label),
  };
  return table;
}

class TSaveOptions : public TZemGlobalOptions {
  // Property order is First, List, Part and Last. A fault inside Part therefore falls after First,
  // List and Part.Level are written, and before Part.Label and Last.
  ZEM_CLASS(TSaveOptions)
 public:
  TSaveOptions() { SetRegPath("Software\\ZEM Software\\SaveTest"); }
  int32_t First = 1;
  TZemStringList List;
  TFaultingPart Part;
  int32_t Last = 1;
};

const TPropertyTable& TSaveOptions::PropertyTable() {
  using P = TProps<TSaveOptions>;
  static const TPropertyTable table = InheritProperties(TZemGlobalOptions::PropertyTable(), {
      P::Integer("First", &TSaveOptions::First),
      P::Object("List", &TSaveOptions::List),
      P::Object("Part", &TSaveOptions::Part),
      P::Integer("Last", &TSaveOptions::Last),
  });
  return table;
}

class OptionsTest : public ::testing::Test {
 protected:
  // Registers the classes that reading must create from a stored ClassName. These are nested
  // objects, collection items and the faulting part.
  static void SetUpTestSuite() {
    RegisterZemClass<TNested>();
    RegisterZemClass<TItem>();
    RegisterZemClass<TSpecialItem>();
    RegisterZemClass<TVirtualTreeColumn>();
    RegisterZemClass<TFaultingPart>();
  }
  // Points the registry directory and the config home at a new temporary folder, so each test
  // starts with empty hives.
  void SetUp() override {
    FDir = FHome.Path();
    FHome.Env().Set("MAILVANE_REGISTRY_DIR", FDir);
    FHome.Env().Set("XDG_CONFIG_HOME", FDir + "/config");
  }
  // Clears any write fault still armed, so a test that stops early does not leave refused writes
  // for the next test.
  void TearDown() override { RegSetWriteFault(ERROR_SUCCESS, 0); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. On failure the error is recorded and an unopened key is returned.
  static TRegKey OpenKey(const std::string& path, TRootKey root = HKEY_CURRENT_USER) {
    TRegKey key;
    EXPECT_EQ(TRegKey::Open(root, path, KEY_ALL_ACCESS, key), ERROR_SUCCESS) << path;
    return key;
  }
  static std::vector<std::string> Names(const TRegKey& key) {
    std::vector<std::string> names;
    EXPECT_EQ(key.EnumValueNames(names), ERROR_SUCCESS);
    return names;
  }
  static std::string Text(const TRegKey& key, const std::string& name) {
    std::string text;
    EXPECT_EQ(key.QueryString(name, text), ERROR_SUCCESS) << name;
    return text;
  }
  // Uses Create rather than Open, so tests can write hand-made values into the options key before
  // any options object has saved there.
  static TRegKey OptionsKey() {
    TRegKey key;
    EXPECT_EQ(TRegKey::Create(HKEY_CURRENT_USER, "Software\\ZEM Software\\OptionsTest", KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    return key;
  }

  testsupport::TTempHome FHome{"mailvane-optionstest"};
  std::string FDir;
};

TEST_F(OptionsTest, BaseDefaults) {
  TZemGlobalOptions options;
  EXPECT_EQ(options.RootKey(), HKEY_CURRENT_USER);
  EXPECT_EQ(options.Name, "GlobalOptions");
  EXPECT_EQ(options.ClassName(), "TZemGlobalOptions");
  // The application title of the test program.
  EXPECT_EQ(options.RegPath(), "Software\\ZEM Software\\foundation_options_test");

  // An empty path is not rejected by SetRegPath itself. The test expects WriteOptions to throw,
  // with this exact message.
  options.SetRegPath("");
  try {
    options.WriteOptions();
    FAIL() << "an empty key path was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TZemGlobalOptions.RegPath may not be empty.");
  }
}

TEST_F(OptionsTest, FreshKeyKeepsDefaultsAndGetsEveryStoredProperty) {
  TTestOptions options;
  options.ReadOptions();
  EXPECT_EQ(options.Threshold, 50);
  EXPECT_TRUE(options.MarkSpam);
  EXPECT_EQ(options.Mode, mdSecond);
  EXPECT_EQ(options.Server, "localhost");
  EXPECT_EQ(options.Big, int64_t{1} << 40);
  EXPECT_EQ(options.Created, nullptr);

  options.WriteOptions();
  // The path is given in lower case, so this expects key lookups to ignore case.
  TRegKey key = OpenKey("software\\zem software\\optionstest");
  // Hidden, the zero-valued Conditional and OnChange are all absent. Created and Column are absent
  // as subkeys because their pointers are null.
  EXPECT_THAT(Names(key), UnorderedElementsAre("ClassName", "Tag", "Threshold", "MarkSpam", "Local", "Mode", "Ratio",
                                               "SpamdServer", "MarkString", "Flags", "Big", "Computed"));
  std::vector<std::string> subkeys;
  ASSERT_EQ(key.EnumSubKeyNames(subkeys), ERROR_SUCCESS);
  // Empty lists get an empty key, so that they stay empty when read back.
  EXPECT_THAT(subkeys, UnorderedElementsAre("Embedded", "Items", "List8", "WideList"));
  EXPECT_TRUE(Names(OpenKey("Software\\ZEM Software\\OptionsTest\\List8")).empty());

  struct Expected {
    const char* name;
    const char* text;
  };
  for (const Expected& e : {Expected{"ClassName", "TTestOptions"}, Expected{"Tag", "0"}, Expected{"Threshold", "50"},
                            Expected{"MarkSpam", "1"}, Expected{"Local", "0"}, Expected{"Mode", "1"},
                            Expected{"Flags", "5"}, Expected{"Big", "1099511627776"}, Expected{"Computed", "7"},
                            Expected{"SpamdServer", "localhost"}}) {
    EXPECT_EQ(Text(key, e.name), e.text) << e.name;
  }
  // Ratio is stored as REG_BINARY holding the 8 raw bytes of the double, so it is compared by
  // copying those bytes back.
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(key.QueryValue("Ratio", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(data.size(), 8u);
  double ratio;
  std::memcpy(&ratio, data.data(), 8);
  EXPECT_EQ(ratio, 0.25);

  TRegKey embedded = OpenKey("Software\\ZEM Software\\OptionsTest\\Embedded");
  EXPECT_THAT(Names(embedded), UnorderedElementsAre("ClassName", "Level", "Label"));
  EXPECT_EQ(Text(embedded, "ClassName"), "TNested");
  EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest\\Items"), "ClassName"), "TZemCollection");
}

TEST_F(OptionsTest, EverythingRoundTrips) {
  const std::string wide = "Spam \xE2\x80\x94 Grüße \xF0\x9F\x93\xA7";  // 15 UTF-16 code units
  {
    TTestOptions options;
    options.Tag = 9;
    options.Threshold = 55;
    options.MarkSpam = false;
    options.Local = true;
    options.Mode = mdThird;
    options.Ratio = -1.5e-3;
    options.Server = "spamd.example.org";
    options.MarkString = wide;
    options.Flags = 0x80000001u;
    options.Big = -1234567890123LL;
    options.Conditional = 3;
    options.Created = std::make_unique<TNested>();
    options.Created->Level = 4;
    options.Created->Label = "made";
    options.Embedded.Level = 8;
    options.List8.Lines = {"alpha@example.org", "beta@example.org"};
    options.WideList.Lines = {"jürgen@example.de", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@example.ru"};
    static_cast<TItem*>(options.Items.Add())->Text = "plain";
    auto* special = static_cast<TSpecialItem*>(options.Items.AddOfClass("TSpecialItem"));
    special->Text = "special";
    special->Flag = true;
    special->Value = -2;
    options.Column = std::make_unique<TVirtualTreeColumn>();
    options.Column->Width = 120;
    options.WriteOptions();
  }
  TRegKey key = OpenKey("Software\\ZEM Software\\OptionsTest");
  std::vector<uint8_t> raw;
  uint32_t type = 0;
  ASSERT_EQ(key.QueryValue("MarkString", &type, &raw), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The value is stored as UTF-16 with a terminating null: 15 units × 2 bytes + 2 bytes = 32
  // bytes.
  EXPECT_EQ(raw.size(), 2 * 15 + 2u);
  EXPECT_EQ(Text(key, "Conditional"), "3");
  EXPECT_EQ(Text(key, "Flags"), "-2147483647");
  // Its class writes every property, also those not marked stored.
  EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest\\Column"), "Width"), "120");
  // A string list stores each line as a value name, in list order.
  EXPECT_THAT(Names(OpenKey("Software\\ZEM Software\\OptionsTest\\List8")),
              ElementsAre("alpha@example.org", "beta@example.org"));

  TTestOptions back;
  back.ReadOptions();
  EXPECT_EQ(back.Tag, 9);
  EXPECT_EQ(back.Threshold, 55);
  EXPECT_EQ(back.ThresholdSets, 1);  // read through the setter
  EXPECT_FALSE(back.MarkSpam);
  EXPECT_TRUE(back.Local);
  EXPECT_EQ(back.Mode, mdThird);
  EXPECT_EQ(back.Ratio, -1.5e-3);
  EXPECT_EQ(back.Server, "spamd.example.org");
  EXPECT_EQ(back.MarkString, wide);
  EXPECT_EQ(back.Flags, 0x80000001u);
  EXPECT_EQ(back.Big, -1234567890123LL);
  EXPECT_EQ(back.Conditional, 3);
  ASSERT_NE(back.Created, nullptr);
  EXPECT_EQ(back.Created->Level, 4);
  EXPECT_EQ(back.Created->Label, "made");
  EXPECT_EQ(back.Embedded.Level, 8);
  EXPECT_THAT(back.List8.Lines, ElementsAre("alpha@example.org", "beta@example.org"));
  // The wide list is compared without regard to order, whereas List8 above is checked in order.
  EXPECT_THAT(back.WideList.Lines,
              UnorderedElementsAre("jürgen@example.de", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@example.ru"));
  ASSERT_EQ(back.Items.Count(), 2u);
  EXPECT_EQ(back.Items.Item(0)->ClassName(), "TItem");
  EXPECT_EQ(static_cast<TItem*>(back.Items.Item(0))->Text, "plain");
  auto* special = dynamic_cast<TSpecialItem*>(back.Items.Item(1));
  ASSERT_NE(special, nullptr);
  EXPECT_EQ(special->Text, "special");
  EXPECT_TRUE(special->Flag);
  EXPECT_EQ(special->Value, -2);
  ASSERT_NE(back.Column, nullptr);
  EXPECT_EQ(back.Column->Width, 80);  // not loaded: its stored flag is false

  // Saving shorter lists and collections replaces the old entries.
  back.List8.Lines = {"gamma@example.org"};
  // Writing an empty collection must also remove the two items saved before.
  back.Items.Clear();
  back.WriteOptions();
  TTestOptions third;
  third.ReadOptions();
  EXPECT_THAT(third.List8.Lines, ElementsAre("gamma@example.org"));
  EXPECT_EQ(third.Items.Count(), 0u);
}

TEST_F(OptionsTest, ListsKeepTheirDefaultsOnAFreshKeyAndTheirSavedOrder) {
  {
    // Reads from a key that does not exist yet, so both lists must keep their constructor
    // defaults.
    TListOptions fresh;
    fresh.ReadOptions();
    EXPECT_THAT(fresh.Charsets.Lines, ElementsAre("utf-8", "iso-8859-1", "us-ascii"));
    EXPECT_THAT(fresh.Senders.Lines, ElementsAre("postmaster@example.org"));
  }
  struct Case {
    const char* label;
    std::vector<std::string> charsets;
    std::vector<std::string> senders;
  };
  // The cases run in order against the same key. Each write must fully replace the previous one:
  // the second case drops lines and reorders them, and the third checks that empty lists stay
  // empty instead of falling back to the defaults. The senders' mixed case shows that lines are
  // not sorted.
  const Case cases[] = {
      {"unsorted lines", {"windows-1252", "UTF-8", "koi8-r", "big5"}, {"zoe@example.org", "Adam@example.org"}},
      {"reordered and shortened", {"koi8-r", "windows-1252"}, {"Adam@example.org", "zoe@example.org"}},
      {"emptied by the user", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TListOptions options;
    options.Charsets.Lines = c.charsets;
    options.Senders.Lines = c.senders;
    options.WriteOptions();
    TListOptions back;
    back.ReadOptions();
    EXPECT_EQ(back.Charsets.Lines, c.charsets);
    EXPECT_EQ(back.Senders.Lines, c.senders);
  }
}

TEST_F(OptionsTest, HandWrittenTextValues) {
  struct Case {
    const char* label;
    const char* name;
    const char* text;
    int32_t threshold;
    bool markSpam;
    bool local;
  };
  // Each case writes a single text value. Every other field keeps its default (Threshold 50,
  // MarkSpam true, Local false). Any non-zero number counts as true. Leading blanks and a '$' hex
  // prefix are accepted ($10 = 16). Non-numeric text, and 99999999999 (above 2147483647), leave
  // the default unchanged.
  const Case cases[] = {
      {"Boolean 5 is true", "Local", "5", 50, true, true},
      {"Boolean abc keeps the value", "MarkSpam", "abc", 50, true, false},
      {"Boolean 0 is false", "MarkSpam", "0", 50, false, false},
      {"integer with blanks", "Threshold", " 42", 42, true, false},
      {"hexadecimal integer", "Threshold", "$10", 16, true, false},
      {"non-numeric integer keeps the value", "Threshold", "abc", 50, true, false},
      {"integer out of range keeps the value", "Threshold", "99999999999", 50, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Deletes the whole key so values from the previous case cannot leak into this one.
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\ZEM Software\\OptionsTest");
    ASSERT_EQ(OptionsKey().SetString(c.name, c.text), ERROR_SUCCESS);
    TTestOptions options;
    options.ReadOptions();
    EXPECT_EQ(options.Threshold, c.threshold);
    EXPECT_EQ(options.MarkSpam, c.markSpam);
    EXPECT_EQ(options.Local, c.local);
  }
}

TEST_F(OptionsTest, ValuesOfTheWrongTypeFailTheRead) {
  const uint8_t four[4] = {1, 0, 0, 0};
  struct Case {
    const char* label;
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    const char* message;
  };
  // Each case stores data of a registry type the property does not accept. A double must be
  // exactly 8 bytes of REG_BINARY, so both 4 bytes and text fail. Every case must raise
  // ERegistryException with ERROR_INVALID_DATATYPE and a message naming the value.
  const Case cases[] = {
      {"DWORD for an integer", "Threshold", REG_DWORD, {four, four + 4}, "Invalid data type for 'Threshold'"},
      {"DWORD for a Boolean", "MarkSpam", REG_DWORD, {four, four + 4}, "Invalid data type for 'MarkSpam'"},
      {"binary for an 8-bit string", "SpamdServer", REG_BINARY, {four, four + 4},
       "Invalid data type for 'SpamdServer'"},
      {"binary for a wide string", "MarkString", REG_BINARY, {four, four + 4}, "Invalid data type for 'MarkString'"},
      {"four bytes for a double", "Ratio", REG_BINARY, {four, four + 4}, "Invalid data type for 'Ratio'"},
      {"text for a double", "Ratio", REG_SZ, {'1', 0, 0, 0}, "Invalid data type for 'Ratio'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\ZEM Software\\OptionsTest");
    ASSERT_EQ(OptionsKey().SetValue(c.name, c.type, c.data.data(), c.data.size()), ERROR_SUCCESS);
    TTestOptions options;
    try {
      options.ReadOptions();
      ADD_FAILURE() << "read succeeded";
    } catch (const ERegistryException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.Code(), ERROR_INVALID_DATATYPE);
    }
  }

  // A 64-bit value must be a number.
  RegDeleteTree(HKEY_CURRENT_USER, "Software\\ZEM Software\\OptionsTest");
  // Unlike the Integer cases above, where bad text keeps the default, bad text for the Int64
  // property raises std::invalid_argument.
  ASSERT_EQ(OptionsKey().SetString("Big", "12abc"), ERROR_SUCCESS);
  TTestOptions options;
  EXPECT_THROW(options.ReadOptions(), std::invalid_argument);
}

TEST_F(OptionsTest, WriteFaultIsRetriedExactlyOnce) {
  struct Case {
    const char* label;
    int count;
    bool surfaces;
    long refused;
  };
  // A count of 1 refuses only the first attempt, which the retry then overcomes. A count of 2, or
  // a lasting fault (-1), refuses both attempts. Either way exactly two writes are refused, which
  // shows there is no third attempt.
  const Case cases[] = {
      {"fault that clears", 1, false, 1},
      {"fault on both attempts", 2, true, 2},
      {"lasting fault", -1, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\ZEM Software\\OptionsTest");
    TTestOptions options;
    options.Threshold = 61;
    options.GetRegistry();  // the key exists before the fault starts
    RegSetWriteFault(ERROR_CANTWRITE, c.count);
    auto start = std::chrono::steady_clock::now();
    if (c.surfaces) {
      try {
        options.WriteOptions();
        ADD_FAILURE() << "the fault did not surface";
      } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Code(), ERROR_CANTWRITE);
      }
    } else {
      EXPECT_NO_THROW(options.WriteOptions());
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(RegWriteFaultHits(), c.refused);
    // The write waits at least 200 ms before its retry, even when the retry succeeds.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    RegSetWriteFault(ERROR_SUCCESS, 0);
    if (!c.surfaces) {
      TTestOptions back;
      back.ReadOptions();
      EXPECT_EQ(back.Threshold, 61);
      EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest"), "ClassName"), "TTestOptions");
    }
  }
}

TEST_F(OptionsTest, AFailedSaveLeavesThePreviousValuesWhole) {
  struct Case {
    const char* label;
    int faultCount;
    bool surfaces;
    long refused;
  };
  // The fault starts inside Part. In the surfacing cases the key must still hold what the earlier
  // save wrote. When the fault clears, the single retry of the whole save must leave every new
  // value in place.
  const Case cases[] = {
      {"lasting fault half-way", -1, true, 2},
      {"fault half-way on both attempts", 2, true, 2},
      {"fault half-way that clears", 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\ZEM Software\\SaveTest");
    {
      // Writes the baseline values: First, Part.Level and Last are 1, Part.Label is "old", plus
      // two list lines.
      TSaveOptions before;
      before.List.Lines = {"old1@example.org", "old2@example.org"};
      before.WriteOptions();
    }
    TSaveOptions options;
    options.First = 2;
    options.List.Lines = {"new@example.org"};
    options.Part.Level = 2;
    options.Part.Label = "new";
    options.Part.FaultCount = c.faultCount;
    options.Last = 2;
    if (c.surfaces) {
      try {
        options.WriteOptions();
        ADD_FAILURE() << "the fault did not surface";
      } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Code(), ERROR_DISK_FULL);
      }
    } else {
      EXPECT_NO_THROW(options.WriteOptions());
    }
    // The whole save was repeated once, not the nested object alone.
    EXPECT_EQ(RegWriteFaultHits(), c.refused);
    RegSetWriteFault(ERROR_SUCCESS, 0);

    TSaveOptions back;
    back.ReadOptions();
    // A surfaced fault must leave the baseline (1, "old", two old lines). A cleared fault must
    // leave the new values (2, "new", one line).
    int32_t expected = c.surfaces ? 1 : 2;
    EXPECT_EQ(back.First, expected);
    EXPECT_EQ(back.Part.Level, expected);
    EXPECT_EQ(back.Part.Label, c.surfaces ? "old" : "new");
    EXPECT_EQ(back.Last, expected);
    const std::vector<std::string> lines =
        c.surfaces ? std::vector<std::string>{"old1@example.org", "old2@example.org"}
                   : std::vector<std::string>{"new@example.org"};
    EXPECT_EQ(back.List.Lines, lines);
  }
}

TEST_F(OptionsTest, ChangingTheKeyWritesUnderTheNewKey) {
  TTestOptions options;
  options.Threshold = 10;
  options.WriteOptions();
  // Changing the path makes the next write go under the new key. The old key keeps 10.
  options.SetRegPath("Software\\ZEM Software\\OptionsTest-Profile2");
  options.Threshold = 20;
  options.WriteOptions();
  EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest"), "Threshold"), "10");
  EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest-Profile2"), "Threshold"), "20");

  // Switching the root moves the write into the machine hive. The same path in the user hive keeps
  // its 20.
  options.SetRootKey(HKEY_LOCAL_MACHINE);
  options.Threshold = 30;
  options.WriteOptions();
  EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest-Profile2", HKEY_LOCAL_MACHINE), "Threshold"), "30");
  EXPECT_EQ(Text(OpenKey("Software\\ZEM Software\\OptionsTest-Profile2"), "Threshold"), "20");
}

TEST_F(OptionsTest, NestedObjectsAndItemsCreatedByClassName) {
  // A nested object of an unknown class is skipped; the rest still loads.
  TRegKey created;
  ASSERT_EQ(OptionsKey().CreateSubKey("Created", KEY_ALL_ACCESS, created), ERROR_SUCCESS);
  ASSERT_EQ(created.SetString("ClassName", "TNoSuchClass"), ERROR_SUCCESS);
  ASSERT_EQ(OptionsKey().SetString("Threshold", "70"), ERROR_SUCCESS);
  // Items: one without ClassName (a plain item of the collection's class),
  // one of a subclass.
  TRegKey item;
  // Collection items are stored under subkeys named by their index, starting at "0".
  ASSERT_EQ(OptionsKey().CreateSubKey("Items\\0", KEY_ALL_ACCESS, item), ERROR_SUCCESS);
  ASSERT_EQ(item.SetString("Value", "11"), ERROR_SUCCESS);
  ASSERT_EQ(OptionsKey().CreateSubKey("Items\\1", KEY_ALL_ACCESS, item), ERROR_SUCCESS);
  // The class name is given in lower case, so this expects the item class lookup to ignore case.
  ASSERT_EQ(item.SetString("ClassName", "tspecialitem"), ERROR_SUCCESS);
  ASSERT_EQ(item.SetString("Flag", "1"), ERROR_SUCCESS);

  TTestOptions options;
  options.ReadOptions();
  // The unknown class in "Created" is skipped without an error, and Threshold still loads.
  EXPECT_EQ(options.Created, nullptr);
  EXPECT_EQ(options.Threshold, 70);
  ASSERT_EQ(options.Items.Count(), 2u);
  EXPECT_EQ(options.Items.Item(0)->ClassName(), "TItem");
  EXPECT_EQ(static_cast<TItem*>(options.Items.Item(0))->Value, 11);
  ASSERT_EQ(options.Items.Item(1)->ClassName(), "TSpecialItem");
  EXPECT_TRUE(static_cast<TSpecialItem*>(options.Items.Item(1))->Flag);

  // Items already present are loaded in place, not added again.
  options.ReadOptions();
  EXPECT_EQ(options.Items.Count(), 2u);

  // An item of an unknown class fails the read.
  ASSERT_EQ(OptionsKey().CreateSubKey("Items\\2", KEY_ALL_ACCESS, item), ERROR_SUCCESS);
  ASSERT_EQ(item.SetString("ClassName", "TNoSuchItem"), ERROR_SUCCESS);
  // Unlike a nested object, a collection item of an unknown class makes the read throw.
  TTestOptions failing;
  try {
    failing.ReadOptions();
    ADD_FAILURE() << "read succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Class TNoSuchItem not found");
  }
}

TEST_F(OptionsTest, MachineKeyOfAnotherUserIsReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  {
    TTestOptions options;
    options.SetRootKey(HKEY_LOCAL_MACHINE);
    options.Threshold = 77;
    options.WriteOptions();
  }
  // Lets the unprivileged child reach the hive files in the temporary folder.
  ASSERT_EQ(chmod(FDir.c_str(), 0755), 0);
  pid_t pid = fork();
  // The child uses _exit so it ends without running gtest's or the parent's exit handlers. Each
  // exit code from 10 to 14 names the step that failed, and 0 means success.
  if (pid == 0) {
    // Only plain checks here: the child reports through its exit code.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    TTestOptions options;
    options.SetRootKey(HKEY_LOCAL_MACHINE);
    try {
      options.ReadOptions();
    } catch (...) {
      _exit(11);
    }
    if (options.Threshold != 77) _exit(12);
    try {
      options.WriteOptions();
      _exit(13);
    } catch (const ERegistryException& e) {
      // Passes only if the write is refused with ERROR_ACCESS_DENIED after a successful read.
      _exit(e.Code() == ERROR_ACCESS_DENIED ? 0 : 14);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
