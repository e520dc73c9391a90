// Test support for the mail store: temporary Maildirs, test messages, Dovecot over IMAP.
#include "MailStoreTestSupport.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testsupport {

namespace fs = std::filesystem;

namespace {
// DovecotAvailable only checks that this file is executable.
constexpr const char* kDovecotImap = "/usr/lib/dovecot/imap";
constexpr uid_t kNobody = 65534;

// Loops until every byte is written, retrying after EINTR. Any other error, or a zero-byte write,
// throws.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}
}  // namespace

bool DovecotAvailable() {
  return access(kDovecotImap, X_OK) == 0;
}

// Uses TMPDIR when it is set and not empty, otherwise /tmp. mkdtemp replaces the XXXXXX in place,
// which is why the pattern is copied into a writable, NUL-terminated buffer.
TTempMaildir::TTempMaildir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mailvane-maildir-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary folder");
  FBase = buf.data();
  // mkdtemp creates the folder with mode 0700. Widening it to 0755 lets a process running as
  // another user reach Maildir below it.
  chmod(FBase.c_str(), 0755);
  FRoot = FBase + "/Maildir";
  MakeFolder("");
}

TTempMaildir::~TTempMaildir() {
  std::error_code ec;
  fs::remove_all(FBase, ec);
}

// create_directories accepts folders that already exist, so calling this twice does no harm. A
// real failure throws std::filesystem_error. Only subfolders get the maildirfolder marker, and a
// failed open of it is ignored.
std::string TTempMaildir::MakeFolder(const std::string& dirName) const {
  std::string path = dirName.empty() ? FRoot : FRoot + "/" + dirName;
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) fs::create_directories(path + sub);
  if (!dirName.empty()) {
    int fd = open((path + "/maildirfolder").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  return path;
}

std::string TTempMaildir::Deliver(const std::string& dirName, const std::string& sub, const std::string& fileName,
                                  const std::string& bytes) const {
  std::string folder = dirName.empty() ? FRoot : FRoot + "/" + dirName;
  // The tmp name drops everything from the first ':' (the flag part), so "123.M1P1.x:2,S" is
  // written as tmp/123.M1P1.x.
  std::string tmp = folder + "/tmp/" + fileName.substr(0, fileName.find(':'));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  WriteAll(fd, bytes);
  close(fd);
  std::string path = folder + "/" + sub + "/" + fileName;
  // The file is complete before this rename, so anything scanning sub/ sees either no file or the
  // whole message.
  if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot deliver " + path);
  return path;
}

// The Message-ID comes from std::hash of subject plus body, so equal input gives equal IDs within
// one build. extraHeaders are inserted as given and must end with their own newline. With crlf,
// every LF gets a CR in front, so an existing "\r\n" becomes "\r\r\n".
std::string MakeTestMessage(const std::string& subject, const std::string& body, const std::string& extraHeaders,
                            bool crlf) {
  std::string text = "From: Sender <sender@example.org>\nTo: User <user@example.org>\nSubject: " + subject +
                     "\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject + body)) +
                     "@example.org>\nDate: Sat, 12 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
                     "Content-Type: text/plain; charset=utf-8\n" +
                     extraHeaders + "\n" + body;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!crlf) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Matches whole flags only. Before the match there must be the start, a space or '(', and after it
// the end, a space or ')'. In "\Seen \Recent", "\Seen" matches, but "\See" does not, because 'n'
// follows it. The search then goes on past the partial match.
bool TImapMessage::HasFlag(const std::string& flag) const {
  size_t pos = 0;
  while ((pos = Flags.find(flag, pos)) != std::string::npos) {
    size_t end = pos + flag.size();
    if ((pos == 0 || Flags[pos - 1] == ' ' || Flags[pos - 1] == '(') &&
        (end == Flags.size() || Flags[end] == ' ' || Flags[end] == ')'))
      return true;
    pos = end;
  }
  return false;
}

TDovecotImap::TDovecotImap(const std::string& maildir) {
  if (!DovecotAvailable()) throw std::runtime_error("Dovecot's imap program is not installed");
  bool root = geteuid() == 0;
  if (root) {
    // Dovecot will not touch mail as root: hand the Maildir to "nobody".
    lchown(maildir.c_str(), kNobody, kNobody);
    for (const auto& entry : fs::recursive_directory_iterator(maildir))
      lchown(entry.path().c_str(), kNobody, kNobody);
  }
  // HOME is the folder above the Maildir, which for TTempMaildir is its temporary base.
  std::string home = fs::path(maildir).parent_path().string();
  std::string user = "nobody";
  if (!root) {
    passwd* pw = getpwuid(geteuid());
    // The passwd name of the effective user, or "user" when the lookup fails.
    user = pw ? pw->pw_name : "user";
  }
  std::vector<std::string> args = {kDovecotImap, "-o", "mail_location=maildir:" + maildir};
  if (root) {
    for (const char* setting : {"mail_uid=65534", "mail_gid=65534"}) {
      args.push_back("-o");
      args.push_back(setting);
    }
  }
  // The pipes are close-on-exec. dup2 does not copy that flag, so in the child only descriptors 0
  // and 1 stay open across execv.
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make pipes for Dovecot");
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("cannot start Dovecot");
  if (FPid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    // Dovecot's error output goes to /dev/null.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    setenv("USER", user.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // When execv fails, the child exits with 127. The parent then reads end of file while waiting
    // for the greeting, and Fill throws.
    _exit(127);
  }
  // The parent closes the child's ends so that end of file shows once the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  FIn = toChild[1];
  FOut = fromChild[0];
  std::string greeting = ReadLine();
  // rfind(..., 0) is a prefix test. PREAUTH means the session starts already logged in.
  if (greeting.rfind("* PREAUTH", 0) != 0) throw std::runtime_error("Dovecot did not greet: " + greeting);
}

// A failing LOGOUT is swallowed. The program then gets up to 100 × 20 ms = 2 s to exit before
// SIGKILL.
TDovecotImap::~TDovecotImap() {
  try {
    if (FIn >= 0) Command("LOGOUT");
  } catch (...) {
  }
  if (FIn >= 0) close(FIn);
  if (FOut >= 0) close(FOut);
  if (FPid > 0) {
    for (int i = 0; i < 100; ++i) {
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) return;
      usleep(20000);
    }
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
}

// Waits up to 20000 ms for data, then appends one read of at most 64 KiB. A timeout or poll error
// throws, and so does end of file or a read error.
void TDovecotImap::Fill() {
  pollfd p{FOut, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) throw std::runtime_error("Dovecot did not answer in time");
  char buf[65536];
  ssize_t got = read(FOut, buf, sizeof buf);
  if (got <= 0) throw std::runtime_error("Dovecot ended the session");
  FBuffer.append(buf, static_cast<size_t>(got));
}

// Takes exactly n bytes for a literal and leaves anything after them buffered for ReadLine.
std::string TDovecotImap::ReadBytes(size_t n) {
  while (FBuffer.size() < n) Fill();
  std::string out = FBuffer.substr(0, n);
  FBuffer.erase(0, n);
  return out;
}

// Answers the line without its CRLF, filling the buffer until one arrives.
std::string TDovecotImap::ReadLine() {
  size_t nl;
  while ((nl = FBuffer.find("\r\n")) == std::string::npos) Fill();
  std::string line = FBuffer.substr(0, nl);
  FBuffer.erase(0, nl + 2);
  return line;
}

std::vector<std::string> TDovecotImap::Command(const std::string& command) {
  // Tags count up t1, t2, …, so each answer is recognised by its own tag.
  std::string tag = "t" + std::to_string(++FTag);
  WriteAll(FIn, tag + " " + command + "\r\n");
  std::vector<std::string> lines;
  for (;;) {
    std::string line = ReadLine();
    // A literal {n} at the end: the next n bytes belong to this line.
    while (!line.empty() && line.back() == '}') {
      size_t open = line.rfind('{');
      if (open == std::string::npos) break;
      size_t n = std::stoul(line.substr(open + 1, line.size() - open - 2));
      line += "\n" + ReadBytes(n);
      line += ReadLine();
    }
    // The tagged line ends the command. Anything other than "OK" right after the tag throws with
    // that line.
    if (line.rfind(tag + " ", 0) == 0) {
      if (line.compare(tag.size() + 1, 2, "OK") != 0) throw std::runtime_error("IMAP " + command + ": " + line);
      return lines;
    }
    lines.push_back(line);
  }
}

std::vector<std::string> TDovecotImap::ListFolders() {
  std::vector<std::string> names;
  for (const std::string& line : Command("LIST \"\" \"*\"")) {
    if (line.rfind("* LIST ", 0) != 0) continue;
    // * LIST (\HasNoChildren) "." Name   or   ... "." "Quoted Name"
    size_t sep = line.find(") \"");
    if (sep == std::string::npos) continue;
    size_t nameStart = line.find(' ', sep + 3) + 1;
    std::string name = line.substr(nameStart);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    names.push_back(name);
  }
  return names;
}

std::vector<TImapMessage> TDovecotImap::FetchAll(const std::string& folder) {
  std::vector<TImapMessage> out;
  bool any = false;
  for (const std::string& line : Command("SELECT \"" + folder + "\"")) {
    // Only an EXISTS count other than 0 leads to the FETCH. An empty folder answers an empty list.
    if (line.size() > 2 && line.find(" EXISTS") != std::string::npos && line != "* 0 EXISTS") any = true;
  }
  if (!any) return out;
  for (const std::string& line : Command("UID FETCH 1:* (FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT])")) {
    if (line.rfind("* ", 0) != 0 || line.find(" FETCH (") == std::string::npos) continue;
    TImapMessage m;
    size_t uid = line.find("UID ");
    if (uid != std::string::npos) m.Uid = static_cast<unsigned>(std::stoul(line.substr(uid + 4)));
    size_t flags = line.find("FLAGS (");
    // The flags are the text between "FLAGS (" and the next ')'.
    if (flags != std::string::npos) m.Flags = line.substr(flags + 7, line.find(')', flags) - flags - 7);
    size_t header = line.find("BODY[HEADER] {");
    if (header != std::string::npos) {
      size_t nl = line.find('\n', header);
      // stoul reads the count after the 14 characters of "BODY[HEADER] {" and stops at '}'. The
      // bytes start after the '\n' that Command put in front of the literal.
      size_t n = std::stoul(line.substr(header + 14));
      m.Header = line.substr(nl + 1, n);
    }
    size_t text = line.find("BODY[TEXT] {");
    if (text != std::string::npos) {
      size_t nl = line.find('\n', text);
      // The same as the header, with the 12 characters of "BODY[TEXT] {".
      size_t n = std::stoul(line.substr(text + 12));
      m.Text = line.substr(nl + 1, n);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace platform::testsupport
