// Registry-backed options base: settings objects stored by property name under one registry key.
//
// A settings class derives from TZemGlobalOptions, declares its settings in a
// property table and sets their defaults in its constructor; the base stores
// and restores every stored property under RootKey\RegPath without any
// per-setting code. Value format (what other tools see in the registry):
//
//   integer, enumeration (ordinal), set (bit pattern)  REG_SZ decimal text
//   Boolean                                            REG_SZ "1" / "0"
//   8-bit string, wide string (UTF-8 here)             REG_SZ (UTF-16LE + null)
//   64-bit integer                                     REG_SZ decimal text
//   floating point                                     REG_BINARY, 8-byte IEEE double
//   object reference                                   subkey named after the property
//   collection                                         "ClassName" + subkeys "0", "1", ...
//   string list                                        one value per line (line = value name, data ""),
//                                                      in the list's order
//
// Every saved object that is neither a string list nor a collection also
// gets a value "ClassName" with its class name. Missing keys and values leave
// the current value, so the constructor's defaults apply (also for a list: a
// saved empty list has an empty key, a list never saved has none).
//
// Declaring a settings class:
//
//   // MyOptions.h
//   class TMyOptions : public TZemGlobalOptions {
//     ZEM_CLASS(TMyOptions)
//    public:
//     explicit TMyOptions(TZemComponent* owner = nullptr) : TZemGlobalOptions(owner) {
//       SetRootKey(platform::HKEY_LOCAL_MACHINE);   // defaults go here
//     }
//     std::string SpamdParameters = "--allow-tell";
//     bool DebugMode = false;
//     int32_t Threshold = 50;
//     void SetThreshold(int32_t value);
//     TZemWideStringList WhiteList;                 // embedded object: loaded in place
//   };
//
//   // MyOptions.cpp
//   const TPropertyTable& TMyOptions::PropertyTable() {
//     using P = TProps<TMyOptions>;
//     static const TPropertyTable table = InheritProperties(TZemGlobalOptions::PropertyTable(), {
//         P::String("spamdParameters", &TMyOptions::SpamdParameters),
//         P::Boolean("DebugMode", &TMyOptions::DebugMode),
//         P::Integer("Threshold", &TMyOptions::Threshold, &TMyOptions::SetThreshold),
//         P::Object("WhiteList", &TMyOptions::WhiteList),
//     });
//     return table;
//   }
//
// The order of the table is the order of reading and writing (inherited
// properties first). Each builder takes a data member (read and write it
// directly), or a getter (data member, member function or callable taking
// `const T&`) plus a setter (member function or callable taking `T&, value`;
// omit it for a read-only property). `.StoredIf(false)` or
// `.StoredIf([](const TMyOptions& o) { ... })` changes the stored flag.
//
// Classes whose objects are created by name (nested objects held by
// std::unique_ptr, collection items) must be registered once with
// RegisterZemClass<T>() before the first load.
//
// Not thread-safe: one options object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Registry.h"

// ---------------------------------------------------------------------------
// Errors

// A registry call failed. Code() is the Windows error code (for example
// ERROR_ACCESS_DENIED, ERROR_INVALID_DATATYPE); what() names the value.
class ERegistryException : public std::runtime_error {
 public:
  ERegistryException(const std::string& message, long code) : std::runtime_error(message), FCode(code) {}
  long Code() const noexcept { return FCode; }

 private:
  long FCode;
};

// ---------------------------------------------------------------------------
// TZemRegIniFile: section-oriented registry accessor

// Opens one key; sections are subkeys of it ("" is the key itself; a section
// may hold backslashes). Reads of a missing section or value return the
// given default. Failures raise ERegistryException:
//   wrong type                 "Invalid data type for '<name>'"
//   read failed                "Failed to get data for '<name>'"
//   write failed               "Failed to set data for '<name>'"
//   section cannot be created  "Failed to create key '<section>'"
class TZemRegIniFile {
 public:
  explicit TZemRegIniFile(platform::TRootKey root = platform::HKEY_CURRENT_USER,
                          uint32_t access = platform::KEY_ALL_ACCESS);
  // Rolls back the batches still active.
  ~TZemRegIniFile();
  TZemRegIniFile(TZemRegIniFile&&) noexcept;
  TZemRegIniFile& operator=(TZemRegIniFile&&) noexcept;

