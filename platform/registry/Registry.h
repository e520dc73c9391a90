// Registry stand-in: hierarchical keys with typed values, stored in SQLite.
//
// Keeps the semantics that settings code written for a registry relies on:
// three hives (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, the
// last being HKEY_LOCAL_MACHINE\Software\Classes), key paths separated by
// backslashes and compared case-insensitively (the stored spelling is kept),
// value types REG_SZ / REG_EXPAND_SZ / REG_BINARY / REG_DWORD, and results as
// Windows error codes (ERROR_SUCCESS on success).
//
// Storage: one SQLite file per hive. HKEY_CURRENT_USER lives in
// ${XDG_CONFIG_HOME:-$HOME/.config}/mailvane/registry/HKCU.sqlite (mode 0600),
// HKEY_LOCAL_MACHINE in /var/lib/mailvane/registry/HKLM.sqlite (mode 0644),
// which only root may write: another process gets ERROR_ACCESS_DENIED when it
// asks for write access, and may still read. The environment variable
// MAILVANE_REGISTRY_DIR moves both hives into one folder (tests, a local
// demo); there, write access follows the files' permissions. Every write is
// one SQLite transaction (rollback journal, 30 s busy time-out), so a failed
// write leaves nothing half-written, and several processes may write the same
// hive at once; TRegBatch groups many writes into one transaction. The
// rollback journal (not a write-ahead log) lets users who may not write the
// machine hive still read it: a reader needs no file of its own beside it. A
// hive file is created on first use.
//
// Threads: handles may be used from several threads at once (one handle per
// thread); calls on one hive are serialised inside the library.
//
// Strings are UTF-8 in the API. REG_SZ and REG_EXPAND_SZ data are stored as
// UTF-16LE with a terminating null, as the raw-data calls show them; the
// string calls convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Unicode.h"
#include "WinError.h"

namespace platform {

enum TRegValueType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
};

// Root keys carry the Windows handle numbers so that they can be stored and
// compared as integers.
enum class TRootKey : uint32_t {
  ClassesRoot = 0x80000000u,
  CurrentUser = 0x80000001u,
  LocalMachine = 0x80000002u,
};
inline constexpr TRootKey HKEY_CLASSES_ROOT = TRootKey::ClassesRoot;
inline constexpr TRootKey HKEY_CURRENT_USER = TRootKey::CurrentUser;
inline constexpr TRootKey HKEY_LOCAL_MACHINE = TRootKey::LocalMachine;

// Access masks. Only the read/write distinction is enforced; KEY_WOW64_64KEY
// is accepted and ignored (there is one view of the registry here).
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

struct TRegKeyInfo {
  uint32_t SubKeyCount = 0;
  uint32_t ValueCount = 0;
  uint32_t MaxSubKeyLen = 0;    // longest subkey name, in UTF-16 code units
  uint32_t MaxValueNameLen = 0; // longest value name, in UTF-16 code units
  uint32_t MaxValueLen = 0;     // largest value data, in bytes
};

// An open key. Move-only; closes itself when destroyed.
class TRegKey {
 public:
  TRegKey();
  ~TRegKey();
  TRegKey(TRegKey&&) noexcept;
  TRegKey& operator=(TRegKey&&) noexcept;
  TRegKey(const TRegKey&) = delete;
  TRegKey& operator=(const TRegKey&) = delete;

  // Opens an existing key below a root ("" opens the root itself).
  // ERROR_FILE_NOT_FOUND when it does not exist; ERROR_ACCESS_DENIED when
  // write access is asked for on a hive this process may not write.
  static long Open(TRootKey root, std::string_view path, uint32_t access, TRegKey& key);
  // Opens a key, creating it and its missing parents. *created (if given)
  // tells whether the key was new.
  static long Create(TRootKey root, std::string_view path, uint32_t access, TRegKey& key,
                     bool* created = nullptr);
  // The same relative to this key.
  long OpenSubKey(std::string_view path, uint32_t access, TRegKey& key) const;
  long CreateSubKey(std::string_view path, uint32_t access, TRegKey& key,
                    bool* created = nullptr) const;

  bool IsOpen() const;
  void Close();
  TRootKey Root() const;
  std::string Path() const;  // the path below the root, as stored

  // Raw value access. name "" is the key's default value.
  // ERROR_FILE_NOT_FOUND for a missing value; ERROR_KEY_DELETED when the key
  // was deleted after it was opened.
  long QueryValue(std::string_view name, uint32_t* type, std::vector<uint8_t>* data) const;
  long SetValue(std::string_view name, uint32_t type, const void* data, size_t size);

