// daemonward-testproj: runs the spamd supervisor in a window until the window is closed.
//
// Starting spamd on its fixed port 783 and switching it to its own account
// needs root; with parameters naming another port ("-p") any user can run it.
// SIGTERM, SIGINT and SIGHUP close the window like the user would, so the
// daemon is stopped on those too.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "DaemonwardTestForm.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TDaemonwardTestForm form;

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) == 0) {
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] {
      char byte;
      [[maybe_unused]] const ssize_t got = ::read(gSignalPipe[0], &byte, 1);
      form.close();
    });
  }

  form.show();
  return application.exec();
}
