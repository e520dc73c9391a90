// Registry-backed options base: the registry accessor, the class registry and property load/save.
#include "ZemGlobalOptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "ZemUtils.h"

using namespace platform;

namespace {

// These helpers never return; each raises ERegistryException carrying the value's name and an
// error code, so callers can use them wherever a throw is needed.
[[noreturn]] void RaiseInvalidType(const std::string& name) {
  throw ERegistryException("Invalid data type for '" + name + "'", ERROR_INVALID_DATATYPE);
}
[[noreturn]] void RaiseGetFailed(const std::string& name, long code) {
  throw ERegistryException("Failed to get data for '" + name + "'", code);
}
[[noreturn]] void RaiseSetFailed(const std::string& name, long code) {
  throw ERegistryException("Failed to set data for '" + name + "'", code);
}

// Joins section paths with a backslash, and an empty section gives the name alone: ("", "Font")
// gives "Font", ("Items", "0") gives "Items\0".
std::string SubSection(const std::string& section, const std::string& name) {
  return section.empty() ? name : section + "\\" + name;
}

// Lowers only A to Z, whatever the locale, so class-name lookups ignore ASCII case.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Text to a 32-bit number the way settings have always been read: optional
// blanks, sign, decimal digits or a "$"/"0x" hexadecimal number. False for
// anything else or a number out of range.
bool TextToInt32(const std::string& text, int32_t& value) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  // The sign comes before any hex prefix, so "-$10" reads as -16, while "$-10" fails when '-' is
  // met as a digit.
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  int base = 10;
  if (pos < text.size() && text[pos] == '$') {
    base = 16, ++pos;
  } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16, pos += 2;
  }
  // Text with no digit after the blanks, sign or prefix, such as "", "-" or "0x", gives false.
  if (pos >= text.size()) return false;
  int64_t result = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // The bound is checked after every digit, so result stays far inside int64. Decimal text may
    // reach 2147483648 only so that "-2147483648" can pass.
    result = result * base + digit;
    // Hexadecimal text may give the full 32-bit pattern ("$FFFFFFFF" = -1).
    if (result > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL)) return false;
  }
  // Positive hexadecimal keeps the bit pattern: "0x80000000" gives INT32_MIN.
  if (base == 16 && !negative) {
    value = static_cast<int32_t>(static_cast<uint32_t>(result));
    return true;
  }
  // Negative hexadecimal and all decimal text go through the range check: "-$10" gives -16, and
  // "2147483648" fails here.
  if (negative) result = -result;
  if (result < INT32_MIN || result > INT32_MAX) return false;
  value = static_cast<int32_t>(result);
  return true;
}

// Strict text to 64-bit number; raises std::invalid_argument.
int64_t TextToInt64Strict(const std::string& text) {
  // errno is cleared first, so an ERANGE left behind by an earlier call is not taken for an
  // overflow here.
  errno = 0;
  char* end = nullptr;
  const char* start = text.c_str();
  long long value = std::strtoll(start, &end, 10);
  // Rejects empty text, text with no digits, anything after the digits ("12 "), out-of-range
  // values, and leading whitespace that strtoll itself would skip; a leading '+' or '-' is
  // accepted.
  if (text.empty() || end == start || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(*start)))
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// TZemRegIniFile

TZemRegIniFile::TZemRegIniFile(TRootKey root, uint32_t access) : FRoot(root), FAccess(access) {}

// Each open batch is rolled back, innermost first, so none is left open when the accessor goes.
TZemRegIniFile::~TZemRegIniFile() {
  while (InBatch()) RollbackBatch();
}

TZemRegIniFile::TZemRegIniFile(TZemRegIniFile&&) noexcept = default;

// Its own open batches are rolled back before it takes over the other accessor's key and batches.
TZemRegIniFile& TZemRegIniFile::operator=(TZemRegIniFile&& other) noexcept {
  if (this == &other) return *this;
  while (InBatch()) RollbackBatch();
  FRoot = other.FRoot;
  FAccess = other.FAccess;
  FKey = std::move(other.FKey);
  FLastError = other.FLastError;
  FBatches = std::move(other.FBatches);
  return *this;
}

