// Shared libraries loaded at run time, over dlopen/dlsym/dlinfo.
#include "DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>

namespace platform {

namespace {
// dlerror() returns and clears the pending loader error; when there is none it returns null and
// the fallback text is used.
std::string DlErrorText(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}
}  // namespace

TDynamicLibrary::~TDynamicLibrary() { Free(); }

bool TDynamicLibrary::Load(const std::string& pathOrName) {
  // A held library is freed first, so a failed Load leaves nothing loaded.
  Free();
  if (pathOrName.empty()) {
    FLastErrorText = "no library name given";
    return false;
  }
  ::dlerror();
  // The dlerror() call just before clears any stale error, so a failure here is reported with this
  // dlopen's own text.
  FHandle = ::dlopen(pathOrName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (FHandle == nullptr) {
    FLastErrorText = DlErrorText("cannot load the library");
    return false;
  }
  FLastErrorText.clear();
  return true;
}

void* TDynamicLibrary::Symbol(const char* name) {
  if (FHandle == nullptr) {
    FLastErrorText = "no library loaded";
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(FHandle, name);
  if (address == nullptr) FLastErrorText = DlErrorText("symbol not found");
  return address;
}

std::string TDynamicLibrary::FileName() const {
  if (FHandle == nullptr) return {};
  struct link_map* map = nullptr;
  // Any dlinfo failure or missing link map gives an empty name, just as when nothing is loaded.
  if (::dlinfo(FHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
  return map->l_name;
}

void TDynamicLibrary::Free() noexcept {
  if (FHandle == nullptr) return;
  ::dlclose(FHandle);
  // Clearing the handle makes a second Free, or the destructor after Free, do nothing.
  FHandle = nullptr;
}

}  // namespace platform