  platform::TRootKey RootKey() const { return FRoot; }
  void SetRootKey(platform::TRootKey root);
  uint32_t Access() const { return FAccess; }

  // Batches: every change made through this accessor between BeginBatch and
  // the matching CommitBatch or RollbackBatch is one transaction of the hive
  // (platform::TRegBatch); calls nest, and only the outermost CommitBatch
  // makes the changes lasting. Without an open key, or with a key opened for
  // reading only, there is nothing to group: the writes themselves report
  // the refusal. BeginBatch raises ERegistryException when the hive cannot
  // start a transaction; CommitBatch raises it when the changes cannot be
  // made lasting, and they are undone then. Closing the key rolls back.
  void BeginBatch();
  void CommitBatch();
  void RollbackBatch();
  bool InBatch() const { return !FBatches.empty(); }

  // Opens `path` below the root (created when missing and `canCreate`).
  // True on success. On failure the key stays closed, LastError() tells why
  // and reads answer defaults while writes raise.
  bool OpenKey(const std::string& path, bool canCreate);
  void CloseKey();
  bool HasKey() const { return FKey.IsOpen(); }
  long LastError() const { return FLastError; }
  std::string CurrentPath() const { return FKey.Path(); }
  platform::TRegKey& Key() { return FKey; }

  // True when the section exists (the open key itself for "").
  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& name) const;
  // Value names of a section in the order they were written; empty when
  // missing.
  std::vector<std::string> ReadSection(const std::string& section) const;
  // Subkey names of a section; empty when missing.
  std::vector<std::string> ReadSections(const std::string& section) const;
  // Deletes a section with everything below it (for "": every value and
  // subkey of the open key). A missing section is no error.
  void EraseSection(const std::string& section);
  // Creates a section (and its parents) when missing; raises "Failed to
  // create key '<section>'".
  void CreateSection(const std::string& section);
  // Deletes one value; a missing value is no error.
  void DeleteValue(const std::string& section, const std::string& name);

  // REG_SZ / REG_EXPAND_SZ text; other types raise "Invalid data type".
  std::string ReadString(const std::string& section, const std::string& name, const std::string& def) const;
  void WriteString(const std::string& section, const std::string& name, const std::string& value);
  // Decimal text (also "$1F" / "0x1F"); text that is no 32-bit number gives
  // `def`; a non-string type raises "Invalid data type".
  int32_t ReadInteger(const std::string& section, const std::string& name, int32_t def) const;
  void WriteInteger(const std::string& section, const std::string& name, int32_t value);
  // Integer value, any non-zero number is true; written as "1" / "0".
  bool ReadBool(const std::string& section, const std::string& name, bool def) const;
  void WriteBool(const std::string& section, const std::string& name, bool value);
  // REG_BINARY data; false when missing, other types raise "Invalid data type".
  bool ReadBinaryData(const std::string& section, const std::string& name, std::vector<uint8_t>& data) const;
  void WriteBinaryData(const std::string& section, const std::string& name, const void* data, size_t size);
  // An 8-byte REG_BINARY double; anything else raises "Invalid data type".
  double ReadFloat(const std::string& section, const std::string& name, double def) const;
  void WriteFloat(const std::string& section, const std::string& name, double value);
  // The wide-string reader: empty data gives `def`; the type must be REG_SZ
  // or REG_EXPAND_SZ; the text ends at the first null.
  std::string ReadWideString(const std::string& section, const std::string& name, const std::string& def) const;
  void WriteWideString(const std::string& section, const std::string& name, const std::string& value);

 private:
  // The open key for `section`; false when it does not exist (or no key is open).
  bool OpenSection(const std::string& section, platform::TRegKey& key) const;
  // The key for writing into `section`, created when missing; raises.
  platform::TRegKey& WriteSection(const std::string& section, platform::TRegKey& scratch, const std::string& name);
  // Raw read; false when the section or value is missing; raises on error.
  bool ReadRaw(const std::string& section, const std::string& name, uint32_t& type,
               std::vector<uint8_t>& data) const;

  platform::TRootKey FRoot;
  uint32_t FAccess;
  platform::TRegKey FKey;
  long FLastError = platform::ERROR_INVALID_HANDLE;
  // Innermost last; nullptr where BeginBatch had nothing to group.
  std::vector<std::unique_ptr<platform::TRegBatch>> FBatches;
};

