// Mail store: the Maildir engine under both mail-client stand-ins.
//
// A TMailStore works on one Maildir++ tree laid out as Dovecot lays it out by
// default: INBOX is the root folder (cur/, new/, tmp/), every other folder is
// a directory ".Name" or ".Parent.Child" in the root, with each name level
// encoded in modified UTF-7 (as IMAP and Dovecot encode mailbox names). In
// IMAP terms INBOX and the top-level folders are siblings; ".INBOX.Sub" is a
// child of INBOX.
//
// The store keeps its own index (SQLite, "mailvane-index.sqlite" in the
// Maildir root, with "mailvane-index.lock" beside it, and the folder
// "mailvane-retired" where old files of rewrites wait for removal); readers
// of the Maildir ignore them (no leading dot: not Maildir++ folders). The index gives every message a stable message ID that
// survives read-state changes, rewrites and moves made through the store, and
// holds the per-message properties (the add-in's "X-Mailvane" mark and every
// other user property). Properties are never read from a message's header: a
// sender who writes "X-Mailvane: 0#" into a mail does not make it look
// scanned.
//
// Changes:
//   - Read state is the Maildir "S" flag, changed by a rename.
//   - A content change (header block, subject, attachments removed) never
//     edits a file in place: the new text goes to tmp/, is synced, renamed
//     into cur/ under a new unique name, the old name leaves the folder and
//     the index is updated. An IMAP server sharing the folder sees an expunge and an
//     append; the message ID stays.
//   - A move renames the file into the target folder's cur/ (same base name).
//   - Delete moves to the Trash folder; a message already in Trash is removed
//     for good (as Outlook's Delete does in Deleted Items).
//   The index records each rewrite and move before it touches a file; opening
//   the store completes or rolls back what a killed process left under way,
//   so that every message exists exactly once.
//
// Other programs (a delivery agent, Dovecot, mutt) may change the folders at
// any time. The store re-reads a folder's file names when it lists or queries
// it; a message renamed by another program is found again by its Maildir base
// name (also in another folder once that folder is listed); a message that
// vanished is "not found": never a crash, never another message.
//
// Threads: every operation may be called from any thread at the same time.
// Operations that change files or the index are serialised in the process and
// across processes (a lock on "mailvane-index.lock").
//
// IDs: message IDs and folder IDs are hexadecimal text (upper case when the
// store issues them, accepted in any case). They carry the index's own random
// tag, so an ID from another store, or from an index that was deleted and
// built anew, is "not found" rather than naming another message.
//
// Conventions of this header: "not found" is std::nullopt, an empty list or
// false, as stated per operation; failures of the system (I/O errors, a
// broken index, a full disk) and bad arguments raise EMailStoreError, whose
// text names the path or ID and the reason. On a failure nothing that the
// operation had changed stays half done.
//
// Strings are UTF-8; message content is bytes and is never transcoded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A failure of the store (see the conventions above).
class EMailStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folders every profile has, with their default Maildir names.
enum class TSpecialFolder { sfInbox, sfTrash, sfJunk, sfSent, sfDrafts };

// Where the store is and what its special folders are called. The special
// folder names are IMAP names (UTF-8, "." separates levels), so "Junk" is the
// directory ".Junk".
struct TMailStoreConfig {
  std::string Root;  // the Maildir root (holds cur/, new/, tmp/ of INBOX)
  std::string TrashName = "Trash";
  std::string JunkName = "Junk";
  std::string SentName = "Sent";
  std::string DraftsName = "Drafts";
};

// One folder as the store sees it when asked.
struct TFolderInfo {
  std::string Id;        // folder ID (hex)
  std::string FullName;  // IMAP name, decoded: "INBOX", "Junk", "Parent.Child"
  std::string Name;      // last level of FullName: "INBOX", "Junk", "Child"
  std::string ParentId;  // ID of the parent folder; empty for INBOX and top-level folders
  std::string Path;      // the folder's directory (the Maildir root for INBOX)
};

// Message and unread counts of a folder.
struct TFolderCounts {
  int64_t Total = 0;
  int64_t Unread = 0;
};

