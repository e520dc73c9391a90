// Service control stand-in: the service database and the control API.
//
// Services are described in the registry stand-in under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>:
//   ImagePath       REG_EXPAND_SZ  program path (double-quoted when it holds a
//                                  blank) followed by its arguments
//   ObjectName      REG_SZ         account: "LocalSystem" or empty = root,
//                                  ".\user" or "user" = that local user
//   DisplayName     REG_SZ
//   Description     REG_SZ         (only when set)
//   Start           REG_DWORD      2 auto, 3 demand, 4 disabled
//   Type            REG_DWORD      0x10, a program in its own process
//   FailureActions  REG_BINARY     see TServiceFailureActions below
//
// A started service runs under a small monitor process, mailvane-servicehost,
// which is the "service control manager" of that one service: it spawns the
// service program (under its account when the monitor runs as root), keeps
// the state the service reports, answers queries and forwards controls over a
// Unix-domain socket "<run folder>/<name>.sock", and applies the failure
// actions when the program ends without having reported "stopped". See
// ServiceRunFolder for where the sockets live.
//
// Every call answers a Windows error code (ERROR_SUCCESS on success) and also
// leaves it in the calling thread's last error. Service names are compared
// case-insensitively and must not be empty, longer than 256 characters, or
// hold '/', '\' or control characters (ERROR_INVALID_NAME).
//
// Rights: reading (query status, query configuration) is open to everyone.
// Anything that changes a service (create, delete, change configuration,
// start, stop, pause, continue) needs the right to write the service database
// (root, or the owner of a private registry folder given by
// MAILVANE_REGISTRY_DIR); opening a handle with such rights otherwise fails
// with ERROR_ACCESS_DENIED. The monitor itself accepts controls only from
// root, its own user and the service's account (checked by the peer's
// credentials on the socket).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "WinError.h"

namespace platform {

// Service states, with the Windows numbers.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Control codes for ControlService.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

// Controls a service accepts (TServiceStatus::ControlsAccepted).
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

// Start types and the one service type.
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

// Failure action types.
inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;
inline constexpr uint32_t SC_ACTION_REBOOT = 2;
inline constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;

// Access rights. Read rights are granted to everyone; the others need write
// access to the service database (see above).
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t GENERIC_READ = 0x80000000u;

struct TServiceStatus {
  uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t CurrentState = 0;      // 1..7; 0 only when nothing could be asked
  uint32_t ControlsAccepted = 0;  // SERVICE_ACCEPT_* while it runs
  uint32_t ProcessId = 0;         // the service program's pid; 0 when stopped
  uint32_t Win32ExitCode = 0;     // exit status of the last run (128 + signal
                                  // number when killed); 0 = clean
};

struct TServiceConfig {
  uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t StartType = SERVICE_DEMAND_START;
  std::string BinaryPathName;    // ImagePath as stored: program and arguments
  std::string ServiceStartName;  // ObjectName; "LocalSystem" when empty
  std::string DisplayName;
  std::string Description;       // empty when none was set
};

struct TServiceAction {
  uint32_t Type = SC_ACTION_NONE;  // SC_ACTION_*
  uint32_t Delay = 0;              // milliseconds before the action
};

// What the monitor does when the service program ends without having
// reported "stopped". The n-th failure within ResetPeriod seconds of the
// previous one uses Actions[n-1]; failures past the end repeat the last
// action; no action means none. Restart starts the program again after the
// delay. Run command runs Command (split like ImagePath, no shell) after the
// delay and does not restart. Reboot is logged and otherwise treated as none:
// the stand-in never reboots the machine.
//
// Stored as REG_BINARY, all integers 32-bit little-endian:
//   ResetPeriod, action count n, n pairs (Type, Delay),
//   byte length + UTF-8 bytes of RebootMsg, byte length + UTF-8 of Command.
struct TServiceFailureActions {
  uint32_t ResetPeriod = 0;  // seconds
  std::string RebootMsg;
  std::string Command;
  std::vector<TServiceAction> Actions;
};

// Encodes and decodes the REG_BINARY form above. Decode answers false (and
// leaves `actions` untouched) for data that is cut short or too long.
std::vector<uint8_t> EncodeFailureActions(const TServiceFailureActions& actions);
bool DecodeFailureActions(const std::vector<uint8_t>& data, TServiceFailureActions& actions);

// The service manager of one machine (an SC_HANDLE of the manager).
class TSCManager {
 public:
  bool IsOpen() const { return FOpen; }
  uint32_t Access() const { return FAccess; }
  void Close() { FOpen = false; }

 private:
  friend long OpenSCManager(std::string_view, uint32_t, TSCManager&);
  friend struct TServiceHandleAccess;
  bool FOpen = false;
  uint32_t FAccess = 0;
};

// One service (an SC_HANDLE of a service). Copyable; closing is forgetting.
class TServiceHandle {
 public:
  bool IsOpen() const { return !FName.empty(); }
  const std::string& Name() const { return FName; }  // as stored in the database
  uint32_t Access() const { return FAccess; }
  void Close() { FName.clear(); }

