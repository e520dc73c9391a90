// A tiny service program for the runtime's tests: records each handler call in a file.
//
// Arguments (from ImagePath or the install command line):
//   --name NAME      the service name ServiceCreate sets
//   --log FILE       where each handler appends "<handler> <thread id> <pid> <uid> <HOME>"
//   --die-at-start   ServiceStart ends the process at once (a crash at start-up)
//   --fail-start     ServiceStart answers started = false
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ServiceApplication.h"

namespace {

class TTestService : public platform::TService {
 public:
  TTestService(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--name" && i + 1 < argc) FServiceName = argv[++i];
      else if (a == "--log" && i + 1 < argc) FLog = argv[++i];
      else if (a == "--die-at-start") FDieAtStart = true;
      else if (a == "--fail-start") FFailStart = true;
    }
  }

  void ServiceCreate() override {
    Name = FServiceName;
    DisplayName = FServiceName + " display";
    Record("create");
  }
  void ServiceBeforeInstall() override { Record("beforeinstall"); }
  void ServiceAfterInstall() override { Record("afterinstall"); }
  void ServiceBeforeUninstall() override { Record("beforeuninstall"); }
  void ServiceAfterUninstall() override { Record("afteruninstall"); }
  void ServiceStart(bool& started) override {
    Record("start");
    if (FDieAtStart) ::_exit(3);
    started = !FFailStart;
  }
  void ServiceExecute() override {
    Record("execute");
    TService::ServiceExecute();
  }
  void ServiceStop(bool& stopped) override {
    Record("stop");
    stopped = true;
  }
  void ServicePause(bool& paused) override {
    Record("pause");
    paused = true;
  }
  void ServiceContinue(bool& continued) override {
    Record("continue");
    continued = true;
  }

 private:
  void Record(const std::string& what) {
    if (FLog.empty()) return;
    const char* home = std::getenv("HOME");
    std::string line = what + " " + std::to_string(::syscall(SYS_gettid)) + " " +
                       std::to_string(::getpid()) + " " + std::to_string(::getuid()) + " " +
                       (home ? home : "-") + "\n";
    int fd = ::open(FLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  }

  std::string FServiceName = "MailvaneTestService";
  std::string FLog;
  bool FDieAtStart = false;
  bool FFailStart = false;
};

}  // namespace

int main(int argc, char** argv) {
  TTestService service(argc, argv);
  return platform::RunServiceApplication(service, argc, argv);
}