// One message as the store sees it when asked (a snapshot: another thread or
// program may change the message right after).
struct TMessageInfo {
  std::string Id;            // message ID (hex)
  std::string FolderId;      // ID of the folder that holds it
  std::string BaseName;      // Maildir base name (the file name before ":2,")
  std::string Path;          // the current file
  bool Read = false;         // the "S" flag
  int64_t Size = 0;          // bytes of the file
  int64_t ReceivedTime = 0;  // seconds since 1970 UTC: the file's modification time
                             // (what Dovecot reports as the received date)
  std::string MessageClass;  // "IPM.Note" unless set otherwise
};

// An address of a message's sender or recipients.
struct TMailAddress {
  std::string Name;     // display name, decoded; may be empty
  std::string Address;  // as written (not checked)
  std::string Kind;     // "From", "Sender", "To", "Cc" or "Bcc"
};

// One attachment of a message: a MIME leaf part that is an attachment
// (Content-Disposition attachment, or a non-text part with a file name).
struct TAttachmentInfo {
  int Index = 0;          // 1-based, in the order the parts appear
  std::string FileName;   // decoded; may be empty
  std::string ContentType;  // "type/subtype", lower case
  int64_t Size = 0;       // decoded bytes
};

// A set of changes to one message, stored by Commit at once: the content
// changes (header block, subject, attachments) cost one rewrite together,
// the read state one rename, the properties none.
struct TMessageChange {
  // The whole header block, with CR LF or LF line ends; it is written with
  // the file's own line ends. Lines must be "Name: value" fields or folded
  // continuation lines; an empty line or a malformed field is refused.
  std::optional<std::string> HeaderBlock;
  // The new subject (UTF-8; encoded as RFC 2047 words when not ASCII).
  // Applied after HeaderBlock.
  std::optional<std::string> Subject;
  // Remove every attachment part (see TAttachmentInfo).
  bool RemoveAttachments = false;
  // The new read state.
  std::optional<bool> Read;
  // Properties to set (a value) or remove (std::nullopt), by name.
  std::map<std::string, std::optional<std::string>> Properties;
  // A new message class ("IPM.Note", ...).
  std::optional<std::string> MessageClass;

  bool Empty() const {
    return !HeaderBlock && !Subject && !RemoveAttachments && !Read && Properties.empty() &&
           !MessageClass;
  }
};

// An e-mail address of a contact with its address type.
struct TContactAddress {
  std::string Address;
  std::string AddressType;  // "SMTP", or "EX" for an Exchange (X.500) address
  std::string Kind;         // the vCard TYPE values, lower case, comma-separated ("work")
};

// One contact of a vCard folder.
struct TContact {
  std::string FileName;      // the .vcf file it came from
  std::string DisplayName;   // FN (or N put together)
  bool IsGroup = false;      // KIND:group (a distribution list)
  std::vector<TContactAddress> Addresses;  // at most three, in file order
};

// A running new-mail watch; destroying it stops the watch (after a handler
// call in progress has returned). Must not be destroyed from its own handler.
class TNewMailWatch {
 public:
  virtual ~TNewMailWatch() = default;
};

// Called on the watch's own thread with the message ID of each new message.
using TNewMailHandler = std::function<void(const std::string& messageId)>;

class TMailStore {
 public:
  // Opens the store on a Maildir root: creates INBOX's cur/, new/, tmp/ and
  // the index when missing, and completes or rolls back any rewrite or move
  // that a killed process left under way. Raises when the root cannot be
  // used (missing and not creatable, not a folder, index unreadable).
  static std::shared_ptr<TMailStore> Open(const TMailStoreConfig& config);

  virtual ~TMailStore() = default;

  virtual const TMailStoreConfig& Config() const = 0;

  // --- IDs ----------------------------------------------------------------

  // True when both are the same ID, compared without regard to case.
  static bool SameId(std::string_view a, std::string_view b);

  // --- Folders ------------------------------------------------------------