 private:
  friend struct TServiceHandleAccess;
  std::string FName;
  uint32_t FAccess = 0;
};

struct TServiceCreateInfo {
  std::string Name;
  std::string DisplayName;                  // the name when empty
  uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t StartType = SERVICE_DEMAND_START;
  std::string BinaryPathName;               // program path (quoted if needed) and arguments
  std::string ServiceStartName;             // empty = LocalSystem
};

// Opens the manager of `machine`: "" or "localhost" (any case) is this
// machine. Any other name answers RPC_S_SERVER_UNAVAILABLE: there is no
// remote service control here. Write rights (create) need write access to
// the service database, else ERROR_ACCESS_DENIED.
long OpenSCManager(std::string_view machine, uint32_t access, TSCManager& manager);

// Opens an existing service. ERROR_SERVICE_DOES_NOT_EXIST when the database
// has no such service; ERROR_ACCESS_DENIED when rights beyond reading are
// asked for without write access to the database; ERROR_INVALID_HANDLE when
// the manager is not open; ERROR_INVALID_NAME for a bad name.
long OpenService(const TSCManager& manager, std::string_view name, uint32_t access,
                 TServiceHandle& service);

// Writes a new service's keys and opens it with SERVICE_ALL_ACCESS.
// ERROR_SERVICE_EXISTS when the name is taken; ERROR_INVALID_PARAMETER for
// an empty program path, a start type other than 2, 3, 4 or a type other than
// 0x10. The manager must have SC_MANAGER_CREATE_SERVICE.
long CreateService(const TSCManager& manager, const TServiceCreateInfo& info,
                   TServiceHandle& service);

// Removes the service's keys. A running service keeps running until it
// stops, and is then not restarted. Needs SERVICE_DELETE.
long DeleteService(const TServiceHandle& service);

// The current status. A service without a running monitor is stopped.
// Needs SERVICE_QUERY_STATUS or SERVICE_INTERROGATE or GENERIC_READ.
long QueryServiceStatus(const TServiceHandle& service, TServiceStatus& status);

// Starts the service: launches its monitor detached (a new session) and
// returns once the service program has been spawned (state start pending or
// later); it does not wait for the running state. `args` reach the service
// as TService::Params. ERROR_SERVICE_ALREADY_RUNNING when it runs;
// ERROR_SERVICE_DISABLED for start type 4; ERROR_FILE_NOT_FOUND or
// ERROR_ACCESS_DENIED when the program cannot be executed;
// ERROR_SERVICE_LOGON_FAILED when its account does not exist or cannot be
// taken; ERROR_SERVICE_REQUEST_TIMEOUT when the monitor does not answer in
// time. Needs SERVICE_START.
long StartService(const TServiceHandle& service, const std::vector<std::string>& args = {});

// Sends a control (SERVICE_CONTROL_*) and answers the status right after the
// request was accepted (stop gives stop pending, pause pause pending, ...).
// ERROR_SERVICE_NOT_ACTIVE when the service is stopped;
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while a state change is pending;
// ERROR_INVALID_SERVICE_CONTROL for a control the service does not accept.
// A stop while a restart after a failure is waiting cancels the restart.
// Needs SERVICE_STOP or SERVICE_PAUSE_CONTINUE or SERVICE_INTERROGATE.
long ControlService(const TServiceHandle& service, uint32_t control, TServiceStatus& status);

// The configuration as stored. Needs SERVICE_QUERY_CONFIG or GENERIC_READ.
long QueryServiceConfig(const TServiceHandle& service, TServiceConfig& config);

// Sets the description (empty removes it). Needs SERVICE_CHANGE_CONFIG.
long ChangeServiceDescription(const TServiceHandle& service, std::string_view description);

// Changes the account (empty = LocalSystem) or the start type (2, 3 or 4,
// else ERROR_INVALID_PARAMETER). Take effect at the next start. Need
// SERVICE_CHANGE_CONFIG.
long ChangeServiceAccount(const TServiceHandle& service, std::string_view account);
long ChangeServiceStartType(const TServiceHandle& service, uint32_t startType);

// Failure actions. Query of a service that has none answers ERROR_SUCCESS and
// an empty list. Set needs SERVICE_CHANGE_CONFIG (and SERVICE_START for a
// restart action, as on Windows).
long QueryServiceFailureActions(const TServiceHandle& service, TServiceFailureActions& actions);
long ChangeServiceFailureActions(const TServiceHandle& service,
                                 const TServiceFailureActions& actions);

// Waits up to `timeoutMs` for the service to reach `state` (polling).
// ERROR_SUCCESS when it did, ERROR_TIMEOUT when not, or the query's error.
long WaitForServiceState(const TServiceHandle& service, uint32_t state, int timeoutMs,
                         TServiceStatus* status = nullptr);

// The folder of the monitors' sockets, decided in this order:
//   1. MAILVANE_SERVICE_RUN_DIR when set and not empty (tests);
//   2. <registry folder of HKEY_LOCAL_MACHINE>/services-run when
//      MAILVANE_REGISTRY_DIR is set: a private registry has private services;
//   3. /run/mailvane/services for root, and for other users when it exists;
//   4. $XDG_RUNTIME_DIR/mailvane/services;
//   5. /tmp/mailvane-<uid>/services.
// The last one lies in the shared /tmp, where any user may have made the
// name first: both its folders must be real folders (not links) owned by the
// user and closed to others (no write for the group, no access for others),
// or clients and the monitor refuse them (see PrepareServiceRunFolder).
std::string ServiceRunFolder();

// Creates the run folder when missing (the private folders of step 5 with
// mode 0700) and checks it. ERROR_SUCCESS when it may be used; otherwise the
// error (ERROR_ACCESS_DENIED for a folder of another user, a link or a folder
// open to others), with `reason` (when given) naming the folder and why it
// was refused; the refusal also goes to the event log (source
// "mailvane-services"). StartService runs it first; queries and controls
// refuse such a folder too instead of asking whatever listens there.
long PrepareServiceRunFolder(std::string* reason = nullptr);

// The registry path of a service's key below HKEY_LOCAL_MACHINE.
std::string ServiceKeyPath(std::string_view name);

}  // namespace platform
