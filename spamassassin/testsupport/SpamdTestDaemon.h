// Test support for code that talks to spamd: a real daemon and a scripted fake.
//
// TSpamdTestDaemon starts Debian's real spamd for one test program: on a free
// loopback port, with --local (no network tests), --allow-tell, and one shared
// configuration folder inside a fresh temporary folder (-x
// --virtual-config-dir), which holds the user_prefs that every request uses
// whatever its user name, and the Bayes database. As root the daemon runs as
// "nobody" (-u nobody; the configuration folder is handed to nobody), since
// spamd refuses to keep root and would otherwise fall back to nobody without
// access to the folder; any other user runs it as itself (spamd takes a
// virtual configuration folder only with an explicit -u). The constructor
// returns once the daemon answers PING; the destructor stops it (SIGTERM,
// then SIGKILL) and removes the folder.
//
// Starting spamd takes a second or more, so share one per test program:
//
//   TSpamdTestDaemon& daemon = SharedSpamdTestDaemon();   // started on first use
//   TZEMSpamTest test(daemon.Host(), daemon.Port(), 30000);
//
// and register the program as a single CTest test (add_executable + add_test)
// rather than with gtest_discover_tests, which runs every test case in its own
// process and would start one daemon per case.
//
// TFakeSpamd is a loopback server that plays one scripted behaviour for every
// connection: a canned reply, a stall, a reset in the middle of a reply, an
// endless reply, or closing at once. It shows the faults the real daemon
// cannot be made to produce on demand. It also records the requests it read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TSpamdTestDaemonOptions {
  // Preforked children (--min-children and --max-children).
  int Children = 2;
  // Lines for the shared user_prefs, for example "add_header all Report _REPORT_".
  std::string UserPrefs;
  // Extra command-line arguments for spamd.
  std::vector<std::string> ExtraArgs;
};

class TSpamdTestDaemon {
 public:
  // Starts the daemon and waits (up to 60 s) until it answers. Throws
  // std::runtime_error with the daemon's log when it does not come up.
  explicit TSpamdTestDaemon(const TSpamdTestDaemonOptions& options = {});
  ~TSpamdTestDaemon();
  TSpamdTestDaemon(const TSpamdTestDaemon&) = delete;
  TSpamdTestDaemon& operator=(const TSpamdTestDaemon&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // The temporary folder; ConfigDir() holds user_prefs and the Bayes files.
  const std::string& Dir() const { return FDir; }
  std::string ConfigDir() const { return FDir + "/config"; }
  // The daemon's log so far (its standard error).
  std::string LogText() const;
  // Stops the daemon; safe to call twice.
  void Stop() noexcept;

 private:
  bool StartOn(int port, const TSpamdTestDaemonOptions& options);

  std::string FDir;
  int FPort = 0;
  pid_t FPid = -1;
};

// The daemon shared by the whole test program, started on first use with
// default options plus "add_header all Report _REPORT_" (so that processed
// messages carry X-Spam-Report) and "bayes_auto_learn 0" (so that verdicts do
// not depend on the order of tests), and stopped at exit.
TSpamdTestDaemon& SharedSpamdTestDaemon();

// A TCP port on 127.0.0.1 that was free a moment ago (testsupport::FreeLoopbackPort).
int FindFreeLoopbackPort();

enum class TFakeSpamdAction {
  Reply,         // read the request to its end, send Reply, close
  Stall,         // read the request, then send nothing until stopped
  ResetMidReply, // read the request, send Reply, then reset the connection
  Endless,       // read the request, then send bytes without end
  CloseAtOnce,   // close without reading or answering
  ReplyNoRead,   // send Reply and close without reading the request
};

class TFakeSpamd {
 public:
  TFakeSpamd(TFakeSpamdAction action, std::string reply = {});
  ~TFakeSpamd();
  TFakeSpamd(const TFakeSpamd&) = delete;
  TFakeSpamd& operator=(const TFakeSpamd&) = delete;

  int Port() const { return FPort; }
  // The requests read so far, each as received up to the client's half-close.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Handle(int fd);

  TFakeSpamdAction FAction;
  std::string FReply;
  int FListenFd = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FMutex;
  std::vector<std::string> FRequests;
  std::thread FThread;
};

// A listening socket on 127.0.0.1 whose accept queue is full, so that a new
// connection attempt hangs until the client's connect time-out.
class TBlackHoleListener {
 public:
  TBlackHoleListener();
  ~TBlackHoleListener();
  int Port() const { return FPort; }

 private:
  int FListenFd = -1;
  int FPort = 0;
  std::vector<int> FFillers;
};