  // Strings in UTF-8. QueryString fails with ERROR_INVALID_DATATYPE unless
  // the value is REG_SZ or REG_EXPAND_SZ; the text ends at the first null.
  long QueryString(std::string_view name, std::string& text, uint32_t* type = nullptr) const;
  long SetString(std::string_view name, std::string_view text, uint32_t type = REG_SZ);
  // QueryDword fails with ERROR_INVALID_DATATYPE unless the value is REG_DWORD.
  long QueryDword(std::string_view name, uint32_t& number) const;
  long SetDword(std::string_view name, uint32_t number);

  // Changes (SetValue, SetString, SetDword, DeleteValue, DeleteSubKey) need
  // a handle opened with write access: ERROR_ACCESS_DENIED otherwise.
  // DeleteValue: ERROR_FILE_NOT_FOUND when the value does not exist.
  long DeleteValue(std::string_view name);
  // Deletes the subkey and everything below it. ERROR_FILE_NOT_FOUND when it
  // does not exist; ERROR_INVALID_PARAMETER for an empty path.
  long DeleteSubKey(std::string_view path);

  // Names in stored spelling. Values come in the order they were first
  // written (a value written again keeps its place; one deleted and written
  // again goes last), subkeys sorted case-insensitively, as the Windows
  // registry enumerates them.
  long EnumValueNames(std::vector<std::string>& names) const;
  long EnumSubKeyNames(std::vector<std::string>& names) const;
  long QueryInfo(TRegKeyInfo& info) const;

  struct TImpl;  // defined in Registry.cpp

 private:
  std::unique_ptr<TImpl> FImpl;
};

// A group of changes to one hive that take effect together or not at all.
//
// While a batch is active, every change this thread makes to its hive, through
// any handle (SetValue and the calls built on it, DeleteValue, Create and
// CreateSubKey of a new key, DeleteSubKey, RegDeleteTree), joins the batch;
// other threads of this process wait for the hive until the batch ends, and
// other processes see the hive as it was until the commit. A change that
// fails inside a batch changes nothing itself and leaves the batch active:
// the caller decides whether to go on or to roll back.
//
// Batches nest: Begin while this thread holds a batch on the same hive joins
// that batch; the inner Commit hands its changes to the outer batch (only the
// outermost Commit makes them lasting, in one synced write), the inner
// Rollback undoes only its own changes. End inner batches before outer ones,
// on the thread that began them. Destroying an active batch rolls it back.
// HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE are one hive.
class TRegBatch {
 public:
  TRegBatch();
  ~TRegBatch();
  TRegBatch(const TRegBatch&) = delete;
  TRegBatch& operator=(const TRegBatch&) = delete;

  // ERROR_SUCCESS: the batch is active. ERROR_ACCESS_DENIED when this process
  // may not write the hive, ERROR_SHARING_VIOLATION when another process
  // keeps it busy past the busy time-out, ERROR_INVALID_FUNCTION when this
  // batch is active already; the batch stays inactive then.
  long Begin(TRootKey root);
  // Ends the batch. ERROR_SUCCESS: its changes are lasting (outermost batch)
  // or part of the outer batch. On failure every change of the batch is
  // undone. ERROR_INVALID_FUNCTION when the batch is not active.
  long Commit();
  // Ends the batch and undoes its changes; nothing when not active.
  void Rollback();
  bool Active() const { return FImpl != nullptr; }

  struct TImpl;  // defined in Registry.cpp

 private:
  std::unique_ptr<TImpl> FImpl;
};

// Deletes a key below a root and everything below it. ERROR_FILE_NOT_FOUND
// when it does not exist; ERROR_INVALID_PARAMETER for an empty path.
long RegDeleteTree(TRootKey root, std::string_view path);

// The folder that holds the hive files (MAILVANE_REGISTRY_DIR when set).
std::string RegistryFolderFor(TRootKey root);

// Fault injection for tests: the next `count` writes (any call that changes
// a hive) fail with `error` and change nothing; count -1 makes the fault
// lasting, count 0 (or error ERROR_SUCCESS) clears it. Process-wide. Each
// call also resets the count that RegWriteFaultHits reports. Inside a batch
// each change counts as one write (beginning and committing a batch are
// none), so a refused change leaves the batch to its caller as any failed
// change does.
void RegSetWriteFault(long error, int count);
// How many writes the injected fault has refused since the last
// RegSetWriteFault call.
long RegWriteFaultHits();

// The case folding that key and value names are compared by (ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic capitals to small letters).
std::string RegFoldCase(std::string_view text);

}  // namespace platform
