// Tests of mailvane-mail: the real program on a real Maildir.
#include "MailStore.h"

#include "MailStoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using namespace platform::testsupport;

namespace {

// ExitCode stays -1 when the pipes cannot be made or the tool did not exit normally. Out and Err
// hold everything the tool wrote to standard output and standard error.
struct TRunResult {
  int ExitCode = -1;
  std::string Out, Err;
};

// Runs the built mailvane-mail in a child process and captures both output streams. When
// maildirEnv is not empty it is exported as MAILDIR in the child only, so the test process's
// environment never changes.
TRunResult RunTool(const std::vector<std::string>& args, const std::string& maildirEnv = "") {
  int out[2], err[2];
  // With O_CLOEXEC every pipe end is closed at exec except the copies dup2 puts on 1 and 2, which
  // lose the flag. When the tool exits, the last writers are gone and the parent reads end of
  // file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!maildirEnv.empty()) setenv("MAILDIR", maildirEnv.c_str(), 1);
    std::vector<std::string> all = {MAILVANE_MAIL_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into the strings of all, which outlive the execv call.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when exec fails. _exit keeps the child from going on into the parent's test
    // code, and the parent sees exit code 127.
    _exit(127);
  }
  // The parent must drop its write ends, or read would never return 0 and the loop would wait for
  // the time-out.
  close(out[1]);
  close(err[1]);
  TRunResult result;
  // Both pipes are read together, so the tool cannot block on a full stderr pipe while the parent
  // waits on stdout.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // If nothing arrives for 10 s, or poll fails, the loop stops and waitpid still waits for the
  // child.
  while (open > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A closed writer may show up as POLLHUP alone; read then returns 0 and the pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file and read errors both retire the pipe. Its fd becomes -1, which poll ignores.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.Out : result.Err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as -1, like a failed start.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each test gets a fresh Maildir with a Junk folder and two Inbox messages. One is in new and so
// unread; the other is in cur with the S flag, so it counts as read.
class MailToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FMaildir.MakeFolder(".Junk");
    // The escape byte in the subject checks that the tool prints it as "?".
    FMaildir.Deliver("", "new", "1.a.test", MakeTestMessage("First \x1b[31mred", "x"));
    FMaildir.Deliver("", "cur", "2.b.test:2,S", MakeTestMessage("Second", "x", "X-Mailvane: 0#forged\n"));
    TMailStoreConfig config;
    config.Root = FMaildir.Root();
    FStore = TMailStore::Open(config);
    // FIds is keyed by BaseName, which the tests look up without the ":2,S" suffix.
    for (const TMessageInfo& m : FStore->ListMessages(FStore->Inbox().Id)) FIds[m.BaseName] = m.Id;
    // The mark is set in the store's index, which is what the tool reads. The X-Mailvane header
    // inside the message file must not count.
    FStore->SetProperty(FIds["2.b.test"], "X-Mailvane", "73#report");
  }
  TTempMaildir FMaildir;
  std::shared_ptr<TMailStore> FStore;
  std::map<std::string, std::string> FIds;
};

TEST_F(MailToolTest, FoldersListAndShow) {
  // Expected: Inbox has 2 messages and 1 unread (the one delivered to new), and Junk is empty.
  TRunResult folders = RunTool({"--maildir", FMaildir.Root(), "folders"});
  EXPECT_EQ(folders.ExitCode, 0) << folders.Err;
  EXPECT_EQ(folders.Out, FStore->Inbox().Id + "\t2\t1\tINBOX\n" +
                             FStore->FindFolderByName("Junk")->Id + "\t0\t0\tJunk\n");

  // Here the Maildir comes from MAILDIR rather than --maildir, so both ways of choosing it are
  // tested.
  TRunResult list = RunTool({"list", "INBOX"}, FMaildir.Root());
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  // The forged header does not count; the index's mark does; control characters are not passed on.
  // Both arrived in the same second: their order is not fixed.
  EXPECT_NE(list.Out.find(FIds["1.a.test"] + "\tunread\t-\tFirst ?[31mred\n"), std::string::npos) << list.Out;
  // MarkText cuts the mark at '#': "73#report" is shown as "scanned:73".
  EXPECT_NE(list.Out.find(FIds["2.b.test"] + "\tread\tscanned:73\tSecond\n"), std::string::npos) << list.Out;
  EXPECT_EQ(std::count(list.Out.begin(), list.Out.end(), '\n'), 2);

  std::string lower = FIds["2.b.test"];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The ID is passed in lower case; the test expects show to find the message anyway.
  TRunResult show = RunTool({"--maildir", FMaildir.Root(), "show", lower});
  EXPECT_EQ(show.ExitCode, 0) << show.Err;
  for (const std::string& line : {"ID: " + FIds["2.b.test"], std::string("Read: yes"), std::string("Subject: Second"),
                                  std::string("From: Sender <sender@example.org>"),
                                  std::string("Property X-Mailvane: 73#report"), std::string("Folder: INBOX (") + FStore->Inbox().Id + ")"})
    EXPECT_NE(show.Out.find(line + "\n"), std::string::npos) << line << "\n" << show.Out;
}

TEST_F(MailToolTest, MoveAndDelete) {
  std::string id = FIds["1.a.test"];
  // The fixture's own store, opened before the tool ran, is then expected to see the change the
  // other process made.
  TRunResult move = RunTool({"--maildir", FMaildir.Root(), "move", id, "Junk"});
  EXPECT_EQ(move.ExitCode, 0) << move.Err;
  EXPECT_EQ(FStore->FindMessage(id)->FolderId, FStore->FindFolderByName("Junk")->Id);
  // Deleting from Junk moves the message to Trash rather than removing it, so FindMessage still
  // finds it there.
  TRunResult del = RunTool({"--maildir", FMaildir.Root(), "delete", id});
  EXPECT_EQ(del.ExitCode, 0) << del.Err;
  EXPECT_EQ(FStore->FindMessage(id)->FolderId, FStore->FindFolderByName("Trash")->Id);
  // After a move and a delete, check must report that the index and the folders agree and exit
  // with 0.
  TRunResult check = RunTool({"--maildir", FMaildir.Root(), "check"});
  EXPECT_EQ(check.ExitCode, 0);
  EXPECT_EQ(check.Out, "index and folders agree\n");
}

// Each case runs the tool and checks its exit code and that stderr contains the expected text.
// Usage errors exit with 2; lookups and store failures exit with 1.
TEST_F(MailToolTest, ErrorsAreClear) {
  struct TCase {
    const char* Label;
    std::vector<std::string> Args;
    int ExitCode;
    const char* Err;
  } cases[] = {
      {"no command", {"--maildir", FMaildir.Root()}, 2, "no command given"},
      {"unknown command", {"--maildir", FMaildir.Root(), "frobnicate"}, 2, "unknown command: frobnicate"},
      {"missing argument", {"--maildir", FMaildir.Root(), "show"}, 2, "show takes 1 argument, not 0"},
      {"extra argument", {"--maildir", FMaildir.Root(), "folders", "x"}, 2, "folders takes 0 arguments, not 1"},
      {"unknown message", {"--maildir", FMaildir.Root(), "show", "4D5601000000000000000000000099"}, 1, "message not found"},
      {"unknown folder", {"--maildir", FMaildir.Root(), "move", FIds["1.a.test"], "Nowhere"}, 1, "folder not found: Nowhere"},
      {"maildir is a file", {"--maildir", "/etc/hostname", "folders"}, 1, "not a folder"},
  };
  for (const TCase& c : cases) {
    TRunResult r = RunTool(c.Args);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Label;
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << c.Label << ": " << r.Err;
  }
  // After all the failed commands, Inbox still holds both messages, so none of the failures
  // changed anything.
  EXPECT_EQ(FStore->ListMessages(FStore->Inbox().Id).size(), 2u);
}

}  // namespace