  // INBOX (always there once the store is open).
  virtual TFolderInfo Inbox() = 0;
  // A special folder; std::nullopt when it does not exist and create is
  // false. With create true a missing folder is made (raises when it cannot
  // be). INBOX always exists.
  virtual std::optional<TFolderInfo> GetSpecialFolder(TSpecialFolder kind, bool create) = 0;
  // The folder of that ID; std::nullopt when the ID is not a folder ID of
  // this store or the folder's directory no longer exists.
  virtual std::optional<TFolderInfo> FindFolder(std::string_view folderId) = 0;
  // The folder with that IMAP name (decoded UTF-8, "." between levels,
  // "INBOX" in any case for INBOX); std::nullopt when it does not exist.
  virtual std::optional<TFolderInfo> FindFolderByName(std::string_view fullName) = 0;
  // INBOX and the top-level folders, INBOX first, the others by name.
  virtual std::vector<TFolderInfo> ListTopFolders() = 0;
  // The direct subfolders of a folder, by name; empty when it has none or
  // does not exist (any more).
  virtual std::vector<TFolderInfo> ListSubFolders(std::string_view folderId) = 0;
  // Every folder of the tree, INBOX first, then by full name.
  virtual std::vector<TFolderInfo> ListAllFolders() = 0;
  // Creates the folder "name" below parentId (empty parentId: top level),
  // with cur/, new/, tmp/ and Dovecot's "maildirfolder" marker; answers the
  // existing folder when it is already there. Raises for an unknown parent,
  // an empty name or one holding "." or "/", or a failure to create.
  virtual TFolderInfo CreateFolder(std::string_view parentId, std::string_view name) = 0;
  // Message and unread counts (the folder's files are read again first);
  // std::nullopt when the folder does not exist.
  virtual std::optional<TFolderCounts> CountMessages(std::string_view folderId) = 0;

  // --- Messages: finding and reading ----------------------------------------

  // The messages of a folder, oldest received first (ties by ID); empty when
  // the folder does not exist. Re-reads the folder's file names.
  virtual std::vector<TMessageInfo> ListMessages(std::string_view folderId) = 0;
  // The IDs of the messages in a folder that are unread, of class
  // "IPM.Note" and have no property named markName ("X-Mailvane"), oldest
  // first; from the index after re-reading the folder's file names (no
  // message file is opened). Empty when the folder does not exist.
  virtual std::vector<std::string> QueryUnreadUnmarked(std::string_view folderId,
                                                       std::string_view markName) = 0;
  // The message of that ID; std::nullopt when the ID is not one of this
  // store or the message no longer exists (a message renamed by another
  // program within its folder is found by its base name).
  virtual std::optional<TMessageInfo> FindMessage(std::string_view messageId) = 0;
  // The message's bytes exactly as stored; std::nullopt when not found.
  virtual std::optional<std::string> ReadMessage(std::string_view messageId) = 0;
  // The message's header block with CR LF line ends (each line, the last
  // one too, ends with CR LF; folded lines stay folded; no blank line);
  // "" for a message without a header section; std::nullopt when not found.
  virtual std::optional<std::string> GetHeaderBlock(std::string_view messageId) = 0;
  // The decoded Subject (RFC 2047 words decoded to UTF-8, folding removed);
  // "" when it has none; std::nullopt when not found.
  virtual std::optional<std::string> GetSubject(std::string_view messageId) = 0;
  // The sender ("From", then "Sender" when present) and the recipients
  // ("To", "Cc", "Bcc") in header order; std::nullopt when not found.
  virtual std::optional<std::vector<TMailAddress>> GetAddresses(std::string_view messageId) = 0;
  // The message's attachments; std::nullopt when not found.
  virtual std::optional<std::vector<TAttachmentInfo>> ListAttachments(
      std::string_view messageId) = 0;
  // The decoded bytes of attachment `index` (1-based); std::nullopt when the
  // message or the attachment is not found.
  virtual std::optional<std::string> ReadAttachment(std::string_view messageId, int index) = 0;
  // Writes the message's bytes, unchanged, to `fileName` (replacing it: a
  // temporary file beside it, then a rename). False when the message is not
  // found; raises when the file cannot be written.
  virtual bool SaveAsEml(std::string_view messageId, const std::string& fileName) = 0;