// ---------------------------------------------------------------------------
// Objects with a property table

class TZemPersistent;

enum class TPropKind { Integer, Enumeration, Boolean, Float, String, WideString, Set, Int64, Object, Other };

// One property descriptor. Ordinal kinds (Integer, Enumeration, Boolean, Set,
// Int64) use GetOrdinal/SetOrdinal, Float the float pair, String and
// WideString the text pair, Object the object pair. An empty setter means a
// read-only property.
struct TPropInfo {
  enum class TStored { Always, Never, Predicate };

  std::string Name;
  TPropKind Kind = TPropKind::Other;
  std::function<int64_t(const TZemPersistent&)> GetOrdinal;
  std::function<void(TZemPersistent&, int64_t)> SetOrdinal;
  std::function<double(const TZemPersistent&)> GetFloat;
  std::function<void(TZemPersistent&, double)> SetFloat;
  std::function<std::string(const TZemPersistent&)> GetText;
  std::function<void(TZemPersistent&, const std::string&)> SetText;
  std::function<TZemPersistent*(const TZemPersistent&)> GetObject;
  // Takes ownership of a newly created object.
  std::function<void(TZemPersistent&, std::unique_ptr<TZemPersistent>)> SetObject;
  TStored Stored = TStored::Always;
  std::function<bool(const TZemPersistent&)> StoredPredicate;

  bool HasSetter() const;
  // The stored flag evaluated on `instance`.
  bool IsStored(const TZemPersistent& instance) const;
  TPropInfo& StoredIf(bool stored);
  TPropInfo& ReadOnly();
};

using TPropertyTable = std::vector<TPropInfo>;

// The base table followed by `own`.
TPropertyTable InheritProperties(const TPropertyTable& base, std::vector<TPropInfo> own);

