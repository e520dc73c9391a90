// mailvane-check: checks message files or Maildir folders against a spamd.
//
// Usage: mailvane-check [options] PATH...
// Each PATH is a message file or a folder; a Maildir (a folder with cur/ and
// new/) contributes the messages of both, any other folder its plain files.
// Prints one line per message: the path, "spam" or "ham", and the score times
// 10. A message is spam when that score is strictly above the threshold (in
// tenths, default 50), as in the add-in. Exit status in the manner of
// `spamc -c`: 0 when every message is ham, 1 when any is spam, and on errors
// 64 (usage), 66 (a missing or unreadable file or folder), 69 (spamd cannot be
// reached), 75 (spamd gave no answer in time), 76 (spamd answered with an
// error or a malformed reply); the first error decides.
// Needs no privileges beyond reading the messages and a TCP connection.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TcpClient.h"
#include "VirusCheck.h"
#include "ZEMSpamTest.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExUsage = 64, kExNoInput = 66, kExUnavailable = 69, kExTempFail = 75, kExProtocol = 76;

struct Options {
  std::string host = "localhost";
  int port = 783;
  int timeoutSeconds = 180;
  std::string user;
  double threshold10 = 50;
  bool thresholdGiven = false;
  int workers = 1;
  bool report = false;
  bool rewritten = false;
  bool stats = false;
  std::vector<std::string> paths;
};

struct Result {
  std::string path;
  int error = 0;  // exit code of a failure, 0 on success
  std::string errorText;
  double score10 = 0;
  bool spam = false;
  std::string report;
  std::string message;
};

void Usage() {
  std::cerr << "usage: mailvane-check [-d host] [-p port] [-t seconds] [-u user] [-T threshold] [-j workers]\n"
               "                      [-r] [-R] [--stats] PATH...\n"
               "  -d host       spamd host (default localhost)\n"
               "  -p port       spamd port (default 783)\n"
               "  -t seconds    time-out of each check (default 180)\n"
               "  -u user       user name sent to spamd (default none)\n"
               "  -T threshold  spam threshold in tenths of a point (default 50); when given, the\n"
               "                rewritten message's verdict headers follow it\n"
               "  -j workers    messages checked in parallel (default 1)\n"
               "  -r            print each message's report after its line\n"
               "  -R            print the rewritten message on standard output, the verdict\n"
               "                lines on standard error\n"
               "  --stats       print throughput and the checker's CPU time on standard error\n"
               "  --virus[=clamav|installed], --update-signatures: the virus mode (--virus --help)\n";
}

bool ParseInt(const std::string& text, int& value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::string Decimal(double value) {
  char buffer[64];
  if (value == 0) value = 0;  // spamd's "-0.0" prints as 0
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, ptr) : "0";
}

// Lists the messages of `path`; on failure returns false with `error` set.
bool CollectMessages(const std::string& path, std::vector<std::string>& out, std::string& error) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = "cannot open " + path + ": " + (ec ? ec.message() : std::string("no such file or folder"));
    return false;
  }
  if (!fs::is_directory(status)) {
    out.push_back(path);
    return true;
  }
  std::vector<fs::path> folders;
  std::error_code curError, newError;
  if (fs::is_directory(fs::path(path) / "cur", curError) && fs::is_directory(fs::path(path) / "new", newError)) {
    folders = {fs::path(path) / "cur", fs::path(path) / "new"};
  } else {
    folders = {fs::path(path)};
  }
  for (const fs::path& folder : folders) {
    std::vector<std::string> files;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      error = "cannot read folder " + folder.string() + ": " + ec.message();
      return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        error = "cannot read folder " + folder.string() + ": " + ec.message();
        return false;
      }
      if (it->is_regular_file(ec)) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return true;
}

