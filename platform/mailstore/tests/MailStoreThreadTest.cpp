// Many scan workers on one store while another program delivers, renames and deletes in the same folders.
#include "MailStore.h"

#include "MailStoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace platform;
using namespace platform::testsupport;
namespace fs = std::filesystem;

namespace {

// Finds the first "X-Check: " and parses the integer after its 9 characters, so "X-Check: 12\n"
// gives 12. A message without the header gives -1, which matches none of the numbers used here.
int CheckNumber(const std::string& bytes) {
  size_t pos = bytes.find("X-Check: ");
  return pos == std::string::npos ? -1 : std::stoi(bytes.substr(pos + 9));
}

// Forty known messages get six worker threads of 150 random store calls each, while one more
// thread changes the same Maildir files directly, as an outside delivery agent or mail client
// would.
TEST(MailStoreThreadTest, WorkersAndAnotherProgramAtOnce) {
  TTempMaildir maildir;
  maildir.MakeFolder(".Junk");
  constexpr int kMessages = 40;
  // Each message carries its own X-Check number n, so its content identifies it whatever its store
  // ID, file name or folder becomes later.
  for (int n = 0; n < kMessages; ++n)
    maildir.Deliver("", "new", "1700000000.M" + std::to_string(n) + "P1.thr",
                    MakeTestMessage("Message " + std::to_string(n), "Body " + std::to_string(n) + "\n",
                                    "X-Check: " + std::to_string(n) + "\n"));
  TMailStoreConfig config;
  config.Root = maildir.Root();
  std::shared_ptr<TMailStore> store = TMailStore::Open(config);
  // Filled once before any thread starts. The ids come from its keys, so the workers' numberOf[id]
  // always finds an existing entry.
  std::map<std::string, int> numberOf;
  for (const TMessageInfo& m : store->ListMessages(store->Inbox().Id))
    numberOf[m.Id] = CheckNumber(*store->ReadMessage(m.Id));
  std::vector<std::string> ids;
  for (const auto& [id, n] : numberOf) ids.push_back(id);
  std::string junk = store->GetSpecialFolder(TSpecialFolder::sfJunk, false)->Id;
  std::string inbox = store->Inbox().Id;

  std::atomic<int> wrongMessage{0}, errors{0};
  std::mutex errorMutex;
  std::string firstError;
  std::atomic<bool> stop{false};
  // Each worker seeds its own mt19937, so its sequence of operations is the same on every run.
  // random() % 8 picks the operation, and 6 and 7 both fall to the read check, so a quarter of the
  // calls are reads.
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 150; ++i) {
      // The chosen message may meanwhile have been moved to Junk, renamed or deleted by the other
      // thread.
      const std::string& id = ids[random() % ids.size()];
      try {
        switch (random() % 8) {
          case 0: store->SetRead(id, random() & 1); break;
          case 1: store->SetSubject(id, "Tagged " + std::to_string(random())); break;
          case 2: store->MoveMessage(id, (random() & 1) ? junk : inbox); break;
          case 3: store->SetProperty(id, "X-Mailvane", std::to_string(i) + "#"); break;
          case 4: store->QueryUnreadUnmarked((random() & 1) ? junk : inbox, "X-Mailvane"); break;
          case 5: store->ListMessages((random() & 1) ? junk : inbox); break;
          default: {
            // Whatever is read under an ID is that message or nothing.
            std::optional<std::string> bytes = store->ReadMessage(id);
            // An empty result, such as for a deleted message, is allowed. Only content under the
            // wrong ID counts.
            if (bytes && CheckNumber(*bytes) != numberOf[id]) ++wrongMessage;
          }
        }
      } catch (const std::exception& e) {
        // Every exception is counted, and the first message is kept under the mutex so the final
        // EXPECT can print it.
        ++errors;
        std::lock_guard<std::mutex> lock(errorMutex);
        if (firstError.empty()) firstError = e.what();
      }
    }
  };
  // The other program: delivers new mail, flips flags by renaming, deletes one message.
  std::set<int> deletedByOther;
  // Runs until the workers have finished. The first 60 rounds each deliver a message numbered 1000
  // + i.
  std::thread other([&] {
    std::mt19937 random(7);
    for (int i = 0; !stop; ++i) {
      if (i < 60)
        maildir.Deliver("", "new", "1800000000.M" + std::to_string(i) + "P2.other",
                        MakeTestMessage("New " + std::to_string(i), "x\n", "X-Check: " + std::to_string(1000 + i) + "\n"));
      for (const std::string& folder : {maildir.Root(), maildir.Root() + "/.Junk"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder + "/cur", ec)) {
          std::string name = e.path().filename().string();
          // Each file in cur/ is touched with a chance of 1 in 10 per round.
          if (random() % 10 != 0) continue;
          // A trailing 'F' is dropped, and a name with ":2," gets an 'F' appended: "x:2,S" becomes
          // "x:2,SF" and then "x:2,S" again. Any other name is renamed to itself.
          std::string flipped = name.back() == 'F' ? name.substr(0, name.size() - 1)
                                : name.find(":2,") != std::string::npos ? name + "F" : name;
          // With error_code, a file the store moved or renamed in the meantime makes rename fail
          // quietly instead of throwing.
          fs::rename(e.path(), folder + "/cur/" + flipped, ec);
        }
      }
      // In round 20 at most one original message (check number 0 to 39) is deleted from INBOX
      // cur/, and the loop breaks after the first success. Nothing is deleted when none is found
      // there.
      if (i == 20) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(maildir.Root() + "/cur", ec)) {
          std::ifstream in(e.path());
          std::string bytes((std::istreambuf_iterator<char>(in)), {});
          int n = CheckNumber(bytes);
          if (n >= 0 && n < kMessages && fs::remove(e.path(), ec)) {
            deletedByOther.insert(n);
            break;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < 6; ++t) workers.emplace_back(worker, 100 + t);
  for (std::thread& t : workers) t.join();
  // Set only after all workers have joined, so the outside changes span the whole worker run.
  stop = true;
  other.join();

  EXPECT_EQ(wrongMessage, 0);
  EXPECT_EQ(errors, 0) << firstError;
  EXPECT_TRUE(store->CheckIndex().empty());
  // Every message that nobody deleted is there exactly once and still under its ID.
  std::map<int, int> seen;
  // Counts check numbers over both folders, so a message listed twice shows 2.
  for (const std::string& folder : {inbox, junk})
    for (const TMessageInfo& m : store->ListMessages(folder)) ++seen[CheckNumber(*store->ReadMessage(m.Id))];
  for (int n = 0; n < kMessages; ++n) {
    if (deletedByOther.count(n)) {
      EXPECT_EQ(seen[n], 0);
      continue;
    }
    EXPECT_EQ(seen[n], 1) << "message " << n;
  }
  // Each original ID must still read the same message. A missing one gives value_or("") and then
  // -1, which fails.
  for (const auto& [id, n] : numberOf) {
    if (!deletedByOther.count(n)) {
      EXPECT_EQ(CheckNumber(store->ReadMessage(id).value_or("")), n);
    }
  }
  for (int i = 0; i < 60; ++i) EXPECT_EQ(seen[1000 + i], 1) << "delivered message " << i;
}

}  // namespace
