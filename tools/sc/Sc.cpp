// mailvane-sc: create, configure, start, stop and query services, in the manner of Windows sc.
//
//   mailvane-sc [\\machine] create NAME binPath= PATH [obj= ACCOUNT] [start= auto|demand|disabled]
//                                [DisplayName= TEXT]
//   mailvane-sc [\\machine] delete|start|stop|pause|continue|interrogate|query|qc|qfailure NAME
//   mailvane-sc [\\machine] start NAME [ARGS...]
//   mailvane-sc [\\machine] description NAME TEXT
//   mailvane-sc [\\machine] failure NAME reset= SECONDS actions= TYPE/DELAY[/TYPE/DELAY...]
//                                [command= CMD] [reboot= MSG]
//     TYPE is restart, run, reboot or none ("" also means none).
// Options are written as on Windows, the name with its "=" then the value as
// the next argument ("start= auto"); "start=auto" is accepted too.
//
// Output: "[SC] <call> SUCCESS", the status or configuration block, or
// "[SC] <call> FAILED <code>:" followed by the error's text. Exit status: 0
// on success; on failure the Windows error code when it is below 256, else 1.
//
// Privileges: changing a service needs write access to the service database
// (root on a machine-wide registry); queries need none.
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Services.h"

#include "AsciiText.h"

using namespace platform;

