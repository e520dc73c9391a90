// Windows error codes and the per-thread "last error", for code that reports
// failures the way the Windows API does (a Boolean result, then the code).
#pragma once

namespace platform {

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_INVALID_FUNCTION = 1;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_PATH_NOT_FOUND = 3;
inline constexpr long ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_HANDLE = 6;
inline constexpr long ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr long ERROR_WRITE_FAULT = 29;
inline constexpr long ERROR_READ_FAULT = 30;
inline constexpr long ERROR_SHARING_VIOLATION = 32;
inline constexpr long ERROR_NOT_SUPPORTED = 50;
inline constexpr long ERROR_FILE_EXISTS = 80;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_DISK_FULL = 112;
inline constexpr long ERROR_INVALID_NAME = 123;
inline constexpr long ERROR_DIR_NOT_EMPTY = 145;
inline constexpr long ERROR_ALREADY_EXISTS = 183;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_MORE_ITEMS = 259;
inline constexpr long ERROR_BADDB = 1009;
inline constexpr long ERROR_CANTWRITE = 1013;
inline constexpr long ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr long ERROR_KEY_DELETED = 1018;
inline constexpr long ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr long ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr long ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr long ERROR_SERVICE_DISABLED = 1058;
inline constexpr long ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr long ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr long ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr long ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr long ERROR_SERVICE_EXISTS = 1073;
inline constexpr long ERROR_LOGON_FAILURE = 1326;
inline constexpr long ERROR_NONE_MAPPED = 1332;
inline constexpr long ERROR_INVALID_DATATYPE = 1804;
inline constexpr long ERROR_TIMEOUT = 1460;
inline constexpr long RPC_S_SERVER_UNAVAILABLE = 1722;

// The calling thread's last error, as GetLastError/SetLastError keep it.
long GetLastError() noexcept;
void SetLastError(long code) noexcept;

// The Windows code closest to a POSIX errno value (ERROR_INVALID_FUNCTION
// when there is no close match).
long ErrnoToWinError(int errnoValue) noexcept;

// Sets the last error from errno and returns it.
long SetLastErrorFromErrno() noexcept;

// The system's message text for a code above ("Access is denied."), the one
// table of these texts; null for a code it has no text for.
const char* WinErrorText(long code) noexcept;

}  // namespace platform