Result Check(const Options& options, const std::string& path) {
  Result r;
  r.path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = kExNoInput;
    r.errorText = "cannot read " + path + ": " + std::strerror(errno);
    return r;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    r.error = kExNoInput;
    r.errorText = "cannot read " + path + ": " + std::strerror(errno);
    return r;
  }
  TZEMSpamTest test(options.host, options.port, options.timeoutSeconds * 1000);
  test.SetUser(options.user);
  test.Threshold = options.threshold10 / 10.0;
  try {
    test.Process(text, options.thresholdGiven);
  } catch (const platform::TcpError& e) {
    r.error = kExUnavailable;
    r.errorText = std::string("spamd at ") + options.host + ":" + std::to_string(options.port) +
                  " cannot be reached: " + e.what();
    if (dynamic_cast<const platform::TcpReplyTooLarge*>(&e) != nullptr) r.error = kExProtocol;
    return r;
  } catch (const std::exception& e) {
    r.error = kExProtocol;
    r.errorText = "spamd at " + options.host + ":" + std::to_string(options.port) + " failed on " + path + ": " +
                  e.what();
    return r;
  }
  if (test.ProcessedText().empty()) {
    r.error = kExTempFail;
    r.errorText = "spamd at " + options.host + ":" + std::to_string(options.port) + " gave no answer for " + path +
                  " within " + std::to_string(options.timeoutSeconds) + " s";
    return r;
  }
  r.score10 = test.Score10();
  r.spam = r.score10 > options.threshold10;
  if (options.report) r.report = test.GetReport();
  if (options.rewritten) r.message = test.ProcessedText();
  return r;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  // --virus[=clamav|installed] and --update-signatures: see VirusCheck.h.
  if (IsVirusCheckCommand(args)) return RunVirusCheck(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    int n = 0;
    if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (a == "-d" && value(v)) {
      options.host = v;
    } else if (a == "-p" && value(v) && ParseInt(v, n) && n > 0 && n < 65536) {
      options.port = n;
    } else if (a == "-t" && value(v) && ParseInt(v, n) && n > 0) {
      options.timeoutSeconds = n;
    } else if (a == "-u" && value(v)) {
      options.user = v;
    } else if (a == "-T" && value(v) && ParseInt(v, n)) {
      options.threshold10 = n;
      options.thresholdGiven = true;
    } else if (a == "-j" && value(v) && ParseInt(v, n) && n > 0 && n <= 256) {
      options.workers = n;
    } else if (a == "-r") {
      options.report = true;
    } else if (a == "-R") {
      options.rewritten = true;
    } else if (a == "--stats") {
      options.stats = true;
    } else if (a == "--") {
      options.paths.insert(options.paths.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "mailvane-check: bad option or value: " << a << "\n";
      Usage();
      return kExUsage;
    } else {
      options.paths.push_back(a);
    }
  }
  if (options.paths.empty()) {
    Usage();
    return kExUsage;
  }

  int exitCode = 0;
  std::vector<std::string> messages;
  for (const std::string& path : options.paths) {
    std::string error;
    if (!CollectMessages(path, messages, error)) {
      std::cerr << "mailvane-check: " << error << "\n";
      if (exitCode == 0) exitCode = kExNoInput;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();
  std::vector<Result> results(messages.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < messages.size();) results[i] = Check(options, messages[i]);
  };
  std::vector<std::thread> threads;
  const int workers = std::min<int>(options.workers, std::max<int>(1, static_cast<int>(messages.size())));
  for (int w = 1; w < workers; ++w) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;

  std::ostream& lines = options.rewritten ? std::cerr : std::cout;
  bool anySpam = false;
  for (const Result& r : results) {
    if (r.error != 0) {
      std::cerr << "mailvane-check: " << r.errorText << "\n";
      if (exitCode == 0) exitCode = r.error;
      continue;
    }
    anySpam = anySpam || r.spam;
    lines << r.path << "\t" << (r.spam ? "spam" : "ham") << "\t" << Decimal(r.score10) << "\n";
    if (options.report) lines << "\treport: " << r.report << "\n";
    if (options.rewritten) std::cout.write(r.message.data(), static_cast<std::streamsize>(r.message.size()));
  }
  std::cout.flush();
  if (options.stats && !messages.empty()) {
    std::fprintf(stderr,
                 "mailvane-check: %zu messages, %d workers, %.3f s, %.1f messages/s, client CPU %.3f s, "
                 "%.3f ms per message\n",
                 messages.size(), workers, wall, static_cast<double>(messages.size()) / wall, cpu,
                 1000.0 * cpu / static_cast<double>(messages.size()));
  }
  if (exitCode != 0) return exitCode;
  return anySpam ? 1 : 0;
}