void TZemRegIniFile::BeginBatch() {
  // Without an open key or write access, a null placeholder is pushed, so each BeginBatch still
  // pairs with one CommitBatch or RollbackBatch, which then does nothing.
  if (!FKey.IsOpen() || (FAccess & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) == 0) {
    FBatches.push_back(nullptr);
    return;
  }
  auto batch = std::make_unique<TRegBatch>();
  long err = batch->Begin(FRoot);
  if (err != ERROR_SUCCESS) throw ERegistryException("Failed to begin changes of '" + FKey.Path() + "'", err);
  FBatches.push_back(std::move(batch));
}

void TZemRegIniFile::CommitBatch() {
  if (FBatches.empty()) return;
  // The level is popped before Commit, so a failing commit leaves no open level behind.
  std::unique_ptr<TRegBatch> batch = std::move(FBatches.back());
  FBatches.pop_back();
  if (!batch) return;
  long err = batch->Commit();
  if (err != ERROR_SUCCESS) throw ERegistryException("Failed to save changes of '" + FKey.Path() + "'", err);
}

void TZemRegIniFile::RollbackBatch() {
  if (FBatches.empty()) return;
  if (FBatches.back()) FBatches.back()->Rollback();
  FBatches.pop_back();
}

void TZemRegIniFile::SetRootKey(TRootKey root) {
  // CloseKey first rolls back batches begun on the old root and closes its key.
  CloseKey();
  FRoot = root;
}

bool TZemRegIniFile::OpenKey(const std::string& path, bool canCreate) {
  TRegKey key;
  // FLastError keeps the result even on failure, and FKey changes only on success, so a failed
  // open leaves the previous key open. WriteSection later reports this code when no key is open.
  FLastError = canCreate ? TRegKey::Create(FRoot, path, FAccess, key) : TRegKey::Open(FRoot, path, FAccess, key);
  if (FLastError != ERROR_SUCCESS) return false;
  FKey = std::move(key);
  return true;
}

void TZemRegIniFile::CloseKey() {
  while (InBatch()) RollbackBatch();
  FKey.Close();
  // Later writes on the closed key raise with this code.
  FLastError = ERROR_INVALID_HANDLE;
}

// Opens read-only; a missing section gives false, and any other failure raises.
bool TZemRegIniFile::OpenSection(const std::string& section, TRegKey& key) const {
  if (!FKey.IsOpen()) return false;
  long err = FKey.OpenSubKey(section, KEY_READ, key);
  if (err == ERROR_SUCCESS) return true;
  if (err == ERROR_FILE_NOT_FOUND) return false;
  throw ERegistryException("Failed to open key '" + section + "'", err);
}

// An empty section writes into the open key itself. Otherwise the section is created in the
// caller's scratch key, which must live as long as the returned reference is used.
TRegKey& TZemRegIniFile::WriteSection(const std::string& section, TRegKey& scratch, const std::string& name) {
  if (!FKey.IsOpen()) RaiseSetFailed(name, FLastError);
  if (section.empty()) return FKey;
  long err = FKey.CreateSubKey(section, FAccess, scratch);
  if (err != ERROR_SUCCESS) throw ERegistryException("Failed to create key '" + section + "'", err);
  return scratch;
}

bool TZemRegIniFile::SectionExists(const std::string& section) const {
  TRegKey key;
  return OpenSection(section, key);
}

bool TZemRegIniFile::ValueExists(const std::string& section, const std::string& name) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // The value is read in full only to learn whether it exists; read failures other than a missing
  // value raise.
  return ReadRaw(section, name, type, data);
}

std::vector<std::string> TZemRegIniFile::ReadSection(const std::string& section) const {
  TRegKey key;
  std::vector<std::string> names;
  if (!OpenSection(section, key)) return names;
  long err = key.EnumValueNames(names);
  if (err != ERROR_SUCCESS) throw ERegistryException("Failed to get data for '" + section + "'", err);
  return names;
}

std::vector<std::string> TZemRegIniFile::ReadSections(const std::string& section) const {
  TRegKey key;
  std::vector<std::string> names;
  if (!OpenSection(section, key)) return names;
  long err = key.EnumSubKeyNames(names);
  if (err != ERROR_SUCCESS) throw ERegistryException("Failed to get data for '" + section + "'", err);
  return names;
}

