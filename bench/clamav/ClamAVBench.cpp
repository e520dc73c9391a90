// mailvane-bench-clamav: data for the ClamAV benchmark, and the pool's side of it.
//
// Usage:
//   mailvane-bench-clamav generate DBDIR MAILDIR MESSAGES SIGNATURES [HASH_PERCENT]
//       Writes a synthetic signature database of SIGNATURES generated
//       signatures (HASH_PERCENT of them, default 50, MD5 hash signatures in
//       bench.hdb, the rest body signatures of 12 to 24 random bytes in
//       bench.ndb) plus the EICAR
//       body signature, and MESSAGES mails of 2 KB to 256 KB; every tenth
//       carries EICAR in an attachment (plain, or zipped). Reproducible.
//   mailvane-bench-clamav scan DBDIR MAILDIR
//       Builds the pool on DBDIR (no updates), measures the first
//       acquisition (the engine's load), then ClamScanText on every message
//       once; prints "load_s <s>", "rss_kb <KiB after load>", "infected <n>",
//       "messages <n>", "scan_s <s>", "scan_cpu_s <s>".
#include <algorithm>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "AntivirusTestSupport.h"
#include "ZemClamAV.h"

namespace fs = std::filesystem;

namespace {

std::string Hex(std::mt19937_64& random, size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned b = static_cast<unsigned>(random() & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int Generate(const std::string& db, const std::string& mail, int messages, int signatures, int hashPercent) {
  const int hashes = static_cast<int>(static_cast<long long>(signatures) * hashPercent / 100);
  fs::create_directories(db);
  fs::create_directories(mail);
  std::mt19937_64 random(4242);
  {
    std::ofstream hdb(db + "/bench.hdb");
    for (int i = 0; i < hashes; ++i)
      hdb << Hex(random, 16) << ':' << (1000 + random() % 500000) << ":Bench.Hash." << i << "\n";
    std::ofstream ndb(db + "/bench.ndb");
    for (int i = hashes; i < signatures; ++i)
      ndb << "Bench.Body." << i << ":0:*:" << Hex(random, 12 + random() % 13) << "\n";
  }
  WriteEicarSignatures(db, "Bench.EICAR", "eicar.ndb");
  const std::vector<std::string> words = {"meeting", "project", "budget", "review", "invoice", "schedule",
                                          "release", "notes",   "draft",  "agenda", "design",  "report"};
  for (int i = 0; i < messages; ++i) {
    const double fraction = messages > 1 ? static_cast<double>(i) / (messages - 1) : 0.0;
    const size_t size = static_cast<size_t>(2048.0 * std::pow(128.0, fraction));
    std::string body;
    while (body.size() < std::min<size_t>(size, 4096)) body += words[random() % words.size()] + (random() % 9 ? " " : "\r\n");
    std::string attachment;
    while (attachment.size() + body.size() < size) attachment += static_cast<char>(random() & 0xFF);
    std::string text;
    if (i % 10 == 3) {
      attachment = i % 20 == 3 ? std::string(kTestEicar) + attachment.substr(0, 1000)
                               : MakeStoredZip("setup.exe", std::string(kTestEicar) + attachment.substr(0, 1000));
      text = MakeMailWithAttachment(attachment, i % 20 == 3 ? "tool.com" : "setup.zip", "Bench " + std::to_string(i));
    } else {
      text = MakeMailWithAttachment(attachment, "data.bin", "Bench " + std::to_string(i));
    }
    text.insert(text.find("--=_mailvane_boundary\r\nContent-Type: application"), body + "\r\n");
    char name[32];
    std::snprintf(name, sizeof name, "%04d.eml", i + 1);
    std::ofstream(mail + "/" + name, std::ios::binary) << text;
  }
  return 0;
}

int Scan(const std::string& db, const std::string& mail) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(mail)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TZemClamAVPool pool(db, false);
  auto start = std::chrono::steady_clock::now();
  TPooledObjectRef engine = pool.AcquireObject(60000);
  if (!engine) return 69;
  engine->Unlock();
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!pool.LastError().empty()) {
    std::fprintf(stderr, "engine: %s\n", pool.LastError().c_str());
    return 69;
  }
  const long rss = RssKiB();
  int infected = 0;
  start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  for (const std::string& text : texts) {
    std::string message;
    if (ClamScanText(pool, text, message)) ++infected;
  }
  const double scan = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("load_s %.3f\nrss_kb %ld\ninfected %d\nmessages %zu\nscan_s %.3f\nscan_cpu_s %.3f\n", load, rss,
              infected, texts.size(), scan, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && (argc == 6 || argc == 7))
    return Generate(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argc == 7 ? std::atoi(argv[6]) : 50);
  if (mode == "scan" && argc == 4) return Scan(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: mailvane-bench-clamav generate DBDIR MAILDIR MESSAGES SIGNATURES [HASH_PERCENT]\n"
               "       mailvane-bench-clamav scan DBDIR MAILDIR\n");
  return 64;
}
