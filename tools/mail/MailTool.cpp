// mailvane-mail: look at and change a Maildir through the mail store, as the add-in sees it.
//
// Privileges: none of its own; it reads and changes the Maildir with the
// caller's rights. It uses the store's index in the Maildir root (made when
// missing), so IDs and the add-in's mark are the ones the add-in uses.
//
//   mailvane-mail [--maildir DIR] folders
//   mailvane-mail [--maildir DIR] list FOLDER
//   mailvane-mail [--maildir DIR] show ID
//   mailvane-mail [--maildir DIR] move ID FOLDER
//   mailvane-mail [--maildir DIR] delete ID
//   mailvane-mail [--maildir DIR] check
//
// DIR defaults to $MAILDIR, then ~/Maildir. FOLDER is a folder name as IMAP
// shows it ("INBOX", "Junk", "Parent.Child") or a folder ID. Texts from mail
// (subjects, names) are printed with control characters replaced by "?", so a
// sender cannot drive the terminal.
//
// Exit code 0 on success, 1 when a message or folder is not found or the
// store fails, 2 for a usage error (with the usage on stderr).
#include "MailStore.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace platform;

namespace {

constexpr const char* kMark = "X-Mailvane";

const char* kUsage =
    "usage: mailvane-mail [--maildir DIR] COMMAND\n"
    "commands:\n"
    "  folders             list every folder: ID, messages, unread, name\n"
    "  list FOLDER         list a folder's messages: ID, read state, mark, subject\n"
    "  show ID             show a message's properties\n"
    "  move ID FOLDER      move a message into a folder\n"
    "  delete ID           delete a message (it goes to Trash; from Trash it is removed)\n"
    "  check               compare the store's index with the folders\n"
    "DIR defaults to $MAILDIR, then ~/Maildir. FOLDER is a name (INBOX, Junk, Parent.Child) or a folder ID.\n";

struct TUsageError {
  std::string Message;
};
struct TNotFound {
  std::string Message;
};

// Mail text made safe for a terminal: control characters become "?".
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

std::string FormatTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return buf;
}

// The mark as the list shows it: "-" when not scanned, else the score part.
std::string MarkText(const std::optional<std::string>& mark) {
  if (!mark || mark->empty()) return "-";
  return "scanned:" + Printable(mark->substr(0, mark->find('#')));
}

TFolderInfo ResolveFolder(TMailStore& store, const std::string& text) {
  if (std::optional<TFolderInfo> byId = store.FindFolder(text)) return *byId;
  if (std::optional<TFolderInfo> byName = store.FindFolderByName(text)) return *byName;
  throw TNotFound{"folder not found: " + text};
}

int Folders(TMailStore& store) {
  for (const TFolderInfo& f : store.ListAllFolders()) {
    std::optional<TFolderCounts> counts = store.CountMessages(f.Id);
    if (!counts) continue;  // removed meanwhile
    std::cout << f.Id << "\t" << counts->Total << "\t" << counts->Unread << "\t" << Printable(f.FullName) << "\n";
  }
  return 0;
}

int List(TMailStore& store, const std::string& folderText) {
  TFolderInfo folder = ResolveFolder(store, folderText);
  for (const TMessageInfo& m : store.ListMessages(folder.Id)) {
    std::optional<std::string> subject = store.GetSubject(m.Id);
    if (!subject) continue;  // vanished meanwhile
    std::cout << m.Id << "\t" << (m.Read ? "read" : "unread") << "\t" << MarkText(store.GetProperty(m.Id, kMark))
              << "\t" << Printable(*subject) << "\n";
  }
  return 0;
}

