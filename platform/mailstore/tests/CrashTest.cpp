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
  int rewritesReported = 0, movesReported = 0;
  bool started = false;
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
    // The child writes "r" once the store is open, then a byte per finished change.
    // One kill in four may hit the opening (and its recovery); the others come once
    // the child works, and one in four of those only after it finished a move, so
    // that slow builds (sanitizers) still kill in the middle of real work.
    unsigned when = random() % 4;
    auto readReports = [&](int timeoutMs) {
      pollfd p{ready[0], POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char buffer[256];
      ssize_t n = read(ready[0], buffer, sizeof buffer);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == 'r') started = true;
        if (buffer[i] == 'w') ++rewritesReported;
        if (buffer[i] == 'm') ++movesReported;
      }
      return n > 0;
    };
    started = false;
    if (when != 0) {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int movesBefore = movesReported;
      while (std::chrono::steady_clock::now() < give_up && (!started || (when == 1 && movesReported == movesBefore)))
        readReports(100);
    }
    auto killAt = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 15000);
    while (std::chrono::steady_clock::now() < killAt) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now()).count());
      if (!readReports(std::max(left, 0))) std::this_thread::sleep_until(killAt);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Changes finished just before the kill still count.
    while (readReports(0)) {
    }
    close(ready[0]);
    // A child that ended by itself failed (it loops until killed).
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << WEXITSTATUS(status);
    ++survived;
    if (kill % 50 == 0) {
      verify(kill);
      if (HasFatalFailure()) return;
    }
  }
  // The child did its work between the kills: subjects rewritten, messages moved,
  // and what it reported as done is what the store shows.
  EXPECT_GT(rewritesReported, 3);
  EXPECT_GT(movesReported, 0);
  {
    TMailStoreConfig config;
    config.Root = maildir.Root();
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);
    int rewritten = 0;
    for (const auto& [n, id] : ids)
      if (store->GetSubject(id).value_or("").rfind("Round ", 0) == 0) ++rewritten;
    EXPECT_GT(rewritten, 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("kills", survived);
  std::cout << "crash injection: " << survived << " kills, " << rewritesReported << " rewrites and " << movesReported
            << " moves finished, in " << seconds << " s, nothing lost or doubled\n";
}

}  // namespace
