// Windows error codes and the per-thread last error.
#include "WinError.h"

#include <cerrno>

namespace platform {

namespace {
// Each thread has its own copy, starting at ERROR_SUCCESS, so one thread's failure never shows up
// in another's GetLastError.
thread_local long tLastError = ERROR_SUCCESS;
}

// Answers only what the calling thread last stored; it is not cleared by reading.
long GetLastError() noexcept { return tLastError; }

void SetLastError(long code) noexcept { tLastError = code; }

// The mapping is many-to-one. Several errno values share a code, so the original errno cannot be
// recovered from the result.
long ErrnoToWinError(int errnoValue) noexcept {
  switch (errnoValue) {
    // Zero maps to ERROR_SUCCESS, so calling this with no failure pending stores success.
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Both the per-process and the system-wide open-file limits map to the same code.
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    // A read-only file system is reported as access denied, like a permission failure.
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // EIO maps to the write fault code whatever the operation was.
    case EIO: return ERROR_WRITE_FAULT;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    // EEXIST maps to ERROR_ALREADY_EXISTS, not ERROR_FILE_EXISTS.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL:
    // An over-long name is reported as an invalid parameter.
    case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    // Running out of space and exceeding a quota are both reported as a full disk.
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    // Any errno without a case, for example ENOTCONN, gives ERROR_INVALID_FUNCTION.
    default: return ERROR_INVALID_FUNCTION;
  }
}

long SetLastErrorFromErrno() noexcept {
  // Errno is read once, at the time of the call, so this must run before anything else can
  // overwrite it.
  long code = ErrnoToWinError(errno);
  // Stores straight into the thread's slot, with the same effect as SetLastError.
  tLastError = code;
  return code;
}

// The answer points into a static table, so it stays valid for the whole run and must not be
// freed.
const char* WinErrorText(long code) noexcept {
  struct TEntry {
    long Code;
    const char* Text;
  };
  // Constant-initialised, so lookups need no setup and do not allocate.
  static constexpr TEntry kTexts[] = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
      {ERROR_READ_FAULT, "The system cannot read from the specified device."},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_BADDB, "The configuration registry database is corrupt."},
      {ERROR_CANTWRITE, "The configuration registry key could not be written."},
      {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
      {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
      {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
      {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
      {ERROR_SERVICE_DISABLED,
       "The service cannot be started, either because it is disabled or because it has no enabled devices "
       "associated with it."},
      {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
      {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
      {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
      {ERROR_SERVICE_LOGON_FAILED, "The service did not start due to a logon failure."},
      {ERROR_SERVICE_EXISTS, "The specified service already exists."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
      {ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
  };
  // Linear search; the first entry with an equal code wins.
  for (const TEntry& entry : kTexts)
    if (entry.Code == code) return entry.Text;
  // Codes without an entry, such as ERROR_LOGON_FAILURE, answer null, so callers must check before
  // printing.
  return nullptr;
}

}  // namespace platform
