// Benchmark of the mail store against plain file work in the same run:
//   1. a rewrite (subject change, the way the add-in tags spam) against cp of the same file followed by fsync;
//   2. the unread-and-unscanned query on folders of 2,500 to 20,000 messages against listing the folder's files;
//   3. the memory (RSS) of a process with 100,000 messages in the index.
//
//   bench_mailstore [--rewrites N] [--sizes A,B,...] [--memory N] [--dir DIR]
#include "MailStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; RunProgram passes it to posix_spawnp so cp and
// sync run with this process's environment.
extern char** environ;
#include <vector>

using namespace platform;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Converts to fractional milliseconds, so rewrites shorter than a millisecond keep their
// precision.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value so the caller's order is kept. For an even count it returns the upper
// middle value (of 4 samples, the third smallest), and for an empty vector it returns 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Subject and Message-ID carry n. The body is padded with whole lines until the text reaches
// bodyBytes, so it can exceed bodyBytes by less than one padding line.
std::string Message(int n, size_t bodyBytes) {
  std::string text = "From: Sender <sender@example.org>\nTo: user@example.org\nSubject: Message " + std::to_string(n) +
                     "\nMessage-ID: <" + std::to_string(n) + "@bench>\nDate: Sat, 12 Dec 2026 10:00:00 +0000\n"
                     "Received: from mx.example.org by mail.example.org; Sat, 12 Dec 2026 10:00:00 +0000\n\n";
  while (text.size() < bodyBytes) text += "Body text of a benchmark message, line after line of it.\n";
  return text;
}

// Writes n message files into a folder as a delivery agent would (straight into cur/, unread).
void Fill(const std::string& folder, int n, size_t bodyBytes) {
  // All three maildir-style subfolders exist so the store sees a complete folder, but only cur
  // gets files.
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(folder + sub);
  for (int i = 0; i < n; ++i) {
    // The name ends in ":2," with no flag letters, so every message starts unread. The index i
    // keeps the names unique.
    std::string path = folder + "/cur/1700000000.M" + std::to_string(i) + "P1.bench:2,";
    std::ofstream(path, std::ios::binary) << Message(i, bodyBytes);
  }
}

// The reference work for the query: counts entries in cur and new without opening any file. It
// skips names beginning with a dot (".", ".." and hidden files), and a missing subfolder counts as
// zero.
size_t ListFiles(const std::string& folder) {
  size_t n = 0;
  for (const char* sub : {"/cur", "/new"}) {
    DIR* dir = opendir((folder + sub).c_str());
    if (!dir) continue;
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// Finds the line starting with the field prefix and returns the number after it. atol skips the
// spaces and stops at the " kB" unit. Returns -1 when the field or the file is absent.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// The in-process reference copies in 64 KB chunks and stops at a short write. O_EXCL makes open
// fail when the target exists, so each round removes its copy before the next one.
void CopyAndSync(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, static_cast<size_t>(n)) != n) break;
  fsync(out);
  close(out);
  close(in);
}

// Runs a program and waits for it.
void RunProgram(std::vector<std::string> args) {
  // args is taken by value so its buffers are writable and stay alive for argv, which posix_spawnp
  // takes as char*.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]. When the spawn fails, the function returns without
  // waiting.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  // Waiting for the child makes the surrounding timestamps cover the whole run of the program.
  waitpid(pid, &status, 0);
}

void BenchRewrite(const std::string& base, int rounds) {
  std::string root = base + "/rewrite";
  Fill(root, 1, 12 * 1024);
  TMailStoreConfig config;
  config.Root = root;
  std::shared_ptr<TMailStore> store = TMailStore::Open(config);
  // The single filled message; at(0) throws if the store lists none. Each round looks up the file
  // path afresh from this id.
  std::string id = store->ListMessages(store->Inbox().Id).at(0).Id;
  std::vector<double> rewrite, copy, programs;
  for (int i = 0; i < rounds; ++i) {
    // Alternate the two so that both see the same disk state.
    std::string path = store->FindMessage(id)->Path;
    std::string target = base + "/copy-" + std::to_string(i);
    auto t0 = Clock::now();
    CopyAndSync(path, target);
    auto t1 = Clock::now();
    // Only SetSubject lies between t1 and t2. The copy just before it is timed on the same file.
    store->SetSubject(id, "{***SPAM***} Message " + std::to_string(i));
    auto t2 = Clock::now();
    fs::remove(target);
    // The same with the programs: cp, then sync of the one file (an fsync).
    auto t3 = Clock::now();
    RunProgram({"cp", store->FindMessage(id)->Path, target});
    RunProgram({"sync", target});
    auto t4 = Clock::now();
    fs::remove(target);
    copy.push_back(Ms(t1 - t0));
    rewrite.push_back(Ms(t2 - t1));
    programs.push_back(Ms(t4 - t3));
  }
  // The ratios divide the store's time by a reference, so a value above 1 means the store is
  // slower.
  double r = Median(rewrite), c = Median(copy), p = Median(programs);
  std::printf("rewrite (subject change, 12 KB message), median of %d:\n", rounds);
  std::printf("  store rewrite                         %8.3f ms\n", r);
  std::printf("  copy + fsync in this process          %8.3f ms   ratio %5.2fx (goal <= 1.5x)\n", c, r / c);
  std::printf("  the programs: cp FILE COPY; sync COPY %8.3f ms   ratio %5.2fx\n\n", p, r / p);
}