// A named section is deleted, and a missing one is no error. An empty section clears the open key
// instead: every subkey, then every value, stopping at the first failure, while the key itself
// stays.
void TZemRegIniFile::EraseSection(const std::string& section) {
  if (!FKey.IsOpen()) RaiseSetFailed(section, FLastError);
  if (!section.empty()) {
    long err = FKey.DeleteSubKey(section);
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND)
      throw ERegistryException("Failed to delete key '" + section + "'", err);
    return;
  }
  std::vector<std::string> names;
  long err = FKey.EnumSubKeyNames(names);
  for (size_t i = 0; err == ERROR_SUCCESS && i < names.size(); ++i) err = FKey.DeleteSubKey(names[i]);
  if (err == ERROR_SUCCESS) err = FKey.EnumValueNames(names);
  for (size_t i = 0; err == ERROR_SUCCESS && i < names.size(); ++i) err = FKey.DeleteValue(names[i]);
  if (err != ERROR_SUCCESS) throw ERegistryException("Failed to delete key '" + FKey.Path() + "'", err);
}

void TZemRegIniFile::CreateSection(const std::string& section) {
  TRegKey scratch;
  WriteSection(section, scratch, section);
}

void TZemRegIniFile::DeleteValue(const std::string& section, const std::string& name) {
  TRegKey scratch;
  // Checked first, so deleting from a missing section does not create that section through
  // WriteSection.
  if (!section.empty() && !SectionExists(section)) return;
  long err = WriteSection(section, scratch, name).DeleteValue(name);
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) RaiseSetFailed(name, err);
}

// False when the key, section or value is missing; other failures raise. The data comes back with
// its registry type for the callers to check.
bool TZemRegIniFile::ReadRaw(const std::string& section, const std::string& name, uint32_t& type,
                             std::vector<uint8_t>& data) const {
  TRegKey sectionKey;
  const TRegKey* key = &FKey;
  if (!section.empty()) {
    if (!OpenSection(section, sectionKey)) return false;
    key = &sectionKey;
  } else if (!FKey.IsOpen()) {
    return false;
  }
  long err = key->QueryValue(name, &type, &data);
  if (err == ERROR_FILE_NOT_FOUND) return false;
  if (err != ERROR_SUCCESS) RaiseGetFailed(name, err);
  return true;
}

std::string TZemRegIniFile::ReadString(const std::string& section, const std::string& name,
                                       const std::string& def) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadRaw(section, name, type, data)) return def;
  if (type != REG_SZ && type != REG_EXPAND_SZ) RaiseInvalidType(name);
  // String data is stored as UTF-16LE bytes and converted to UTF-8 here.
  return Utf16LeToUtf8(data.data(), data.size(), true);
}

void TZemRegIniFile::WriteString(const std::string& section, const std::string& name, const std::string& value) {
  TRegKey scratch;
  long err = WriteSection(section, scratch, name).SetString(name, value);
  if (err != ERROR_SUCCESS) RaiseSetFailed(name, err);
}

int32_t TZemRegIniFile::ReadInteger(const std::string& section, const std::string& name, int32_t def) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadRaw(section, name, type, data)) return def;
  if (type != REG_SZ && type != REG_EXPAND_SZ) RaiseInvalidType(name);
  int32_t value = def;
  // Text that does not parse falls back to def instead of raising: "abc" gives def, "$1F" gives
  // 31, " -7" gives -7.
  return TextToInt32(Utf16LeToUtf8(data.data(), data.size(), true), value) ? value : def;
}

void TZemRegIniFile::WriteInteger(const std::string& section, const std::string& name, int32_t value) {
  WriteString(section, name, std::to_string(value));
}

bool TZemRegIniFile::ReadBool(const std::string& section, const std::string& name, bool def) const {
  // Any nonzero number reads as true: "2" gives true, "0" gives false, and text that is no number
  // gives def.
  return ReadInteger(section, name, def ? 1 : 0) != 0;
}

