// Helpers for every module's tests: temporary home, environment, folders, ports, files.
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

// Restores each variable that Set touched to what it held before the first Set of it: setenv for a
// saved value, unsetenv when it had been absent. The map holds each name once, so each variable is
// restored exactly once, in name order.
TEnvGuard::~TEnvGuard() {
  for (const auto& [name, value] : FSaved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void TEnvGuard::Set(const std::string& name, const char* value) {
  // Only the first Set of a name saves its earlier state, so a variable set twice is still
  // restored to its value from before the guard, not to the value of the first Set.
  if (!FSaved.count(name)) {
    const char* old = std::getenv(name.c_str());
    FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

TTempFolder::TTempFolder(std::string_view prefix) {
  // /tmp rather than TMPDIR: socket paths inside must fit sun_path.
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so FPath gets the
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder: " + std::string(std::strerror(errno)));
  FPath = pattern;
}

TTempFolder::~TTempFolder() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind without notice.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

std::string TTempFolder::File(std::string_view relative) const { return FPath + "/" + std::string(relative); }

// FFolder is declared before FEnv, so the folder exists before any variable points into it; on
// destruction FEnv restores the environment first, then the folder is removed.
TTempHome::TTempHome(std::string_view prefix) : FFolder(prefix) {
  FEnv.Set("HOME", Path());
  FEnv.Set("XDG_CONFIG_HOME", File(".config"));
  FEnv.Set("MAILVANE_REGISTRY_DIR", File("registry"));
  FEnv.Set("MAILVANE_MACHINE_ROOT", File("machine"));
  FEnv.Set("MAILVANE_SERVICE_RUN_DIR", File("run"));
  FEnv.Set("MAILVANE_EVENTLOG_FILE", File("events.log"));
  FEnv.Set("MAILVANE_DEBUGLOG_FILE", File("debug.log"));
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Answers 0
// when socket, bind or getsockname fails. The socket is closed before returning, so the port is
// free only at that moment.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // When the file could not be opened, nothing is extracted and the result is empty.
  s << in.rdbuf();
  return s.str();
}

bool WriteFileText(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // Errors here are ignored; when a parent cannot be made, for example because a file named like
  // it exists, opening the file fails and the result is false.
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checking after close also catches a failure while the buffered bytes are flushed.
  return !out.fail();
}

}  // namespace testsupport
