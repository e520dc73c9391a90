// mailvane-test-spamd: runs a throw-away spamd on a free loopback port for scripts.
//
// Usage: mailvane-test-spamd [--children N] [--prefs LINE]...
// Prints "<port> <pid>" on one line once the daemon answers, then waits until
// SIGTERM or SIGINT and stops the daemon and removes its temporary folder.
// As root the daemon runs as nobody (see SpamdTestDaemon.h).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "SpamdTestDaemon.h"

int main(int argc, char** argv) {
  TSpamdTestDaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--children" && i + 1 < argc) {
      options.Children = std::atoi(argv[++i]);
      if (options.Children < 1) options.Children = 1;
    } else if (a == "--prefs" && i + 1 < argc) {
      options.UserPrefs += std::string(argv[++i]) + "\n";
    } else {
      std::fprintf(stderr, "usage: mailvane-test-spamd [--children N] [--prefs LINE]...\n");
      return 64;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);  // spamd itself gets the default actions back via exec
  try {
    TSpamdTestDaemon daemon(options);
    std::printf("%d %d\n", daemon.Port(), static_cast<int>(daemon.Pid()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&set, &signal);
    daemon.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mailvane-test-spamd: %s\n", e.what());
    return 69;
  }
  return 0;
}