void TZemRegIniFile::WriteBool(const std::string& section, const std::string& name, bool value) {
  // Stored as text, like integers, so ReadInteger and ReadBool read it back.
  WriteString(section, name, value ? "1" : "0");
}

bool TZemRegIniFile::ReadBinaryData(const std::string& section, const std::string& name,
                                    std::vector<uint8_t>& data) const {
  uint32_t type = 0;
  std::vector<uint8_t> raw;
  if (!ReadRaw(section, name, type, raw)) return false;
  if (type != REG_BINARY) RaiseInvalidType(name);
  data = std::move(raw);
  return true;
}

void TZemRegIniFile::WriteBinaryData(const std::string& section, const std::string& name, const void* data,
                                     size_t size) {
  TRegKey scratch;
  long err = WriteSection(section, scratch, name).SetValue(name, REG_BINARY, data, size);
  if (err != ERROR_SUCCESS) RaiseSetFailed(name, err);
}

double TZemRegIniFile::ReadFloat(const std::string& section, const std::string& name, double def) const {
  std::vector<uint8_t> data;
  if (!ReadBinaryData(section, name, data)) return def;
  // A float is the 8 raw bytes of a double in a binary value; any other length raises as a wrong
  // type.
  if (data.size() != sizeof(double)) RaiseInvalidType(name);
  double value;
  std::memcpy(&value, data.data(), sizeof value);
  return value;
}

void TZemRegIniFile::WriteFloat(const std::string& section, const std::string& name, double value) {
  WriteBinaryData(section, name, &value, sizeof value);
}

std::string TZemRegIniFile::ReadWideString(const std::string& section, const std::string& name,
                                           const std::string& def) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadRaw(section, name, type, data)) return def;
  // Unlike ReadString, empty data gives def, and a single byte is padded with a zero byte to one
  // UTF-16 unit. Both happen before the type check, so an empty value of any type gives def.
  if (data.empty()) return def;
  if (data.size() < 2) data.resize(2, 0);
  if (type != REG_SZ && type != REG_EXPAND_SZ) RaiseInvalidType(name);
  return Utf16LeToUtf8(data.data(), data.size(), true);
}

void TZemRegIniFile::WriteWideString(const std::string& section, const std::string& name, const std::string& value) {
  // Same storage as WriteString; only reading differs.
  WriteString(section, name, value);
}

// ---------------------------------------------------------------------------
// Property descriptors

bool TPropInfo::HasSetter() const {
  // Which setter counts depends on the kind; Other never has one.
  switch (Kind) {
    case TPropKind::Integer:
    case TPropKind::Enumeration:
    case TPropKind::Boolean:
    case TPropKind::Set:
    case TPropKind::Int64: return static_cast<bool>(SetOrdinal);
    case TPropKind::Float: return static_cast<bool>(SetFloat);
    case TPropKind::String:
    case TPropKind::WideString: return static_cast<bool>(SetText);
    case TPropKind::Object: return static_cast<bool>(SetObject);
    case TPropKind::Other: return false;
  }
  return false;
}

bool TPropInfo::IsStored(const TZemPersistent& instance) const {
  switch (Stored) {
    case TStored::Always: return true;
    case TStored::Never: return false;
    // A Predicate entry without a predicate counts as not stored.
    case TStored::Predicate: return StoredPredicate && StoredPredicate(instance);
  }
  return true;
}

TPropInfo& TPropInfo::StoredIf(bool stored) {
  Stored = stored ? TStored::Always : TStored::Never;
  StoredPredicate = nullptr;
  return *this;
}

// Clears every setter, so HasSetter is false and loading skips the property; saving still writes
// it when it is stored.
TPropInfo& TPropInfo::ReadOnly() {
  SetOrdinal = nullptr;
  SetFloat = nullptr;
  SetText = nullptr;
  SetObject = nullptr;
  return *this;
}

// Base properties come first, then the class's own; load and save walk the table in this order.
TPropertyTable InheritProperties(const TPropertyTable& base, std::vector<TPropInfo> own) {
  TPropertyTable table = base;
  for (auto& p : own) table.push_back(std::move(p));
  return table;
}

