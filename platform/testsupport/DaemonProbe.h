// Daemon probes for tests: PING over the spamd protocol, log lines, daemons by working folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Process.h"

namespace daemonprobe {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One PING over the spamd protocol; the status line, or empty.
inline std::string Ping(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "PING SPAMC/1.5\r\n\r\n";
    if (write(fd, request, sizeof request - 1) > 0) {
      char buffer[128];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) answer.assign(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return answer.substr(0, answer.find('\r'));
}

inline bool WaitForPong(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Ping(port) == "SPAMD/1.5 0 PONG") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline int CountLines(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

// The processes of a name whose working folder is `folder`. A daemon's child
// carries the daemon's name for a moment after it is forked; it is no daemon.
inline std::vector<pid_t> ProcessesIn(const char* name, const std::string& folder) {
  std::vector<pid_t> found;
  const std::vector<platform::TProcessEntry> daemons = platform::FindProcessesByName("spamd");
  for (const platform::TProcessEntry& entry : platform::FindProcessesByName(name)) {
    if (std::any_of(daemons.begin(), daemons.end(),
                    [&](const platform::TProcessEntry& d) { return d.Pid == entry.ParentPid; }))
      if (std::string_view(name) == "spamd") continue;
    std::error_code ec;
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(entry.Pid) + "/cwd", ec), folder, ec))
      found.push_back(entry.Pid);
  }
  return found;
}
inline std::vector<pid_t> DaemonsIn(const std::string& folder) { return ProcessesIn("spamd", folder); }
inline std::vector<pid_t> ChildrenIn(const std::string& folder) { return ProcessesIn("spamd child", folder); }


}  // namespace daemonprobe
