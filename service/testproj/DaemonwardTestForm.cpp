// The test host's window: starts the supervisor when shown, stops it when closed.
#include "DaemonwardTestForm.h"

#include <QCloseEvent>
#include <QFont>
#include <QShowEvent>
#include <QVBoxLayout>

// The flags give a title bar with only a close button and keep the window above others. The label
// has this window as its Qt parent, which deletes it.
TDaemonwardTestForm::TDaemonwardTestForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      FLabel(new QLabel(QStringLiteral("Service Running...."), this)) {
  setWindowTitle(QStringLiteral("DaemonwardControll"));
  QFont font = FLabel->font();
  font.setBold(true);
  font.setPointSize(20);
  FLabel->setFont(font);
  FLabel->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLabel);
  resize(360, 120);
}

// FControl is still set only if closeEvent never ran. The stop result is ignored here.
TDaemonwardTestForm::~TDaemonwardTestForm() {
  if (FControl) {
    bool stopped = false;
    FControl->ServiceStop(stopped);
  }
}

void TDaemonwardTestForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent fires again whenever a hidden window is shown. This guard keeps to one supervisor
  // per shown period.
  if (FControl) return;
  FControl = std::make_unique<TDaemonwardControl>();
  // The folder counts only when set before the window is first shown.
  if (!FSpamAssassinFolder.empty()) FControl->SetSpamAssassinFolder(FSpamAssassinFolder);
  FStarted = false;
  // FStarted is cleared first, so a ServiceStart that leaves it untouched reads as not started.
  FControl->ServiceStart(FStarted);
}

void TDaemonwardTestForm::closeEvent(QCloseEvent* event) {
  if (FControl) {
    bool stopped = false;
    FControl->ServiceStop(stopped);
    // Resetting after the stop keeps the destructor from stopping a second time, and lets a later
    // show create a new supervisor.
    FControl.reset();
  }
  QWidget::closeEvent(event);
}