const TPropertyTable& TZemPersistent::Properties() const {
  static const TPropertyTable empty;
  return empty;
}

const TPropertyTable& TZemComponent::PropertyTable() {
  using P = TProps<TZemComponent>;
  // Name is marked not stored, so SavePass skips it; Tag is saved and loaded.
  static const TPropertyTable table = {
      P::String("Name", &TZemComponent::Name).StoredIf(false),
      P::Integer("Tag", &TZemComponent::Tag),
  };
  return table;
}

// ---------------------------------------------------------------------------
// Class registry

namespace {

std::mutex gClassMutex;
// Built on the first call with the four built-in classes under lowered names, and never freed, so
// lookups stay usable during static destruction. Callers hold gClassMutex around every use.
std::map<std::string, TZemClassFactory>& Classes() {
  static auto* classes = [] {
    auto* map = new std::map<std::string, TZemClassFactory>();
    (*map)[LowerAscii(TZemCollectionItem::StaticClassName)] = [] {
      return std::unique_ptr<TZemPersistent>(std::make_unique<TZemCollectionItem>());
    };
    (*map)[LowerAscii(TZemStringList::StaticClassName)] = [] {
      return std::unique_ptr<TZemPersistent>(std::make_unique<TZemStringList>());
    };
    (*map)[LowerAscii(TZemWideStringList::StaticClassName)] = [] {
      return std::unique_ptr<TZemPersistent>(std::make_unique<TZemWideStringList>());
    };
    (*map)[LowerAscii(TZemCollection::StaticClassName)] = [] {
      return std::unique_ptr<TZemPersistent>(std::make_unique<TZemCollection>());
    };
    return map;
  }();
  return *classes;
}

}  // namespace

void RegisterZemClass(const std::string& className, TZemClassFactory factory) {
  std::lock_guard<std::mutex> guard(gClassMutex);
  // A later registration under the same name, in any ASCII case, replaces the earlier factory.
  Classes()[LowerAscii(className)] = std::move(factory);
}

bool ZemClassRegistered(const std::string& className) {
  std::lock_guard<std::mutex> guard(gClassMutex);
  return Classes().count(LowerAscii(className)) != 0;
}

std::unique_ptr<TZemPersistent> CreateZemObject(const std::string& className) {
  TZemClassFactory factory;
  {
    std::lock_guard<std::mutex> guard(gClassMutex);
    auto it = Classes().find(LowerAscii(className));
    if (it == Classes().end()) throw std::runtime_error("Class " + className + " not found");
    // The factory is copied out and run after the mutex is released, so a factory may itself
    // register or create classes without deadlocking on the non-recursive mutex.
    factory = it->second;
  }
  return factory();
}

// ---------------------------------------------------------------------------
// TZemCollection

TZemCollection::TZemCollection(std::string itemClassName) : FItemClassName(std::move(itemClassName)) {}

// Builds an item of the class named at construction.
TZemCollectionItem* TZemCollection::Add() { return AddOfClass(FItemClassName); }

TZemCollectionItem* TZemCollection::AddOfClass(const std::string& className) {
  std::unique_ptr<TZemPersistent> object = CreateZemObject(className);
  auto* item = dynamic_cast<TZemCollectionItem*>(object.get());
  // When the class is no collection item, object still owns it and destroys it as the exception
  // leaves.
  if (!item) throw std::runtime_error("Class " + className + " is no collection item");
  // Ownership passes from object to the new unique_ptr for the same item, and only after the cast
  // succeeded.
  object.release();
  return AddItem(std::unique_ptr<TZemCollectionItem>(item));
}