namespace {

// Unknown codes, for which WinErrorText returns null, get a generic text instead.
const char* ErrorText(long code) {
  const char* text = WinErrorText(code);
  return text != nullptr ? text : "Unknown error.";
}

// A code from 1 to 255 becomes the exit status; for example 5 exits 5. A code such as 1060 exits
// 1, as do 0 and negative codes, so a failure never exits 0.
int Failed(const char* call, long code) {
  std::printf("[SC] %s FAILED %ld:\n\n%s\n\n", call, code, ErrorText(code));
  return code > 0 && code < 256 ? static_cast<int>(code) : 1;
}

// Any state not listed prints UNKNOWN.
const char* StateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Only the three start types that create accepts have names; any other prints UNKNOWN.
const char* StartTypeName(uint32_t start) {
  switch (start) {
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "UNKNOWN";
  }
}

// TYPE is printed in hex, padded to three columns, with a fixed label. The IGNORES_SHUTDOWN,
// SERVICE_EXIT_CODE, CHECKPOINT and WAIT_HINT text is fixed and does not come from the status.
void PrintStatus(const std::string& name, const TServiceStatus& s) {
  std::printf("\nSERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %-3x WIN32_OWN_PROCESS\n", s.ServiceType);
  std::printf("        STATE              : %-3u %s\n", s.CurrentState, StateName(s.CurrentState));
  // STOPPABLE and PAUSABLE come from the ControlsAccepted bits.
  std::printf("                                (%s, %s, IGNORES_SHUTDOWN)\n",
              (s.ControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
              (s.ControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE");
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.Win32ExitCode, s.Win32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : 0  (0x0)\n");
  std::printf("        CHECKPOINT         : 0x0\n");
  std::printf("        WAIT_HINT          : 0x0\n");
  std::printf("        PID                : %u\n", s.ProcessId);
}

// Reads "name= value" options from args[from...]; false on a stray word.
bool ParseOptions(const std::vector<std::string>& args, size_t from,
                  std::map<std::string, std::string>& options) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    size_t eq = a.find('=');
    // A word with no '=', or one starting with '=' such as "=x", is a stray word.
    if (eq == std::string::npos || eq == 0) return false;
    // The key keeps its '=' and is lowercased, so "binPath=" and "BINPATH=x" both become
    // "binpath=". A repeated option overwrites the earlier one.
    std::string key = ascii::LowerCase(a.substr(0, eq + 1));
    // "start=auto" carries its value after the '='. "start=" takes the next argument whatever it
    // looks like, so "obj= start=" gives obj the value "start=".
    if (eq + 1 < a.size()) {
      options[key] = a.substr(eq + 1);
    } else {
      // An option word ending in '=' as the last argument has no value.
      if (i + 1 >= args.size()) return false;
      options[key] = args[++i];
    }
  }
  return true;
}

// Matched without regard to case. start is left untouched when the text is not recognised.
bool ParseStartType(const std::string& text, uint32_t& start) {
  std::string t = ascii::LowerCase(text);
  if (t == "auto") start = SERVICE_AUTO_START;
  else if (t == "demand") start = SERVICE_DEMAND_START;
  else if (t == "disabled") start = SERVICE_DISABLED;
  else return false;
  return true;
}

// Splits on '/' and keeps empty parts. For example "restart/60000//0" gives restart, 60000, "", 0:
// a restart after 60000 and a none after 0. An odd count such as "restart" alone is rejected.
bool ParseActions(const std::string& text, std::vector<TServiceAction>& actions) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() % 2 != 0) return false;
  for (size_t i = 0; i < parts.size(); i += 2) {
    TServiceAction a;
    std::string type = ascii::LowerCase(parts[i]);
    if (type == "restart") a.Type = SC_ACTION_RESTART;
    else if (type == "run") a.Type = SC_ACTION_RUN_COMMAND;
    else if (type == "reboot") a.Type = SC_ACTION_REBOOT;
    else if (type.empty() || type == "none") a.Type = SC_ACTION_NONE;
    else return false;
    const std::string& delay = parts[i + 1];
    // At most nine digits, so the largest delay, 999999999, fits in 32 bits, and stoul never sees
    // a sign or an empty string.
    if (delay.empty() || delay.size() > 9 || delay.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    a.Delay = static_cast<uint32_t>(std::stoul(delay));
    actions.push_back(a);
  }
  return true;
}

// Writes to stderr and returns 1 as the exit status.
int Usage() {
  std::fprintf(stderr,
      "Usage: mailvane-sc [\\\\machine] COMMAND NAME [OPTIONS]\n"
      "  create NAME binPath= PATH [obj= ACCOUNT] [start= auto|demand|disabled] [DisplayName= TEXT]\n"
      "  delete NAME | start NAME [ARGS...] | stop NAME | pause NAME | continue NAME\n"
      "  interrogate NAME | query NAME | qc NAME | qfailure NAME | description NAME TEXT\n"
      "  failure NAME reset= SECONDS actions= restart/DELAY[/run/DELAY/reboot/DELAY/none/0...]\n"
      "               [command= CMD] [reboot= MSG]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string machine;
  // A leading pair of backslashes marks a machine name. It is passed on without them and removed
  // from the argument list.
  if (!args.empty() && args[0].starts_with("\\\\")) {
    machine = args[0].substr(2);
    args.erase(args.begin());
  }
  // At least a command and a service name are needed.
  if (args.size() < 2) return Usage();
  // The command is matched without regard to case. The service name is passed on as given.
  const std::string command = ascii::LowerCase(args[0]);
  const std::string name = args[1];

  // Commands in this list open the service with full access. interrogate is not in the list; it
  // works through SERVICE_INTERROGATE in the read access.
  const bool changes = command == "create" || command == "delete" || command == "start" ||
                       command == "stop" || command == "pause" || command == "continue" ||
                       command == "description" || command == "failure";
  TSCManager manager;
  // Only create asks the manager for the right to create services.
  long rc = OpenSCManager(machine, SC_MANAGER_CONNECT | (command == "create" ? SC_MANAGER_CREATE_SERVICE : 0),
                          manager);
  if (rc != ERROR_SUCCESS) return Failed("OpenSCManager", rc);

  if (command == "create") {
    std::map<std::string, std::string> options;
    // binPath= is required.
    if (!ParseOptions(args, 2, options) || !options.count("binpath=")) return Usage();
    TServiceCreateInfo info;
    info.Name = name;
    info.BinaryPathName = options["binpath="];
    info.ServiceStartName = options.count("obj=") ? options["obj="] : "";
    info.DisplayName = options.count("displayname=") ? options["displayname="] : "";
    // Without start= the StartType of a default TServiceCreateInfo is kept. An unknown start type
    // prints usage.
    if (options.count("start=") && !ParseStartType(options["start="], info.StartType)) return Usage();
    TServiceHandle service;
    rc = CreateService(manager, info, service);
    if (rc != ERROR_SUCCESS) return Failed("CreateService", rc);
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }

  uint32_t access = GENERIC_READ | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE;
  if (changes) access = SERVICE_ALL_ACCESS;
  TServiceHandle service;
  rc = OpenService(manager, name, access, service);
  if (rc != ERROR_SUCCESS) return Failed("OpenService", rc);

  TServiceStatus status;
  if (command == "query") {
    rc = QueryServiceStatus(service, status);
    if (rc != ERROR_SUCCESS) return Failed("QueryServiceStatus", rc);
    // The name the handle reports is printed, not the text typed.
    PrintStatus(service.Name(), status);
    return 0;
  }
  if (command == "start") {
    // Every argument after the name is passed to the service.
    std::vector<std::string> startArgs(args.begin() + 2, args.end());
    rc = StartService(service, startArgs);
    if (rc != ERROR_SUCCESS) return Failed("StartService", rc);
    // The status query's result is not checked. PrintStatus shows whatever status holds.
    QueryServiceStatus(service, status);
    PrintStatus(service.Name(), status);
    return 0;
  }
  static const std::map<std::string, uint32_t> controls = {
      {"stop", SERVICE_CONTROL_STOP}, {"pause", SERVICE_CONTROL_PAUSE},
      {"continue", SERVICE_CONTROL_CONTINUE}, {"interrogate", SERVICE_CONTROL_INTERROGATE}};
  if (auto it = controls.find(command); it != controls.end()) {
    // These controls take no arguments beyond the name.
    if (args.size() != 2) return Usage();
    rc = ControlService(service, it->second, status);
    if (rc != ERROR_SUCCESS) return Failed("ControlService", rc);
    PrintStatus(service.Name(), status);
    return 0;
  }
  if (command == "qc") {
    TServiceConfig config;
    rc = QueryServiceConfig(service, config);
    if (rc != ERROR_SUCCESS) return Failed("QueryServiceConfig", rc);
    std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", service.Name().c_str());
    std::printf("        TYPE               : %-3x WIN32_OWN_PROCESS\n", config.ServiceType);
    std::printf("        START_TYPE         : %-3u %s\n", config.StartType, StartTypeName(config.StartType));
    // ERROR_CONTROL, LOAD_ORDER_GROUP, TAG and DEPENDENCIES are fixed text, not read from the
    // configuration.
    std::printf("        ERROR_CONTROL      : 1   NORMAL\n");
    std::printf("        BINARY_PATH_NAME   : %s\n", config.BinaryPathName.c_str());
    std::printf("        LOAD_ORDER_GROUP   :\n");
    std::printf("        TAG                : 0\n");
    std::printf("        DISPLAY_NAME       : %s\n", config.DisplayName.c_str());
    std::printf("        DEPENDENCIES       :\n");
    std::printf("        SERVICE_START_NAME : %s\n", config.ServiceStartName.c_str());
    return 0;
  }
  if (command == "qfailure") {
    TServiceFailureActions fa;
    rc = QueryServiceFailureActions(service, fa);
    if (rc != ERROR_SUCCESS) return Failed("QueryServiceConfig2", rc);
    // Indexed by the numeric action type. Types 4 and above print UNKNOWN.
    static const char* typeNames[] = {"NONE", "RESTART", "REBOOT", "RUN PROCESS"};
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", service.Name().c_str());
    std::printf("        RESET_PERIOD (in seconds)    : %u\n", fa.ResetPeriod);
    std::printf("        REBOOT_MESSAGE               : %s\n", fa.RebootMsg.c_str());
    std::printf("        COMMAND_LINE                 : %s\n", fa.Command.c_str());
    for (size_t i = 0; i < fa.Actions.size(); ++i) {
      // Only the first action carries the FAILURE_ACTIONS label. Later rows pad an empty label to
      // the same 29 columns.
      std::printf("        %-29s: %s -- Delay = %u milliseconds.\n", i == 0 ? "FAILURE_ACTIONS" : "",
                  fa.Actions[i].Type < 4 ? typeNames[fa.Actions[i].Type] : "UNKNOWN", fa.Actions[i].Delay);
    }
    return 0;
  }
  if (command == "description") {
    std::string text;
    // The remaining arguments are joined with single spaces: "description NAME a b" sets "a b",
    // and no text sets an empty description.
    for (size_t i = 2; i < args.size(); ++i) text += (i > 2 ? " " : "") + args[i];
    rc = ChangeServiceDescription(service, text);
    if (rc != ERROR_SUCCESS) return Failed("ChangeServiceConfig2", rc);
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }
  if (command == "failure") {
    std::map<std::string, std::string> options;
    if (!ParseOptions(args, 2, options)) return Usage();
    TServiceFailureActions fa;
    // The current settings are read first, so options left out keep their present values.
    rc = QueryServiceFailureActions(service, fa);
    if (rc != ERROR_SUCCESS) return Failed("QueryServiceConfig2", rc);
    if (options.count("reset=")) {
      const std::string& r = options["reset="];
      // Same nine-digit rule as action delays.
      if (r.empty() || r.size() > 9 || r.find_first_not_of("0123456789") != std::string::npos) return Usage();
      fa.ResetPeriod = static_cast<uint32_t>(std::stoul(r));
    }
    if (options.count("actions=")) {
      // actions= replaces the whole list. An empty value leaves no actions.
      fa.Actions.clear();
      if (!options["actions="].empty() && !ParseActions(options["actions="], fa.Actions)) return Usage();
    }
    // command= and reboot= replace the stored text only when given. An empty value clears it.
    if (options.count("command=")) fa.Command = options["command="];
    if (options.count("reboot=")) fa.RebootMsg = options["reboot="];
    rc = ChangeServiceFailureActions(service, fa);
    if (rc != ERROR_SUCCESS) return Failed("ChangeServiceConfig2", rc);
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }
  if (command == "delete") {
    rc = DeleteService(service);
    if (rc != ERROR_SUCCESS) return Failed("DeleteService", rc);
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  // An unknown command still opens the service first. For a missing service, the OpenService
  // failure is reported instead of usage.
  return Usage();
}
