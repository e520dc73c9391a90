// Shared libraries loaded at run time: the stand-in for LoadLibrary and GetProcAddress.
//
// TDynamicLibrary holds one dlopen handle. Load takes a path (a name with a
// slash is loaded from exactly there) or a bare name (searched the way the
// system's loader searches: LD_LIBRARY_PATH, the cache, the default
// folders). Libraries are loaded with every symbol resolved at once and kept
// private to the handle; they stay mapped after Free (RTLD_NODELETE), because
// a library with its own global state and threads cannot be unmapped safely
// while other parts of the process may still call into it.
//
// Failures answer false or null, and LastErrorText() holds the loader's own
// text of the last failure of this handle.
#pragma once

#include <string>

namespace platform {

class TDynamicLibrary {
 public:
  TDynamicLibrary() = default;
  ~TDynamicLibrary();
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Loads the library (a held one is freed first). True on success; false
  // with LastErrorText() saying why (missing file, not a library, missing
  // dependency, wrong architecture).
  bool Load(const std::string& pathOrName);
  bool IsLoaded() const noexcept { return FHandle != nullptr; }
  // The address of an exported symbol; null when the library does not export
  // it or nothing is loaded (LastErrorText() set).
  void* Symbol(const char* name);
  // The full path of the loaded file as the loader found it; empty when
  // nothing is loaded.
  std::string FileName() const;
  // Releases the handle; nothing happens when nothing is held.
  void Free() noexcept;
  const std::string& LastErrorText() const noexcept { return FLastErrorText; }

 private:
  void* FHandle = nullptr;
  std::string FLastErrorText;
};

}  // namespace platform
