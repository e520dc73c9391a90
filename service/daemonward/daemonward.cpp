// daemonward: the service program that keeps SpamAssassin's spamd running for the add-in.
//
// Installs itself as the service "DaemonwardControl" ("/install", with
// optional "/user=<account>" and "/pass=<password>"; the password is handed to
// the service framework and never stored), removes itself ("/uninstall"), and
// runs under the service monitor otherwise. Privileges: installing needs write
// access to the service database (root); the service itself runs as root when
// the daemon should listen on port 783, and spamd then drops to its own
// account ("-u"), or as the installed account.
#include "DaemonwardControl.h"

int main(int argc, char** argv) {
  TDaemonwardControl service;
  // The settings, and with them "UserProfilePath", live where the add-in
  // reads the daemon profile, whatever this program's file is called.
  service.SetOptionsKey(std::string(kDaemonProfileKey));
  return platform::RunServiceApplication(service, argc, argv);
}
