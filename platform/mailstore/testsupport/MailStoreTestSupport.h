// Test support for the mail store and what builds on it: temporary Maildirs, test messages, a real Dovecot over IMAP.
//
// TTempMaildir makes a Maildir in a fresh temporary folder and removes it at
// the end. TDovecotImap runs Debian's Dovecot IMAP program on a Maildir
// (`/usr/lib/dovecot/imap -o mail_location=maildir:DIR`, IMAP on its standard
// input and output, already logged in) and answers what a mail client would
// see. Dovecot refuses to touch mail as root: when the tests run as root, the
// Maildir is handed to the unprivileged user "nobody" (65534) before Dovecot
// starts and Dovecot runs with that uid; root can still read and write it.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::testsupport {

// True when Dovecot's IMAP program is installed.
bool DovecotAvailable();

class TTempMaildir {
 public:
  TTempMaildir();   // raises std::runtime_error when it cannot be made
  ~TTempMaildir();  // removes the folder and everything in it
  TTempMaildir(const TTempMaildir&) = delete;
  TTempMaildir& operator=(const TTempMaildir&) = delete;

  // The Maildir root (INBOX).
  const std::string& Root() const { return FRoot; }
  // The temporary folder holding the root (for other files of a test).
  const std::string& Base() const { return FBase; }
  // Makes the folder with that Maildir++ directory name ("" = INBOX, ".Junk").
  std::string MakeFolder(const std::string& dirName) const;
  // Writes a message file as a delivery agent would (tmp/, then rename into
  // sub/ of the folder) and answers its path.
  std::string Deliver(const std::string& dirName, const std::string& sub, const std::string& fileName,
                      const std::string& bytes) const;

 private:
  std::string FBase;
  std::string FRoot;
};

// A plain test message; lines end with LF, or CR LF when crlf is true.
std::string MakeTestMessage(const std::string& subject, const std::string& body,
                            const std::string& extraHeaders = "", bool crlf = false);

// One message as Dovecot shows it.
struct TImapMessage {
  unsigned Uid = 0;
  std::string Flags;   // as sent, e.g. "\Seen \Recent"
  std::string Header;  // BODY[HEADER]
  std::string Text;    // BODY[TEXT]
  bool HasFlag(const std::string& flag) const;
};

class TDovecotImap {
 public:
  // Starts Dovecot on the Maildir; raises std::runtime_error when it cannot.
  explicit TDovecotImap(const std::string& maildir);
  ~TDovecotImap();  // logs out and waits for the program
  TDovecotImap(const TDovecotImap&) = delete;
  TDovecotImap& operator=(const TDovecotImap&) = delete;

  // Sends one command (without tag) and answers the untagged lines (literals
  // inlined); raises when the answer is not OK or does not come within 20 s.
  std::vector<std::string> Command(const std::string& command);
  // The mailbox names LIST "" "*" answers (as sent: modified UTF-7).
  std::vector<std::string> ListFolders();
  // Selects the folder and fetches flags, header and text of every message.
  std::vector<TImapMessage> FetchAll(const std::string& folder);

 private:
  void Fill();
  std::string ReadLine();
  std::string ReadBytes(size_t n);
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  std::string FBuffer;
  unsigned FTag = 0;
};

}  // namespace platform::testsupport
