// Tests of the shared test helpers: the temporary home restores the environment, ports and files work.
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Gives an unset variable a distinct marker, so absence can be told apart from an empty value.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

// The earlier state covers both cases the guard restores: HOME and MAILVANE_EVENTLOG_FILE hold
// values, MAILVANE_REGISTRY_DIR is unset.
TEST(TempHome, PointsEveryLocationInsideAndRestoresThem) {
  ::setenv("HOME", "/home/before", 1);
  ::unsetenv("MAILVANE_REGISTRY_DIR");
  ::setenv("MAILVANE_EVENTLOG_FILE", "/var/log/before", 1);
  std::string path;
  {
    TTempHome home("mv-tshome");
    path = home.Path();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private folder";
    EXPECT_EQ(Env("HOME"), path);
    EXPECT_EQ(Env("XDG_CONFIG_HOME"), path + "/.config");
    EXPECT_EQ(Env("MAILVANE_REGISTRY_DIR"), path + "/registry");
    EXPECT_EQ(Env("MAILVANE_MACHINE_ROOT"), path + "/machine");
    EXPECT_EQ(Env("MAILVANE_SERVICE_RUN_DIR"), path + "/run");
    EXPECT_EQ(Env("MAILVANE_EVENTLOG_FILE"), path + "/events.log");
    EXPECT_EQ(Env("MAILVANE_DEBUGLOG_FILE"), path + "/debug.log");
    // These changes go through the same guard, which already saved the values from before
    // TTempHome, so they are undone as well.
    home.Env().Set("MAILVANE_REGISTRY_DIR", path);
    home.Env().Set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(Env("MAILVANE_REGISTRY_DIR"), path);
    EXPECT_EQ(Env("XDG_CONFIG_HOME"), "<unset>");
    // A file inside shows that the folder is removed with its contents, not only when empty.
    ASSERT_TRUE(WriteFileText(home.File("inside"), "x"));
  }
  EXPECT_FALSE(fs::exists(path)) << "the folder goes with its contents";
  EXPECT_EQ(Env("HOME"), "/home/before");
  EXPECT_EQ(Env("MAILVANE_REGISTRY_DIR"), "<unset>");
  EXPECT_EQ(Env("MAILVANE_EVENTLOG_FILE"), "/var/log/before");
}

// FreeLoopbackPort has closed its own socket, so the port can be bound here unless another program
// took it meanwhile.
TEST(FreeLoopbackPort, CanBeListenedOn) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

TEST(FileText, WritesAndReadsBytesWhole) {
  TTempFolder folder("mv-tsfile");
  // Six bytes with CR LF and an embedded NUL; the length constructor keeps the NUL, and binary
  // mode must keep both unchanged.
  const std::string bytes("a\r\nb\0c", 6);
  ASSERT_TRUE(WriteFileText(folder.File("f"), bytes));
  EXPECT_EQ(ReadFileText(folder.File("f")), bytes);
  ASSERT_TRUE(WriteFileText(folder.File("f"), "short"));
  // The shorter second write checks truncation: without it, the read would return "short" followed
  // by the rest of the first content.
  EXPECT_EQ(ReadFileText(folder.File("f")), "short") << "replaced, not overwritten in place";
  EXPECT_EQ(ReadFileText(folder.File("missing")), "");
  ASSERT_TRUE(WriteFileText(folder.File("new/folder/f"), "x")) << "missing folders are made";
  EXPECT_EQ(ReadFileText(folder.File("new/folder/f")), "x");
  // The parent "f" is a regular file, so no folder can be made and opening the file fails.
  EXPECT_FALSE(WriteFileText(folder.File("f/below-a-file"), "x"));
}

}  // namespace
