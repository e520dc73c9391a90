// Tests of the test host's window, headless: caption, flags, label, daemon started on show and stopped on close.
#include "DaemonwardTestForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <filesystem>
#include <set>

#include "DaemonProbe.h"
#include "TestSupport.h"
#include "Process.h"
#include "Registry.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace daemonprobe;

namespace {

TEST(DaemonwardTestForm, ShowStartsTheDaemonAndCloseStopsIt) {
  testsupport::TTempHome home("dw-form");
  const std::string folder = home.Path();
  // Group and others get read and search rights on the temporary folder, besides the owner's full
  // rights.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"/registry", "/home", "/machine", "/sa"}) fs::create_directories(folder + sub);
  home.Env().Set("QT_QPA_PLATFORM", "offscreen");
  home.Env().Set("MAILVANE_SHARED_GROUP", "root");
  home.Env().Set("HOME", folder + "/home");
  home.Env().Set("XDG_CONFIG_HOME", folder + "/home/.config");
  // A free loopback port instead of spamd's fixed port 783, so the test can start the daemon
  // without root.
  const int port = testsupport::FreeLoopbackPort();
  {
    // The host keeps its options under its own application title.
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\" + GetApplicationTitle(),
                                        platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    // spamd listens only on loopback, accepts only loopback clients, skips network tests
    // (--local), takes TELL commands and keeps its pool at one or two children.
    key.SetString("spamdParameters", "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(port) +
                                         " --allow-tell --max-spare=1 --min-children=1 --max-children=2");
  }

  // QApplication keeps references to argc and argv, so they are locals that outlive it, and argv
  // is a writable array ending in a null pointer.
  int argc = 1;
  char name[] = "daemonward_testproj_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // The daemons are looked for in the SpamAssassin subfolder of the folder handed to the form.
  const std::string saFolder = folder + "/sa/SpamAssassin";
  {
    // The inner scope destroys the form before the cleanup loop below runs.
    TDaemonwardTestForm form;
    form.SetSpamAssassinFolder(folder + "/sa/");
    EXPECT_EQ(form.windowTitle().toStdString(), "DaemonwardControll");
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form.StatusLabel()->text().toStdString(), "Service Running....");
    EXPECT_TRUE(form.StatusLabel()->font().bold());
    EXPECT_GE(form.StatusLabel()->font().pointSize(), 16);
    // No control exists before the window is shown; the show event creates it once the event loop
    // runs.
    EXPECT_EQ(form.Control(), nullptr);

    form.show();
    application.processEvents();
    ASSERT_NE(form.Control(), nullptr);
    EXPECT_TRUE(form.Started());
    EXPECT_EQ(form.Control()->Options().RegPath(), "Software\\ZEM Software\\" + GetApplicationTitle());
    // Waits up to 30 seconds for the daemon to answer a ping on the chosen port.
    EXPECT_TRUE(WaitForPong(port, 30s));
    EXPECT_EQ(DaemonsIn(saFolder).size(), 1u);

    // The window as drawn: not blank, and the label's dark text on the light face.
    const QImage shot = form.grab().toImage();
    const std::string png = folder + "/form.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
    EXPECT_GT(fs::file_size(png), 0u);
    // Every second pixel in both directions is sampled; more than two distinct colours means more
    // was drawn than a single background.
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 2)
      for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 2u) << "the window was drawn blank";

    // Closing must stop the daemon: the control is dropped, no process is left in the folder and
    // the port no longer answers.
    EXPECT_TRUE(form.close());
    application.processEvents();
    EXPECT_EQ(form.Control(), nullptr);
    EXPECT_TRUE(DaemonsIn(saFolder).empty());
    EXPECT_EQ(Ping(port), "");
  }
  // Terminates any daemon still running, with up to 3000 ms per process, so a failed expectation
  // does not leave spamd behind.
  for (pid_t pid : DaemonsIn(saFolder)) platform::TerminateProcessById(pid, 3000);
}

// The program itself: a termination signal closes the window like the user
// would, so the daemon it started is stopped too.
TEST(DaemonwardTestProgram, TerminationSignalClosesTheWindowAndStopsTheDaemon) {
  // This test runs the built program as a separate process and stops it with a signal, as a user's
  // session would.
  testsupport::TTempHome home("dw-prog");
  const std::string folder = home.Path();
  for (const char* sub : {"/registry", "/home", "/machine"}) fs::create_directories(folder + sub);
  home.Env().Set("HOME", folder + "/home");
  home.Env().Set("XDG_CONFIG_HOME", folder + "/home/.config");
  const int port = testsupport::FreeLoopbackPort();
  const std::string program = DAEMONWARD_TESTPROJ_PATH;
  {
    platform::TRegKey key;
    // The program reads its options under its own name, not under the test's application title.
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\daemonward-testproj",
                                        platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetString("spamdParameters", "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(port) +
                                         " --allow-tell --max-spare=1 --min-children=1 --max-children=2");
  }
  platform::TProcessStartInfo start;
  start.Program = program;
  start.Hidden = true;
  // The child gets the offscreen platform and a registry, event log, machine root and home inside
  // the temporary folder.
  start.Environment = {{"QT_QPA_PLATFORM", "offscreen"},
                       {"MAILVANE_REGISTRY_DIR", folder + "/registry"},
                       {"MAILVANE_EVENTLOG_FILE", folder + "/events.log"},
                       {"MAILVANE_MACHINE_ROOT", folder + "/machine"},
                       {"MAILVANE_SHARED_GROUP", "root"},
                       {"HOME", folder + "/home"}};
  platform::TProcessHandle host;
  ASSERT_TRUE(platform::StartProcess(start, host)) << platform::GetLastError();
  // spamd is found on the PATH, so it runs in the SpamAssassin folder beside the program.
  const std::string saFolder = fs::path(program).parent_path().string() + "/SpamAssassin";
  // The destructor also runs when an ASSERT below returns early, so a started daemon is always
  // terminated.
  struct TCleanup {
    std::string SpamAssassinFolder;
    ~TCleanup() {
      for (pid_t pid : DaemonsIn(SpamAssassinFolder)) platform::TerminateProcessById(pid, 3000);
    }
  } cleanup{saFolder};
  ASSERT_TRUE(WaitForPong(port, 30s));
  ASSERT_EQ(DaemonsIn(saFolder).size(), 1u);

  // The program turns SIGTERM into a closed window, which stops the daemon; the event loop then
  // ends and the process exits with code 0.
  ASSERT_EQ(kill(host.Pid(), SIGTERM), 0);
  // Waits up to 30000 ms for the program to end.
  ASSERT_EQ(host.Wait(30000), platform::wrEnded);
  EXPECT_TRUE(host.Status().Exited);
  EXPECT_EQ(host.Status().ExitCode, 0);
  EXPECT_TRUE(DaemonsIn(saFolder).empty());
  EXPECT_EQ(Ping(port), "");
}

}  // namespace
