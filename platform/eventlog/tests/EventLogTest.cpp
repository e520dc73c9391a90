// Tests of the event-log file sink: line format, escaping, concurrent writers, failures.
#include "EventLog.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WinError.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// The event log is the temporary home's events.log.
class EventLogFile : public ::testing::Test {
 protected:
  // Reads the log back one line per entry; getline drops the trailing '\n', and a log that was
  // never created gives an empty vector.
  std::vector<std::string> Lines() const {
    std::ifstream in(FFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Splits on every TAB and keeps empty fields, so "a\t\tb" gives {"a", "", "b"}; a well-formed
  // entry has four TABs and so five fields, which holds only because the sink escapes TABs inside
  // the source and the text.
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
  }
  // FDir and FFile are initialised from FHome, which works only because FHome is declared before
  // them: members are initialised in declaration order.
  testsupport::TTempHome FHome{"mv-eventlog"};
  const std::string FDir = FHome.Path();
  const std::string FFile = FHome.File("events.log");
};

}  // namespace

TEST_F(EventLogFile, OneLinePerEntryWithEscapedText) {
  struct TCase {
    const char* source;
    uint16_t type;
    uint32_t id;
    std::string text;
    const char* typeName;
    const char* writtenSource;
    const char* writtenText;
  };
  // The cases cover plain text, escaping of CR, LF, TAB and backslash, an empty source written as
  // "Mailvane" with empty text and the largest id, an audit type by name, and an unnamed type (32)
  // written as its decimal number.
  const TCase cases[] = {
      {"DaemonwardControl", EVENTLOG_ERROR_TYPE, 0, "spamd.exe has been terminated unexpected.", "error",
       "DaemonwardControl", "spamd.exe has been terminated unexpected."},
      {"Mailvane", EVENTLOG_WARNING_TYPE, 17, "two\r\nlines\tand a C:\\path", "warning", "Mailvane",
       "two\\r\\nlines\\tand a C:\\\\path"},
      {"", EVENTLOG_INFORMATION_TYPE, 4294967295u, "", "information", "Mailvane", ""},
      {"src", EVENTLOG_AUDIT_FAILURE, 1, "x", "audit-failure", "src", "x"},
      {"src", 32, 2, "y", "32", "src", "y"},
  };
  for (const TCase& c : cases) ASSERT_TRUE(WriteEventLogEntry(c.source, c.type, c.id, c.text));

  std::vector<std::string> lines = Lines();
  // One line per case also proves that no escaped CR or LF split an entry over two lines.
  ASSERT_EQ(lines.size(), std::size(cases));
  // Local time to the millisecond with a numeric offset, for example 2024-05-01T12:34:56.789+0200.
  const std::regex isoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::vector<std::string> fields = Fields(lines[i]);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_TRUE(std::regex_match(fields[0], isoTime));
    EXPECT_EQ(fields[1], cases[i].writtenSource);
    EXPECT_EQ(fields[2], cases[i].typeName);
    EXPECT_EQ(fields[3], std::to_string(cases[i].id));
    EXPECT_EQ(fields[4], cases[i].writtenText);
  }
}

// Eight threads of 200 entries each must leave exactly 1600 whole lines, with none interleaved or
// lost.
TEST_F(EventLogFile, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i)
        WriteEventLogEntry("thread" + std::to_string(t), EVENTLOG_INFORMATION_TYPE, static_cast<uint32_t>(i),
                           std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::vector<std::string> fields = Fields(line);
    ASSERT_EQ(fields.size(), 5u) << line;
    // The source is "thread<t>"; substr(6) skips "thread" and leaves the thread number, which
    // gives the expected letter.
    int t = std::stoi(fields[1].substr(6));
    EXPECT_EQ(fields[4], std::string(100, static_cast<char>('a' + t)));
    // Source plus event id is unique per entry, so a duplicated or lost line makes the set smaller
    // than the line count.
    seen.insert(fields[1] + "/" + fields[3]);
  }
  EXPECT_EQ(seen.size(), lines.size()) << "every entry exactly once";
}

TEST_F(EventLogFile, UnwritableFileReportsFailure) {
  // The folders above the file do not exist, so the open must fail; the check at the end also
  // shows the sink does not create them.
  std::string missing = FDir + "/no/such/folder/events.log";
  FHome.Env().Set("MAILVANE_EVENTLOG_FILE", missing);
  // Clearing the last error first ensures the value checked afterwards was set by this very call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteEventLogEntry("src", EVENTLOG_ERROR_TYPE, 1, "lost"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(EventLogSyslog, WithoutFileTheEntryGoesToSyslogUnderTheSource) {
  unsetenv("MAILVANE_EVENTLOG_FILE");
  // Listen where syslog(3) delivers, when no syslog daemon owns that place.
  if (geteuid() != 0 || fs::exists("/dev/log")) GTEST_SKIP() << "needs root and no running syslog daemon";
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  // The bind creates the socket file /dev/log, which is why it is unlinked once the message is in.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(listener);
    GTEST_SKIP() << "another listener took /dev/log meanwhile";
  }
  // The five-second receive timeout keeps a missing delivery from hanging the test; recv then
  // fails and the loop ends.
  timeval timeout{5, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const std::string text = "test entry " + std::to_string(getpid());
  EXPECT_TRUE(WriteEventLogEntry("MailvaneTest", EVENTLOG_WARNING_TYPE, 3, text));
  std::string received;
  char buffer[2048];
  // Up to 50 datagrams are read until one holds this process's text, since other datagrams may
  // arrive first.
  for (int i = 0; i < 50 && received.find(text) == std::string::npos; ++i) {
    ssize_t n = recv(listener, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.assign(buffer, static_cast<size_t>(n));
  }
  close(listener);
  unlink("/dev/log");
  // <facility*8+level>: LOG_DAEMON (3) and LOG_WARNING (4) give 28.
  EXPECT_EQ(received.rfind("<28>", 0), 0u) << received;
  // The identity is the source with the pid in brackets, followed by "event <id>: " and the text.
  EXPECT_NE(received.find("MailvaneTest[" + std::to_string(getpid()) + "]: event 3: " + text), std::string::npos)
      << received;
}
