// The test host's window: runs the spamd supervisor while it is shown.
//
// TDaemonwardTestForm is the main window of daemonward-testproj, a desktop
// program for trying the supervisor without installing the service. It has
// the caption "DaemonwardControll", only a system menu (close), stays on top
// and shows "Service Running...." in large bold type. Showing it creates a
// TDaemonwardControl (owned by the window) and calls ServiceStart; closing it
// calls ServiceStop and frees the supervisor. The watch loop does not run
// here, so the daemon is neither watched nor restarted. The options come from
// the key of this program's own application title.
#pragma once

#include <memory>
#include <string>

#include <QLabel>
#include <QWidget>

#include "DaemonwardControl.h"

class TDaemonwardTestForm : public QWidget {
  Q_OBJECT
 public:
  explicit TDaemonwardTestForm(QWidget* parent = nullptr);
  ~TDaemonwardTestForm() override;

  // The folder the supervisor starts from instead of the program's own
  // (used before the window is shown).
  void SetSpamAssassinFolder(std::string folder) { FSpamAssassinFolder = std::move(folder); }
  // The supervisor while the window is shown; nullptr otherwise.
  TDaemonwardControl* Control() const { return FControl.get(); }
  // Whether ServiceStart reported a daemon.
  bool Started() const { return FStarted; }
  QLabel* StatusLabel() const { return FLabel; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* FLabel;
  std::unique_ptr<TDaemonwardControl> FControl;
  std::string FSpamAssassinFolder;
  bool FStarted = false;
};
