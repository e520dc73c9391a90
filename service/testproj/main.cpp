// daemonward-testproj: runs the spamd supervisor in a window until the window is closed.
//
// Starting spamd on its fixed port 783 and switching it to its own account
// needs root; with parameters naming another port ("-p") any user can run it.
#include <QApplication>

#include "DaemonwardTestForm.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TDaemonwardTestForm form;
  form.show();
  return application.exec();
}
