// Helpers for every module's tests: a temporary home with the MAILVANE_*
// variables, environment guards, temporary folders, a free loopback port and
// whole-file reads and writes. Only test programs link this library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// Sets or clears environment variables and restores their earlier values
// (or their absence) when it goes.
class TEnvGuard {
 public:
  TEnvGuard() = default;
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;
  ~TEnvGuard();
  // Sets `name` to `value`; a null value removes the variable.
  void Set(const std::string& name, const char* value);
  void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }

 private:
  std::map<std::string, std::optional<std::string>> FSaved;
};

// A new private folder (0700) in the temporary folder, removed with all its
// contents when the object goes. Throws std::runtime_error when it cannot be
// made.
class TTempFolder {
 public:
  explicit TTempFolder(std::string_view prefix = "mailvane-test");
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  ~TTempFolder();
  const std::string& Path() const { return FPath; }
  // `relative` inside the folder (not created).
  std::string File(std::string_view relative) const;

 private:
  std::string FPath;
};

// A temporary home for one test: a private folder that is HOME, with every
// per-user and machine-wide location of the product inside it, restored
// when the object goes:
//   HOME                      the folder
//   XDG_CONFIG_HOME           <home>/.config
//   MAILVANE_REGISTRY_DIR     <home>/registry
//   MAILVANE_MACHINE_ROOT     <home>/machine
//   MAILVANE_SERVICE_RUN_DIR  <home>/run
//   MAILVANE_EVENTLOG_FILE    <home>/events.log
//   MAILVANE_DEBUGLOG_FILE    <home>/debug.log
// The folders are not created; the product creates what it needs. Tests
// that want another layout change a variable with Env().
class TTempHome {
 public:
  explicit TTempHome(std::string_view prefix = "mailvane-home");
  const std::string& Path() const { return FFolder.Path(); }
  std::string File(std::string_view relative) const { return FFolder.File(relative); }
  TEnvGuard& Env() { return FEnv; }

 private:
  TTempFolder FFolder;
  TEnvGuard FEnv;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (the kernel
// picks it). Another program may take it meanwhile: callers that start a
// daemon on it retry with a new port when the start fails.
int FreeLoopbackPort();

// The whole content of a file as bytes; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes `bytes` as the whole content of `path` (created or replaced, with
// any missing parent folders); false when it cannot be written.
bool WriteFileText(const std::string& path, std::string_view bytes);

}  // namespace testsupport