int Show(TMailStore& store, const std::string& id) {
  std::optional<TMessageInfo> info = store.FindMessage(id);
  std::optional<std::string> subject = info ? store.GetSubject(id) : std::nullopt;
  if (!info || !subject) throw TNotFound{"message not found: " + id};
  std::optional<TFolderInfo> folder = store.FindFolder(info->FolderId);
  std::cout << "ID: " << info->Id << "\n"
            << "Folder: " << (folder ? Printable(folder->FullName) : std::string("?")) << " (" << info->FolderId << ")\n"
            << "File: " << Printable(info->Path) << "\n"
            << "Read: " << (info->Read ? "yes" : "no") << "\n"
            << "Size: " << info->Size << "\n"
            << "Received: " << FormatTime(info->ReceivedTime) << "\n"
            << "Class: " << Printable(info->MessageClass) << "\n"
            << "Subject: " << Printable(*subject) << "\n";
  if (std::optional<std::vector<TMailAddress>> addresses = store.GetAddresses(id)) {
    for (const TMailAddress& a : *addresses)
      std::cout << a.Kind << ": " << Printable(a.Name.empty() ? a.Address : a.Name + " <" + a.Address + ">") << "\n";
  }
  if (std::optional<std::vector<TAttachmentInfo>> attachments = store.ListAttachments(id)) {
    for (const TAttachmentInfo& a : *attachments)
      std::cout << "Attachment " << a.Index << ": " << Printable(a.FileName) << " (" << a.ContentType << ", " << a.Size
                << " bytes)\n";
  }
  std::map<std::string, std::string> properties = store.ListProperties(id);
  if (!properties.count(kMark)) std::cout << "Mark: not scanned\n";
  for (const auto& [name, value] : properties) std::cout << "Property " << Printable(name) << ": " << Printable(value) << "\n";
  return 0;
}

int Run(const std::vector<std::string>& args) {
  std::string maildir;
  size_t i = 0;
  if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (i < args.size() && args[i] == "--maildir") {
    if (i + 1 >= args.size()) throw TUsageError{"--maildir needs a folder"};
    maildir = args[i + 1];
    i += 2;
  }
  if (maildir.empty()) {
    const char* env = std::getenv("MAILDIR");
    const char* home = std::getenv("HOME");
    if (env && *env) maildir = env;
    else if (home && *home) maildir = std::string(home) + "/Maildir";
    else throw TUsageError{"no Maildir: give --maildir DIR or set MAILDIR"};
  }
  if (i >= args.size()) throw TUsageError{"no command given"};
  std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  auto need = [&](size_t n) {
    if (rest.size() != n)
      throw TUsageError{command + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", not " +
                        std::to_string(rest.size())};
  };
  static const char* const kCommands[] = {"folders", "list", "show", "move", "delete", "check"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands))
    throw TUsageError{"unknown command: " + command};
  TMailStoreConfig config;
  config.Root = maildir;
  if (command == "folders") {
    need(0);
    return Folders(*TMailStore::Open(config));
  }
  if (command == "list") {
    need(1);
    return List(*TMailStore::Open(config), rest[0]);
  }
  if (command == "show") {
    need(1);
    return Show(*TMailStore::Open(config), rest[0]);
  }
  if (command == "move") {
    need(2);
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);
    TFolderInfo folder = ResolveFolder(*store, rest[1]);
    if (!store->MoveMessage(rest[0], folder.Id)) throw TNotFound{"message not found: " + rest[0]};
    std::cout << "moved " << rest[0] << " to " << Printable(folder.FullName) << "\n";
    return 0;
  }
  if (command == "delete") {
    need(1);
    std::shared_ptr<TMailStore> store = TMailStore::Open(config);
    if (!store->DeleteMessage(rest[0])) throw TNotFound{"message not found: " + rest[0]};
    std::cout << "deleted " << rest[0] << "\n";
    return 0;
  }
  need(0);
  std::vector<std::string> problems = TMailStore::Open(config)->CheckIndex();
  for (const std::string& p : problems) std::cout << Printable(p) << "\n";
  if (problems.empty()) std::cout << "index and folders agree\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const TUsageError& e) {
    std::cerr << "mailvane-mail: " << e.Message << "\n" << kUsage;
    return 2;
  } catch (const TNotFound& e) {
    std::cerr << "mailvane-mail: " << e.Message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "mailvane-mail: " << e.what() << "\n";
    return 1;
  }
}