// Declares ClassName(), Properties() and the static PropertyTable() that the
// class defines in its source file.
#define ZEM_CLASS(ClassNameToken)                                                \
 public:                                                                         \
  static constexpr const char* StaticClassName = #ClassNameToken;                \
  std::string ClassName() const override { return #ClassNameToken; }           \
  const TPropertyTable& Properties() const override { return PropertyTable(); } \
  static const TPropertyTable& PropertyTable();                                  \
                                                                                 \
 private:

// Base of everything the options mechanism stores.
class TZemPersistent {
 public:
  static constexpr const char* StaticClassName = "TZemPersistent";
  virtual ~TZemPersistent() = default;
  virtual std::string ClassName() const { return StaticClassName; }
  virtual const TPropertyTable& Properties() const;
};

// A list of 8-bit strings, stored as the value names of its key.
class TZemStringList : public TZemPersistent {
 public:
  static constexpr const char* StaticClassName = "TZemStringList";
  std::string ClassName() const override { return StaticClassName; }
  std::vector<std::string> Lines;
};

// A list of wide strings (UTF-8 here), stored like TZemStringList.
class TZemWideStringList : public TZemPersistent {
 public:
  static constexpr const char* StaticClassName = "TZemWideStringList";
  std::string ClassName() const override { return StaticClassName; }
  std::vector<std::string> Lines;
};

// An item of a TZemCollection; descendants add properties.
class TZemCollectionItem : public TZemPersistent {
 public:
  static constexpr const char* StaticClassName = "TZemCollectionItem";
  std::string ClassName() const override { return StaticClassName; }
};

// An owned, ordered list of items of one registered item class (descendants
// of it may be mixed in). Stored as "ClassName" plus one subkey per item.
class TZemCollection : public TZemPersistent {
 public:
  static constexpr const char* StaticClassName = "TZemCollection";
  // `itemClassName` must be registered (RegisterZemClass) and name a
  // TZemCollectionItem descendant.
  explicit TZemCollection(std::string itemClassName = TZemCollectionItem::StaticClassName);
  std::string ClassName() const override { return StaticClassName; }

  const std::string& ItemClassName() const { return FItemClassName; }
  size_t Count() const { return FItems.size(); }
  TZemCollectionItem* Item(size_t index) const { return FItems.at(index).get(); }
  // Appends a new item of the item class; raises when it is not registered.
  TZemCollectionItem* Add();
  // Appends an item of the registered class `className`; raises when that
  // class is unknown or no collection item.
  TZemCollectionItem* AddOfClass(const std::string& className);
  TZemCollectionItem* AddItem(std::unique_ptr<TZemCollectionItem> item);
  void Clear() { FItems.clear(); }

 private:
  std::string FItemClassName;
  std::vector<std::unique_ptr<TZemCollectionItem>> FItems;
};

// Component base: an owner (not owning: the creator frees a component), a
// Name (not stored) and a Tag (stored).
class TZemComponent : public TZemPersistent {
  ZEM_CLASS(TZemComponent)
 public:
  explicit TZemComponent(TZemComponent* owner = nullptr) : FOwner(owner) {}
  TZemComponent* Owner() const { return FOwner; }
  std::string Name;
  int32_t Tag = 0;

 private:
  TZemComponent* FOwner;
};

// ---------------------------------------------------------------------------
// Class registry: objects created by class name (compared case-insensitively).

using TZemClassFactory = std::function<std::unique_ptr<TZemPersistent>()>;
void RegisterZemClass(const std::string& className, TZemClassFactory factory);
template <typename T>
void RegisterZemClass() {
  RegisterZemClass(T::StaticClassName, [] { return std::unique_ptr<TZemPersistent>(std::make_unique<T>()); });
}
bool ZemClassRegistered(const std::string& className);
// A new object of the registered class; raises std::runtime_error
// "Class <name> not found" for an unknown name.
std::unique_ptr<TZemPersistent> CreateZemObject(const std::string& className);

// ---------------------------------------------------------------------------
// Property builders: TProps<T>::Integer("Name", &T::Field) and friends.

// A property descriptor while it is being declared: adds a stored predicate
// on the declaring class T.
template <typename T>
struct TPropDecl : TPropInfo {
  TPropDecl& StoredIf(bool stored) {
    TPropInfo::StoredIf(stored);
    return *this;
  }
  // `predicate` is a callable or a const member function taking `const T&`.
  template <typename F>
    requires(std::is_invocable_r_v<bool, F, const T&> && !std::is_same_v<std::decay_t<F>, bool>)
  TPropDecl& StoredIf(F predicate) {
    Stored = TStored::Predicate;
    StoredPredicate = [predicate](const TZemPersistent& o) {
      return static_cast<bool>(std::invoke(predicate, static_cast<const T&>(o)));
    };
    return *this;
  }
  TPropDecl& ReadOnly() {
    TPropInfo::ReadOnly();
    return *this;
  }
};

template <typename T>
struct TProps {
  template <typename G, typename S = std::nullptr_t>
  static TPropDecl<T> Integer(std::string name, G get, S set = nullptr) {
    return Ordinal<int32_t>(std::move(name), TPropKind::Integer, get, set);
  }
  template <typename G, typename S = std::nullptr_t>
  static TPropDecl<T> Boolean(std::string name, G get, S set = nullptr) {
    return Ordinal<bool>(std::move(name), TPropKind::Boolean, get, set);
  }
  // E is the enumeration type; stored as its ordinal.
  template <typename E, typename G, typename S = std::nullptr_t>
  static TPropDecl<T> Enum(std::string name, G get, S set = nullptr) {
    return Ordinal<E>(std::move(name), TPropKind::Enumeration, get, set);
  }
  template <typename E>
  static TPropDecl<T> Enum(std::string name, E T::*field) {
    return Ordinal<E>(std::move(name), TPropKind::Enumeration, field, nullptr);
  }
  // V is the unsigned integer type that holds the set's bits.
  template <typename V, typename G, typename S = std::nullptr_t>
  static TPropDecl<T> Set(std::string name, G get, S set = nullptr) {
    return Ordinal<V>(std::move(name), TPropKind::Set, get, set);
  }
  template <typename V>
  static TPropDecl<T> Set(std::string name, V T::*field) {
    return Ordinal<V>(std::move(name), TPropKind::Set, field, nullptr);
  }
  template <typename G, typename S = std::nullptr_t>
  static TPropDecl<T> Int64(std::string name, G get, S set = nullptr) {
    return Ordinal<int64_t>(std::move(name), TPropKind::Int64, get, set);
  }
  template <typename G, typename S = std::nullptr_t>
  static TPropDecl<T> Float(std::string name, G get, S set = nullptr) {
    TPropDecl<T> p = Base(std::move(name), TPropKind::Float);
    p.GetFloat = [get](const TZemPersistent& o) { return static_cast<double>(std::invoke(get, Self(o))); };
    p.SetFloat = Setter<double>(get, set);
    return p;
  }
  template <typename G, typename S = std::nullptr_t>
  static TPropDecl<T> String(std::string name, G get, S set = nullptr) {
    return Text(std::move(name), TPropKind::String, get, set);
  }
  template <typename G, typename S = std::nullptr_t>
  static TPropDecl<T> WideString(std::string name, G get, S set = nullptr) {
    return Text(std::move(name), TPropKind::WideString, get, set);
  }
  // An object held by std::unique_ptr<O>: loaded in place when present,
  // created by its stored "ClassName" when absent.
  template <typename O>
  static TPropDecl<T> Object(std::string name, std::unique_ptr<O> T::*field) {
    TPropDecl<T> p = Base(std::move(name), TPropKind::Object);
    p.GetObject = [field](const TZemPersistent& o) -> TZemPersistent* { return (Self(o).*field).get(); };
    p.SetObject = [field](TZemPersistent& o, std::unique_ptr<TZemPersistent> value) {
      O* typed = dynamic_cast<O*>(value.get());
      if (value && !typed) throw std::runtime_error("Invalid class " + value->ClassName());
      value.release();
      (Self(o).*field).reset(typed);
    };
    return p;
  }
  // An object embedded in the instance: always present, loaded in place.
  template <typename O>
  static TPropDecl<T> Object(std::string name, O T::*member) {
    static_assert(std::is_base_of_v<TZemPersistent, O>);
    TPropDecl<T> p = Base(std::move(name), TPropKind::Object);
    p.GetObject = [member](const TZemPersistent& o) -> TZemPersistent* {
      return const_cast<O*>(&(Self(o).*member));
    };
    return p;
  }
  // A property of a kind the mechanism ignores.
  static TPropDecl<T> Other(std::string name) { return Base(std::move(name), TPropKind::Other); }

 private:
  static const T& Self(const TZemPersistent& o) { return static_cast<const T&>(o); }
  static T& Self(TZemPersistent& o) { return static_cast<T&>(o); }
  static TPropDecl<T> Base(std::string name, TPropKind kind) {
    TPropDecl<T> p;
    p.Name = std::move(name);
    p.Kind = kind;
    return p;
  }
  // A setter from a data member (with no explicit setter) or an explicit
  // setter; empty for a getter-only property.
  template <typename V, typename G, typename S>
  static auto Setter(G get, S set) {
    using Arg = std::conditional_t<std::is_same_v<V, std::string>, const std::string&, V>;
    std::function<void(TZemPersistent&, Arg)> fn;
    if constexpr (!std::is_null_pointer_v<S>) {
      fn = [set](TZemPersistent& o, Arg v) { std::invoke(set, Self(o), v); };
    } else if constexpr (std::is_member_object_pointer_v<G>) {
      fn = [get](TZemPersistent& o, Arg v) { std::invoke(get, Self(o)) = v; };
    }
    return fn;
  }
  template <typename V, typename G, typename S>
  static TPropDecl<T> Ordinal(std::string name, TPropKind kind, G get, S set) {
    TPropDecl<T> p = Base(std::move(name), kind);
    p.GetOrdinal = [get](const TZemPersistent& o) { return static_cast<int64_t>(std::invoke(get, Self(o))); };
    auto typed = Setter<V>(get, set);
    if (typed) {
      if constexpr (std::is_same_v<V, bool>) {
        p.SetOrdinal = [typed](TZemPersistent& o, int64_t v) { typed(o, v != 0); };
      } else {
        p.SetOrdinal = [typed](TZemPersistent& o, int64_t v) { typed(o, static_cast<V>(v)); };
      }
    }
    return p;
  }
  template <typename G, typename S>
  static TPropDecl<T> Text(std::string name, TPropKind kind, G get, S set) {
    TPropDecl<T> p = Base(std::move(name), kind);
    p.GetText = [get](const TZemPersistent& o) { return std::string(std::invoke(get, Self(o))); };
    p.SetText = Setter<std::string>(get, set);
    return p;
  }
};

// ---------------------------------------------------------------------------
// TZemGlobalOptions

class TZemGlobalOptions : public TZemComponent {
  ZEM_CLASS(TZemGlobalOptions)
 public:
  // RootKey HKEY_CURRENT_USER, RegPath "Software\ZEM Software\" + the
  // application title, Name "GlobalOptions". Does not touch the registry.
  explicit TZemGlobalOptions(TZemComponent* owner = nullptr);
  ~TZemGlobalOptions() override;

  // Loads every property from RootKey\RegPath (missing values keep the
  // current value), then closes the registry object. Raises on a value of
  // the wrong type and on other registry failures.
  virtual void ReadOptions();
  // Saves every stored property in one transaction: on failure the values
  // saved before stay whole. One repetition of the whole save after
  // 200-999 ms on a registry error; the registry object stays open. Raises
  // ERegistryException when the repetition fails too.
  virtual void WriteOptions();

  const std::string& RegPath() const { return FRegPath; }
  platform::TRootKey RootKey() const { return FRootKey; }
  // Store the new value and close the registry object.
  void SetRegPath(const std::string& path);
  void SetRootKey(platform::TRootKey root);

  // The open registry object, created on first use with full access and the
  // key RegPath opened (created when missing). Raises std::runtime_error
  // "TZemGlobalOptions.RegPath may not be empty." for an empty RegPath.
  // When the key cannot be opened for writing (another user's hive) it is
  // opened for reading; when it cannot be opened at all, reads answer the
  // defaults and writes raise ERegistryException.
  TZemRegIniFile& GetRegistry();
  void CloseRegistry();

  // Loads `instance` (nothing for nullptr) from `section` of the open key.
  static void LoadProperties(TZemPersistent* instance, TZemRegIniFile& registry, const std::string& section);
  // Saves `instance` (nothing for nullptr) into `section` in one batch of
  // `registry`: all of its values or none. With `retryAllowed` a registry
  // error leads to one more complete attempt after a random wait of
  // 200-999 ms; other errors propagate at once. Called while `registry` is
  // in a batch already (a nested object, an item), the values join that
  // batch and any error goes to the save that began it, which repeats or
  // undoes everything.
  static void SaveProperties(TZemPersistent* instance, TZemRegIniFile& registry, bool retryAllowed,
                             const std::string& section);

 private:
  platform::TRootKey FRootKey = platform::HKEY_CURRENT_USER;
  std::string FRegPath;
  std::unique_ptr<TZemRegIniFile> FRegistry;
};