  // --- Messages: properties (index only) -----------------------------------

  // The property's value; std::nullopt when the message has no property of
  // that name (names compare without regard to case) or is not found.
  virtual std::optional<std::string> GetProperty(std::string_view messageId,
                                                 std::string_view name) = 0;
  // All properties of the message by name; empty when none or not found.
  virtual std::map<std::string, std::string> ListProperties(std::string_view messageId) = 0;
  // Sets (creates or overwrites) a property; false when the message is not
  // found. No message file is touched.
  virtual bool SetProperty(std::string_view messageId, std::string_view name,
                           std::string_view value) = 0;
  // Removes a property; false when the message is not found (true when it
  // had no such property).
  virtual bool RemoveProperty(std::string_view messageId, std::string_view name) = 0;

  // --- Messages: changes ---------------------------------------------------

  // Stores a set of changes (see TMessageChange): at most one rewrite and
  // one rename. False when the message is not found (nothing changed);
  // raises on a failure (the message stays as it was) and for a refused
  // header block. An empty change does nothing and answers whether the
  // message exists.
  virtual bool Commit(std::string_view messageId, const TMessageChange& change) = 0;
  // Sets the read state (a rename, nothing when it already has it); false
  // when not found.
  virtual bool SetRead(std::string_view messageId, bool read) = 0;
  // Replaces the header block (one rewrite; see TMessageChange::HeaderBlock).
  virtual bool SetHeaderBlock(std::string_view messageId, std::string_view headerBlock) = 0;
  // Replaces the subject (one rewrite).
  virtual bool SetSubject(std::string_view messageId, std::string_view subject) = 0;
  // Removes every attachment (one rewrite; none when it has none).
  virtual bool RemoveAttachments(std::string_view messageId) = 0;
  // Moves the message into the folder, keeping its ID and flags; nothing
  // happens when it is already there. False when the message or the folder
  // is not found.
  virtual bool MoveMessage(std::string_view messageId, std::string_view folderId) = 0;
  // Moves the message to Trash (made when missing); a message in Trash is
  // removed for good with its properties. False when not found.
  virtual bool DeleteMessage(std::string_view messageId) = 0;
  // Adds a message to a folder (tmp/, fsync, rename into cur/ or new/),
  // received now or at receivedTime (seconds since 1970; 0 = now). Answers
  // its ID. Raises for an unknown folder or a write failure.
  virtual std::string AddMessage(std::string_view folderId, std::string_view bytes, bool read,
                                 int64_t receivedTime = 0) = 0;

  // --- New mail -------------------------------------------------------------

  // Watches INBOX (new/ and cur/, inotify) and calls the handler once for
  // each message that arrives from outside after the watch started (not for
  // messages the store itself added or moved there, nor for renames of known
  // messages). Raises when inotify is not available.
  virtual std::unique_ptr<TNewMailWatch> WatchNewMail(TNewMailHandler handler) = 0;

  // --- Checks ------------------------------------------------------------------

  // Re-reads every folder and compares the index with the files: answers one
  // line per disagreement (a message file without an index entry, an entry
  // without a file, a base name in more than one place, an operation still
  // under way); empty when they agree.
  virtual std::vector<std::string> CheckIndex() = 0;
};

// The contacts of a vCard folder (a vdir: one or more vCards per .vcf file).
// Files and lines that cannot be read are skipped; folded lines are joined;
// quoted-printable values are decoded. An address whose value starts with
// "/o=" or that carries X-ADDRTYPE=EX (or X-MAILVANE-ADDRTYPE=EX) has type
// "EX", the others "SMTP". Answers an empty list when the folder does not
// exist.
std::vector<TContact> ReadContacts(const std::string& vdirPath);

// Modified UTF-7 (IMAP mailbox names, RFC 3501 5.1.3) for one name level.
std::string EncodeMailboxName(std::string_view utf8);
// The reverse; std::nullopt for text that is not valid modified UTF-7.
std::optional<std::string> DecodeMailboxName(std::string_view mutf7);

}  // namespace platform
