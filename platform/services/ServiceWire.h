// Private to the service stand-in: the packets between clients, the monitor
// and the service program, and small socket helpers.
//
// All channels are SOCK_SEQPACKET Unix-domain sockets, so one send is one
// message. A message is a list of fields separated by '\0'.
//   client -> monitor   "QUERY" | "CONTROL" code | "START" arg...
//   monitor -> client   error, state, pid, controls accepted, exit code
//   monitor -> service  "ARGS" arg... (first message) | "CONTROL" code
//   service -> monitor  "STATE" state, controls accepted
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::servicewire {

// Environment of a service program started by its monitor.
inline constexpr const char* kEnvServiceName = "MAILVANE_SERVICE_NAME";
inline constexpr const char* kEnvControlFd = "MAILVANE_SERVICE_CONTROL_FD";

// Sends one message; false on error (errno set).
bool SendFields(int fd, const std::vector<std::string>& fields);
// Receives one message (the sockets are SOCK_SEQPACKET). Answers 1 with the
// fields, 0 at end of stream, -1 on error or when nothing came within
// timeoutMs (-1 = wait for ever). A message over 64 KiB is consumed and
// answered as 1 with no fields: a whole message has at least one.
int ReceiveFields(int fd, std::vector<std::string>& fields, int timeoutMs);

// Parses a decimal field; false when it is not a number that fits.
bool ParseNumber(std::string_view text, uint32_t& number);

// One message from its fields, and back: SplitFields(JoinFields(f)) == f for
// any non-empty list, JoinFields(SplitFields(m)) == m for any message. A
// message without '\0' is one field; an empty message one empty field.
std::string JoinFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitFields(std::string_view message);

// A client's request to the monitor, decoded.
enum class TClientRequestKind { Invalid, Query, Control, Start };
struct TClientRequest {
  TClientRequestKind Kind = TClientRequestKind::Invalid;
  uint32_t Control = 0;           // Control: the control code
  std::vector<std::string> Args;  // Start: the service's arguments
};
// "QUERY" (later fields ignored), "CONTROL" and a decimal code that fits in
// 32 bits (later fields ignored), "START" and the arguments. Anything else,
// "CONTROL" without a valid code included, is Invalid. Never fails.
TClientRequest DecodeClientRequest(const std::vector<std::string>& fields);
TClientRequest DecodeClientRequest(std::string_view message);
// The request's word for the log ("QUERY", "CONTROL", "START"); "an invalid
// request" for Invalid, so that no byte from the client reaches the log.
const char* ClientRequestWord(TClientRequestKind kind);

// The service name as used in file names (lower case).
std::string FileNameOf(std::string_view serviceName);
std::string SocketPathOf(std::string_view serviceName);  // in ServiceRunFolder
std::string LockPathOf(std::string_view serviceName);

// True for names the database accepts (see Services.h).
bool IsValidServiceName(std::string_view name);

// Creates a folder and its parents (mode for the ones it creates).
bool MakeFolders(const std::string& path, unsigned mode);

// The account a service runs under: "" for the system account
// ("LocalSystem", "" and the like), else the local user name.
std::string AccountUserName(std::string_view objectName);

}  // namespace platform::servicewire