TZemCollectionItem* TZemCollection::AddItem(std::unique_ptr<TZemCollectionItem> item) {
  // The returned pointer stays owned by the collection.
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

// ---------------------------------------------------------------------------
// TZemGlobalOptions

namespace {

// Default for ReadString when a section has no ClassName; compared case-insensitively to choose
// the collection's own item class.
const char* kNoClassName = "noClassname";

}  // namespace

TZemGlobalOptions::TZemGlobalOptions(TZemComponent* owner)
    : TZemComponent(owner), FRegPath("Software\\ZEM Software\\" + GetApplicationTitle()) {
  Name = "GlobalOptions";
}

TZemGlobalOptions::~TZemGlobalOptions() { CloseRegistry(); }

const TPropertyTable& TZemGlobalOptions::PropertyTable() { return TZemComponent::PropertyTable(); }

// The key is closed after loading, also when loading raises, so the next call opens it afresh.
void TZemGlobalOptions::ReadOptions() {
  try {
    LoadProperties(this, GetRegistry(), "");
  } catch (...) {
    CloseRegistry();
    throw;
  }
  CloseRegistry();
}

// The registry stays open after saving; SaveProperties may retry once.
void TZemGlobalOptions::WriteOptions() { SaveProperties(this, GetRegistry(), true, ""); }

void TZemGlobalOptions::SetRegPath(const std::string& path) {
  FRegPath = path;
  // Closing here makes the next GetRegistry open the new path; SetRootKey does the same for a new
  // root.
  CloseRegistry();
}

void TZemGlobalOptions::SetRootKey(TRootKey root) {
  FRootKey = root;
  CloseRegistry();
}

TZemRegIniFile& TZemGlobalOptions::GetRegistry() {
  if (FRegistry) return *FRegistry;
  if (FRegPath.empty()) throw std::runtime_error("TZemGlobalOptions.RegPath may not be empty.");
  // First try: full access, creating the key when it is missing.
  FRegistry = std::make_unique<TZemRegIniFile>(FRootKey, KEY_ALL_ACCESS);
  if (!FRegistry->OpenKey(FRegPath, true)) {
    // Another user's hive (the machine settings for a normal user): the
    // values can still be read; writes report the refusal. When even that
    // fails the key stays closed: reads give the defaults, writes raise with
    // the first refusal as the reason.
    TZemRegIniFile reader(FRootKey, KEY_READ);
    // The read-only accessor replaces the closed one only when it opened; otherwise FRegistry
    // keeps the failed open's FLastError.
    if (reader.OpenKey(FRegPath, false)) *FRegistry = std::move(reader);
  }
  return *FRegistry;
}

void TZemGlobalOptions::CloseRegistry() {
  // CloseKey rolls back any open batch before the accessor is destroyed.
  if (FRegistry) FRegistry->CloseKey();
  FRegistry.reset();
}

void TZemGlobalOptions::LoadProperties(TZemPersistent* instance, TZemRegIniFile& registry,
                                       const std::string& section) {
  if (!instance) return;

  // A list is replaced by the value names of its section, in the order they
  // were saved; a missing section leaves the list as it is (its default).
  if (auto* list = dynamic_cast<TZemStringList*>(instance)) {
    if (registry.SectionExists(section)) list->Lines = registry.ReadSection(section);
  } else if (auto* wide = dynamic_cast<TZemWideStringList*>(instance)) {
    if (registry.SectionExists(section)) wide->Lines = registry.ReadSection(section);
  } else if (auto* collection = dynamic_cast<TZemCollection*>(instance)) {
    // Item sections are named 0, 1, 2 and so on. Existing items are loaded from their sections
    // when present; past the existing count, one item is added per section until the first missing
    // one. Example: 2 items and sections 0 to 3 load items 0 and 1 and add two more; 2 items with
    // only section 1 skip item 0, load item 1 and stop at 2. Items are never removed.
    for (size_t n = 0;; ++n) {
      std::string itemSection = SubSection(section, std::to_string(n));
      bool exists = registry.SectionExists(itemSection);
      if (!exists && n >= collection->Count()) break;
      if (n < collection->Count()) {
        if (exists) LoadProperties(collection->Item(n), registry, itemSection);
        continue;
      }
      // Without a ClassName, the collection's own item class is built; otherwise the named class
      // must be registered, or AddOfClass raises.
      std::string className = registry.ReadString(itemSection, "ClassName", kNoClassName);
      TZemCollectionItem* item = LowerAscii(className) == LowerAscii(kNoClassName) ? collection->Add()
                                                                                   : collection->AddOfClass(className);
      LoadProperties(item, registry, itemSection);
    }
  }

  for (const TPropInfo& prop : instance->Properties()) {
    // Only Never excludes a property here; a Stored predicate is not evaluated when loading.
    bool storable = prop.Stored != TPropInfo::TStored::Never;
    switch (prop.Kind) {
      case TPropKind::Integer:
        if (prop.HasSetter() && storable) {
          // The current value is the default when the name is missing or its text does not parse.
          int32_t current = static_cast<int32_t>(prop.GetOrdinal(*instance));
          prop.SetOrdinal(*instance, registry.ReadInteger(section, prop.Name, current));
        }
        break;
      case TPropKind::Boolean:
        if (prop.HasSetter() && storable)
          prop.SetOrdinal(*instance, registry.ReadBool(section, prop.Name, prop.GetOrdinal(*instance) != 0));
        break;
      case TPropKind::Enumeration:
        if (prop.HasSetter() && storable) {
          int32_t current = static_cast<int32_t>(prop.GetOrdinal(*instance));
          prop.SetOrdinal(*instance, registry.ReadInteger(section, prop.Name, current));
        }
        break;
      case TPropKind::Float:
        if (prop.HasSetter() && storable) {
          std::vector<uint8_t> data;
          // A missing value leaves the property unchanged; a value of another length raises.
          if (registry.ReadBinaryData(section, prop.Name, data)) {
            if (data.size() != sizeof(double)) RaiseInvalidType(prop.Name);
            double value;
            std::memcpy(&value, data.data(), sizeof value);
            prop.SetFloat(*instance, value);
          }
        }
        break;
      case TPropKind::Int64:
        if (prop.HasSetter() && storable) {
          // Int64 is stored as decimal text; text that TextToInt64Strict rejects raises
          // std::invalid_argument out of the load.
          std::string text = registry.ReadString(section, prop.Name, std::to_string(prop.GetOrdinal(*instance)));
          prop.SetOrdinal(*instance, TextToInt64Strict(text));
        }
        break;
      case TPropKind::String:
        // String, wide-string and set properties are read whenever they have a setter; their
        // Stored setting is not consulted.
        if (prop.HasSetter()) prop.SetText(*instance, registry.ReadString(section, prop.Name, prop.GetText(*instance)));
        break;
      case TPropKind::WideString:
        if (prop.HasSetter())
          prop.SetText(*instance, registry.ReadWideString(section, prop.Name, prop.GetText(*instance)));
        break;
      case TPropKind::Set:
        if (prop.HasSetter()) {
          int32_t current = static_cast<int32_t>(prop.GetOrdinal(*instance));
          // Read as signed and kept as its bit pattern: "$FFFFFFFF" gives 0xFFFFFFFF.
          prop.SetOrdinal(*instance, static_cast<uint32_t>(registry.ReadInteger(section, prop.Name, current)));
        }
        break;
      case TPropKind::Object:
        // An existing object is loaded in place; without one, a setter lets a saved object be
        // rebuilt.
        if (storable) {
          std::string objectSection = SubSection(section, prop.Name);
          if (TZemPersistent* object = prop.GetObject(*instance)) {
            LoadProperties(object, registry, objectSection);
          } else if (prop.HasSetter()) {
            // An object saved earlier: create it by its class name. A failure
            // leaves the property empty.
            try {
              std::string className = registry.ReadString(objectSection, "ClassName", kNoClassName);
              if (LowerAscii(className) != LowerAscii(kNoClassName)) {
                std::unique_ptr<TZemPersistent> created = CreateZemObject(className);
                LoadProperties(created.get(), registry, objectSection);
                prop.SetObject(*instance, std::move(created));
              }
            } catch (const std::exception& e) {
              // The failure is logged, and loading goes on with the next property.
              WriteDebugLog("TZemGlobalOptions.LoadProperties " + prop.Name, &e);
            }
          }
        }
        break;
      case TPropKind::Other: break;
    }
  }
}

namespace {

// Writes one object's values into section, recursing into items and nested objects; batches are
// left to the caller.
void SavePass(TZemPersistent* instance, TZemRegIniFile& registry, const std::string& section) {
  // Lists: the section is made anew, also for an empty list, so that a list
  // the user emptied stays empty instead of falling back to its default.
  if (auto* list = dynamic_cast<TZemStringList*>(instance)) {
    registry.EraseSection(section);
    registry.CreateSection(section);
    // Each line becomes a value name with empty data, which ReadSection gives back as lines; equal
    // lines end up as one value.
    for (const auto& line : list->Lines) registry.WriteString(section, line, "");
  } else if (auto* wide = dynamic_cast<TZemWideStringList*>(instance)) {
    registry.EraseSection(section);
    registry.CreateSection(section);
    for (const auto& line : wide->Lines) registry.WriteString(section, line, "");
  } else if (auto* collection = dynamic_cast<TZemCollection*>(instance)) {
    // Erasing first drops item sections left over from a longer collection; item n is saved under
    // section n.
    registry.EraseSection(section);
    registry.WriteString(section, "ClassName", collection->ClassName());
    for (size_t n = 0; n < collection->Count(); ++n)
      TZemGlobalOptions::SaveProperties(collection->Item(n), registry, true, SubSection(section, std::to_string(n)));
  } else {
    // The class name is saved so LoadProperties can rebuild the object with CreateZemObject.
    registry.WriteString(section, "ClassName", instance->ClassName());
  }

  // Objects whose class name is exactly TVirtualTreeColumn write every property, whatever its
  // Stored setting.
  bool writeAll = instance->ClassName() == "TVirtualTreeColumn";
  for (const TPropInfo& prop : instance->Properties()) {
    if (!writeAll && !prop.IsStored(*instance)) continue;
    switch (prop.Kind) {
      case TPropKind::Integer:
      case TPropKind::Enumeration:
      case TPropKind::Set:
        registry.WriteInteger(section, prop.Name, static_cast<int32_t>(prop.GetOrdinal(*instance)));
        break;
      case TPropKind::Boolean: registry.WriteBool(section, prop.Name, prop.GetOrdinal(*instance) != 0); break;
      case TPropKind::Float: registry.WriteFloat(section, prop.Name, prop.GetFloat(*instance)); break;
      case TPropKind::String: registry.WriteString(section, prop.Name, prop.GetText(*instance)); break;
      case TPropKind::WideString: registry.WriteWideString(section, prop.Name, prop.GetText(*instance)); break;
      case TPropKind::Int64:
        registry.WriteString(section, prop.Name, std::to_string(prop.GetOrdinal(*instance)));
        break;
      case TPropKind::Object:
        // Inside the batch already open, SaveProperties only runs SavePass; a null object writes
        // nothing.
        TZemGlobalOptions::SaveProperties(prop.GetObject(*instance), registry, true, SubSection(section, prop.Name));
        break;
      case TPropKind::Other: break;
    }
  }
}

}  // namespace

namespace {

// One attempt: every value of the object in one transaction, undone as a
// whole when anything fails.
void SaveInBatch(TZemPersistent* instance, TZemRegIniFile& registry, const std::string& section) {
  // BeginBatch runs before the try, so when it raises there is no level to roll back.
  registry.BeginBatch();
  try {
    SavePass(instance, registry, section);
  } catch (...) {
    registry.RollbackBatch();
    throw;
  }
  // The commit is outside the try: when it raises, its level is already popped.
  registry.CommitBatch();
}

}  // namespace

void TZemGlobalOptions::SaveProperties(TZemPersistent* instance, TZemRegIniFile& registry, bool retryAllowed,
                                       const std::string& section) {
  if (!instance) return;
  // Part of a save under way (a nested object, an item): that save commits,
  // repeats or undoes these values with its own.
  if (registry.InBatch()) {
    SavePass(instance, registry, section);
    return;
  }
  // Only ERegistryException is retried, once, after a random pause of 200 to 999 ms; a second
  // failure, or any other exception, propagates.
  try {
    SaveInBatch(instance, registry, section);
  } catch (const ERegistryException& e) {
    if (!retryAllowed) throw;
    WriteDebugLog("TZemGlobalOptions.SaveProperties: retry after " + std::string(e.what()));
    // One generator per thread, seeded once and not shared between threads.
    static thread_local std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 999)(random)));
    SaveInBatch(instance, registry, section);
  }
}
