// Crash-test child: rewrites, moves and read changes on a Maildir, at random, until it is killed.
#include "MailStore.h"

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::TMailStoreConfig config;
  config.Root = argv[1];
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  std::shared_ptr<platform::TMailStore> store = platform::TMailStore::Open(config);
  std::vector<platform::TFolderInfo> folders = store->ListAllFolders();
  signal(SIGPIPE, SIG_IGN);
  // Tells the test that the store is open (and recovered): the kills that matter come from here on.
  // Then one byte per finished change: "w" a rewrite, "m" a move to another folder.
  (void)!write(1, "r", 1);
  for (unsigned round = 0;; ++round) {
    const platform::TFolderInfo& from = folders[random() % folders.size()];
    std::vector<platform::TMessageInfo> messages = store->ListMessages(from.Id);
    if (messages.empty()) continue;
    const std::string& id = messages[random() % messages.size()].Id;
    unsigned op = random() % 100;
    if (op < 50) {
      platform::TMessageChange change;
      change.Subject = "Round " + std::to_string(round) + " " + std::to_string(random());
      if (op < 20) change.Read = (random() & 1) != 0;
      if (store->Commit(id, change)) (void)!write(1, "w", 1);
    } else if (op < 85) {
      const platform::TFolderInfo& to = folders[random() % folders.size()];
      if (!platform::TMailStore::SameId(to.Id, from.Id) && store->MoveMessage(id, to.Id)) (void)!write(1, "m", 1);
    } else {
      store->SetRead(id, (random() & 1) != 0);
    }
  }
}
