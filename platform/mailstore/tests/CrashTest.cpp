// Crash injection: a child doing rewrites and moves is killed with SIGKILL at random instants; nothing is lost or doubled.
#include "MailStore.h"

#include "MailStoreTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace platform::testsupport;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kMessages = 30;
constexpr int kKills = 200;

std::string Body(int n) {
  std::string body = "Body of message " + std::to_string(n) + "\n";
  for (int i = 0; i < 40; ++i) body += "Line " + std::to_string(i) + " of message " + std::to_string(n) + " with some text.\n";
  return body;
}

std::string BodyOf(const std::string& bytes) {
  size_t blank = bytes.find("\n\n");
  return blank == std::string::npos ? std::string() : bytes.substr(blank + 2);
}

int CheckNumber(const std::string& bytes) {
  size_t pos = bytes.find("X-Check: ");
  return pos == std::string::npos ? -1 : std::stoi(bytes.substr(pos + 9));
}

// Every message file on disk, by its X-Check number.
std::map<int, std::vector<std::string>> MessagesOnDisk(const std::string& root) {
  std::map<int, std::vector<std::string>> found;
  for (const std::string& folder : {root, root + "/.A", root + "/.B", root + "/.Trash"}) {
    for (const char* sub : {"/cur", "/new"}) {
      if (!fs::exists(folder + sub)) continue;
      for (const auto& e : fs::directory_iterator(folder + sub)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        found[CheckNumber(bytes)].push_back(bytes);
      }
    }
  }
  return found;
}

TEST(MailStoreCrashTest, KilledAtRandomInstantsLosesAndDoublesNothing) {
  TTempMaildir maildir;
  maildir.MakeFolder(".A");
  maildir.MakeFolder(".B");
  for (int n = 0; n < kMessages; ++n)
    maildir.Deliver("", "new", "1700000000.M" + std::to_string(n) + "P1.crash",
                    MakeTestMessage("Message " + std::to_string(n), Body(n), "X-Check: " + std::to_string(n) + "\n"));
  std::map<int, std::string> ids;
  {
    TMailStoreConfig config;
    config.Root = maildir.Root();
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);
    for (const TMessageInfo& m : store->ListMessages(store->Inbox().Id)) ids[CheckNumber(*store->ReadMessage(m.Id))] = m.Id;
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages));

  auto verify = [&](int kills) {
    SCOPED_TRACE("after " + std::to_string(kills) + " kills");
    TMailStoreConfig config;
    config.Root = maildir.Root();
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);  // completes or rolls back
    std::vector<std::string> problems = store->CheckIndex();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0]);
    std::map<int, std::vector<std::string>> disk = MessagesOnDisk(maildir.Root());
    EXPECT_EQ(disk.size(), static_cast<size_t>(kMessages));
    for (int n = 0; n < kMessages; ++n) {
      ASSERT_EQ(disk[n].size(), 1u) << "message " << n << " exists " << disk[n].size() << " times";
      EXPECT_EQ(BodyOf(disk[n][0]), Body(n)) << "message " << n << " damaged";
      // The index agrees: the same ID still names this message.
      std::optional<std::string> bytes = store->ReadMessage(ids[n]);
      ASSERT_TRUE(bytes) << "message " << n << " lost its ID";
      EXPECT_EQ(*bytes, disk[n][0]);
    }
    for (const std::string& folder : {maildir.Root(), maildir.Root() + "/.A", maildir.Root() + "/.B"})
      EXPECT_TRUE(fs::is_empty(folder + "/tmp")) << folder << "/tmp holds leftovers";
    EXPECT_TRUE(fs::is_empty(maildir.Root() + "/mailvane-retired")) << "old files of rewrites left over";
  };

  std::mt19937 random(12345);
  int survived = 0;
  auto start = std::chrono::steady_clock::now();
  for (int kill = 1; kill <= kKills; ++kill) {
    std::string seed = std::to_string(random());
    std::vector<char*> argv = {const_cast<char*>(MAILSTORE_CRASH_CHILD), const_cast<char*>(maildir.Root().c_str()),
                               seed.data(), nullptr};
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, MAILSTORE_CRASH_CHILD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    // One kill in four may hit the opening (and its recovery); the others come
    // once the child works, so that slow builds (sanitizers) are tested too.
    if (random() % 4 != 0) {
      pollfd p{ready[0], POLLIN, 0};
      poll(&p, 1, 10000);
    }
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ended by itself failed (it loops until killed).
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    ++survived;
    if (kill % 50 == 0) {
      verify(kill);
      if (HasFatalFailure()) return;
    }
  }
  {
    // The child did its work between the kills: subjects rewritten, messages moved.
    TMailStoreConfig config;
    config.Root = maildir.Root();
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);
    int rewritten = 0, moved = 0;
    for (const auto& [n, id] : ids) {
      if (store->GetSubject(id).value_or("").rfind("Round ", 0) == 0) ++rewritten;
      if (!TMailStore::SameId(store->FindMessage(id)->FolderId, store->Inbox().Id)) ++moved;
    }
    EXPECT_GT(rewritten, 3);
    EXPECT_GT(moved, 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("kills", survived);
  std::cout << "crash injection: " << survived << " kills in " << seconds << " s, nothing lost or doubled\n";
}

}  // namespace
