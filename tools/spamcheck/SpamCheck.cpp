// mailvane-check: checks message files or Maildir folders against a spamd.
//
// Usage: mailvane-check [options] PATH...
// Each PATH is a message file or a folder; a Maildir (a folder with cur/ and
// new/) contributes the messages of both, any other folder its plain files.
// Prints one line per message: the path, "spam" or "ham", and the score times
// 10. A message is spam when that score is strictly above the threshold (in
// tenths, default 50), as in the add-in. Only regular files are checked: a
// FIFO, device or socket named as a PATH is an error, and inside a folder it
// is skipped. A message larger than 16 MiB (kMaxMessageBytes) is refused
// before it is read. Exit status in the manner of `spamc -c`: 0 when every
// message is ham, 1 when any is spam, and on errors 64 (usage), 66 (a file or
// folder that is missing, unreadable, not a regular file or too large), 69
// (spamd cannot be reached, or its connection broke or closed without a
// reply), 75 (spamd gave no answer in time), 76 (spamd answered with an error,
// a malformed reply or a reply over the size limit); the first error decides.
// What could not be read from spamd is never printed as a verdict, and bytes
// from spamd in error texts and reports are printed with control characters
// escaped (-R prints the rewritten message as it came, like spamc).
// Needs no privileges beyond reading the messages and a TCP connection.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MessageFiles.h"
#include "TcpClient.h"
#include "VirusCheck.h"
#include "ZEMSpamTest.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExUsage = 64, kExNoInput = 66, kExUnavailable = 69, kExTempFail = 75, kExProtocol = 76;

// The largest message (kMaxMessageBytes) must fit in the reply limit of the
// spamd client, which must hold the message with SpamAssassin's headers.
static_assert(kMaxMessageBytes + 1024u * 1024u <= SpamdDefaultMaxReplySize);
// The largest time-out per check: a day. Larger values overflow the
// client's milliseconds.
constexpr int kMaxTimeoutSeconds = 86400;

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
               "  -t seconds    time-out of each check, 1 to 86400 (default 180)\n"
               "  -u user       user name sent to spamd (default none)\n"
               "  -T threshold  spam threshold in tenths of a point (default 50); when given, the\n"
               "                rewritten message's verdict headers follow it\n"
               "  -j workers    messages checked in parallel (default 1)\n"
               "  -r            print each message's report after its line\n"
               "  -R            print the rewritten message on standard output, the verdict\n"
               "                lines on standard error\n"
               "  --stats       print throughput and the checker's CPU time on standard error\n"
               "  --virus[=clamav|installed], --update-signatures: the virus mode (--virus --help)\n"
               "Checks regular files of at most 16 MiB; folders contribute their regular files\n"
               "(a Maildir those of cur/ and new/).\n";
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

// Text from spamd made safe for a terminal: control characters (C0, DEL and
// the C1 range of UTF-8) and backslashes become \xHH; other text, UTF-8
// included, stays as it is.
std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127 || c == '\\') {
      escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape(c);
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result Check(const Options& options, const std::string& path) {
  Result r;
  r.path = path;
  std::string text;
  if (!ReadMessageFile(path, text, r.errorText)) {
    r.error = kExNoInput;
    return r;
  }
  TZEMSpamTest test(options.host, options.port, options.timeoutSeconds * 1000);
  test.SetUser(options.user);
  test.Threshold = options.threshold10 / 10.0;
  const std::string spamd = "spamd at " + options.host + ":" + std::to_string(options.port);
  bool answered = false;
  try {
    answered = test.Process(text, options.thresholdGiven);
  } catch (const platform::TcpConnectionClosed& e) {
    r.error = kExUnavailable;
    r.errorText = spamd + " closed the connection without a reply for " + path + ": " + e.what();
    return r;
  } catch (const platform::TcpReplyTooLarge& e) {
    r.error = kExProtocol;
    r.errorText = spamd + " sent a reply over the size limit for " + path + ": " + e.what();
    return r;
  } catch (const platform::TcpSocketError& e) {
    r.error = kExUnavailable;
    const int n = e.errno_value();
    r.errorText = (n == ECONNRESET || n == EPIPE || n == ECONNABORTED)
                      ? spamd + " broke the connection for " + path + ": " + e.what()
                      : spamd + " cannot be reached: " + e.what();
    return r;
  } catch (const platform::TcpError& e) {
    r.error = kExUnavailable;
    r.errorText = spamd + " failed for " + path + ": " + e.what();
    return r;
  } catch (const std::exception& e) {
    r.error = kExProtocol;
    r.errorText = spamd + " failed on " + path + ": " + e.what();
    return r;
  }
  if (!answered) {
    r.error = kExTempFail;
    r.errorText = spamd + " gave no answer for " + path + " within " + std::to_string(options.timeoutSeconds) + " s";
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
    } else if (a == "-t" && value(v)) {
      if (!ParseInt(v, n) || n < 1 || n > kMaxTimeoutSeconds) {
        std::cerr << "mailvane-check: -t takes 1 to " << kMaxTimeoutSeconds << " seconds, not " << EscapeControls(v)
                  << "\n";
        Usage();
        return kExUsage;
      }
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
    if (!CollectMessageFiles(path, messages, error)) {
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
    if (options.report) lines << "\treport: " << EscapeControls(r.report) << "\n";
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