void BenchQuery(const std::string& base, const std::vector<int>& sizes) {
  std::printf("unread-and-unscanned query against listing the folder's files (median of 5):\n");
  std::printf("  %8s %12s %12s %8s %14s %14s %14s\n", "messages", "query ms", "listing ms", "ratio", "query us/msg",
              "unchanged ms", "first sync ms");
  for (int n : sizes) {
    std::string root = base + "/query-" + std::to_string(n);
    // Each size gets its own folder of 600-byte messages. The folder is removed at the end of the
    // pass.
    Fill(root, n, 600);
    TMailStoreConfig config;
    config.Root = root;
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);
    std::string inbox = store->Inbox().Id;
    auto s0 = Clock::now();
    std::vector<std::string> ids = store->QueryUnreadUnmarked(inbox, "X-Mailvane");  // first sync fills the index
    double firstSync = Ms(Clock::now() - s0);
    // A tenth is marked scanned, a tenth read: the query really filters.
    for (size_t i = 0; i < ids.size(); i += 10) store->SetProperty(ids[i], "X-Mailvane", "10#");
    for (size_t i = 5; i < ids.size(); i += 10) store->SetRead(ids[i], true);
    std::vector<double> query, listing, unchanged;
    size_t found = 0, files = 0;
    for (int k = 0; k < 5; ++k) {
      // Another program changed the folder (a flag): the store reads it again.
      std::string any = store->FindMessage(ids[1 + k])->Path;
      // Appending F after ":2," is how a maildir client flags a message. The rename also changes
      // the folder's modification time.
      fs::rename(any, any + "F");
      auto t0 = Clock::now();
      found = store->QueryUnreadUnmarked(inbox, "X-Mailvane").size();
      auto t1 = Clock::now();
      files = ListFiles(root);
      auto t2 = Clock::now();
      query.push_back(Ms(t1 - t0));
      listing.push_back(Ms(t2 - t1));
    }
    // Unchanged for more than a second: the folder's times are trusted, only the index is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (int k = 0; k < 5; ++k) {
      auto t0 = Clock::now();
      store->QueryUnreadUnmarked(inbox, "X-Mailvane");
      unchanged.push_back(Ms(Clock::now() - t0));
    }
    double q = Median(query), l = Median(listing), u = Median(unchanged);
    // The us/msg column is q * 1000 / n: a 25 ms query on 2,500 messages prints 10.00.
    std::printf("  %8d %12.2f %12.2f %7.1fx %14.2f %14.2f %14.1f   (%zu of %zu files found)\n", n, q, l, q / l,
                q * 1000 / n, u, firstSync, found, files);
    // Releases the store before its folder and index are deleted.
    store.reset();
    fs::remove_all(root);
  }
  std::printf("\n");
}

void BenchMemory(const std::string& base, int n) {
  std::string root = base + "/memory";
  // Read before Fill and Open, so the later figures include the writing of the files and the index
  // built by the first query.
  long before = StatusKb("VmRSS:");
  Fill(root, n, 200);
  TMailStoreConfig config;
  config.Root = root;
  std::shared_ptr<TMailStore> store = TMailStore::Open(config);
  std::string inbox = store->Inbox().Id;
  size_t found = store->QueryUnreadUnmarked(inbox, "X-Mailvane").size();
  long afterQuery = StatusKb("VmRSS:");
  size_t listed = store->ListMessages(inbox).size();
  long afterList = StatusKb("VmRSS:");
  std::printf("memory with %d messages in the index (RSS):\n", n);
  std::printf("  before opening the store        %8ld KB\n", before);
  std::printf("  after the query (%zu ids)    %8ld KB\n", found, afterQuery);
  std::printf("  after listing (%zu infos)    %8ld KB (the list itself is held by the caller)\n", listed, afterList);
  // VmHWM is the peak over the whole process, including the rewrite and query benchmarks that ran
  // before.
  std::printf("  peak (VmHWM)                    %8ld KB\n", StatusKb("VmHWM:"));
  // fs::file_size throws if the store keeps no index file at this path.
  std::printf("  index file                      %8ld KB\n\n",
              static_cast<long>(fs::file_size(root + "/mailvane-index.sqlite") / 1024));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200, memory = 100000;
  std::vector<int> sizes = {2500, 5000, 10000, 20000};
  std::string dir;
  // Options are read in pairs, and a final option without a value is ignored. An unknown option
  // prints the usage and exits with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rewrites") rounds = std::atoi(argv[i + 1]);
    else if (a == "--memory") memory = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--sizes") {
      sizes.clear();
      // "1000,4000" gives atoi("1000,4000") = 1000, then p moves past the comma and gives 4000,
      // then p moves to the terminator. An empty or non-numeric piece gives 0.
      for (const char* p = argv[i + 1]; *p;) {
        sizes.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        p = comma ? comma + 1 : p + std::strlen(p);
      }
    } else {
      std::fprintf(stderr, "usage: bench_mailstore [--rewrites N] [--sizes A,B,...] [--memory N] [--dir DIR]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    // mkdtemp replaces the XXXXXX in place with a unique name.
    char pattern[] = "/var/tmp/mailvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
  }
  std::printf("mail store benchmark in %s\n\n", dir.c_str());
  BenchRewrite(dir, rounds);
  BenchQuery(dir, sizes);
  if (memory > 0) BenchMemory(dir, memory);
  // Removes everything under the directory, including one given with --dir.
  fs::remove_all(dir);
  return 0;
}
