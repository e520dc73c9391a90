// Mail store over Maildir++: index, folders, messages, changes, crash recovery, new mail.
#include "MailStore.h"

#include "MailStorePrivate.h"
#include "Sqlite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace platform {

using namespace mailstore_detail;

namespace {

// The index and its lock file live in the Maildir root, next to INBOX's cur/, new/ and tmp/.
constexpr const char* kIndexName = "mailvane-index.sqlite";
constexpr const char* kLockName = "mailvane-index.lock";
// IDs: "4D56", a kind byte, the index's tag (8 hex digits), the row number (16 hex digits).
constexpr const char* kMessageKind = "4D5601";
constexpr const char* kFolderKind = "4D5602";
// Messages that vanished are kept this long in the index, so that one moved
// by another program keeps its ID when it turns up in another folder.
constexpr int64_t kVanishedKeepSeconds = 30 * 24 * 3600;

// For example, "cannot open /m/x: No such file or directory".
std::string SysError(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// An empty folder dir stands for the root (INBOX), so it gives the root path itself.
std::string JoinPath(const std::string& a, std::string_view b) {
  if (b.empty()) return a;
  if (a.empty()) return std::string(b);
  return a + "/" + std::string(b);
}

// Relative path of a message file below the root.
std::string RelPath(const std::string& dir, std::string_view sub, std::string_view file) {
  // INBOX has an empty dir, so its paths have no leading folder: ("", "cur", "f") gives "cur/f"
  // and (".Work", "cur", "f") gives ".Work/cur/f".
  std::string rel = dir.empty() ? std::string() : dir + "/";
  rel += sub;
  rel += "/";
  rel += file;
  return rel;
}

// lstat is used, so a symbolic link to a folder does not count as a folder.
bool IsDirectory(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link to a file does not count as a file; on success the stat data is copied to out when it is
// given.
bool IsRegularFile(const std::string& path, struct stat* out = nullptr) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// Wall-clock seconds, the unit of the vanished_at and mtime columns.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// New folders get mode 0700; an existing directory is accepted, while an existing file or link in
// its place throws.
void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return;
  if (errno == EEXIST && IsDirectory(path)) return;
  throw EMailStoreError(SysError("cannot create folder", path, errno));
}

// The whole file; std::nullopt when it does not exist (any more).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // A missing file, a vanished parent (ENOTDIR) or a link refused by O_NOFOLLOW (ELOOP) count as
  // "not there"; every other open failure throws.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw EMailStoreError(SysError("cannot open", path, errno));
  }
  std::string data;
  struct stat st{};
  // The size only reserves memory; reading goes on until end of file, so a file that grows
  // meanwhile is still read whole.
  if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      throw EMailStoreError(SysError("cannot read", path, error));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// Adds the folder `dir` (".Name" or ".Parent.Child") to Dovecot's
// `subscriptions` file in the Maildir root, so that mail clients that show
// only subscribed folders (the default of many) show a folder made here.
// Version 2 files (first line "V<tab>2") name a folder with tabs between
// the levels, older ones with dots. The file is replaced whole under
// Dovecot's own lock file; when the lock stays taken the folder is left
// unsubscribed (a client can still subscribe it), never the file damaged.
void SubscribeFolder(const std::string& root, const std::string& dir) {
  // Only ".Name" folder dirs are subscribed; the root (empty dir) and anything else are skipped.
  if (dir.size() < 2 || dir[0] != '.') return;
  const std::string path = root + "/subscriptions";
  const std::string lock = path + ".lock";
  int lockFd = -1;
  // O_EXCL makes taking the lock atomic. There are up to 100 tries with 10 ms waits, about a
  // second in all, and any error other than EEXIST stops trying at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    lockFd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd >= 0 || errno != EEXIST) break;
    // Dovecot takes a lock left behind for over two minutes as stale.
    struct stat st{};
    // A stale lock is removed and the next try follows without sleeping.
    if (lstat(lock.c_str(), &st) == 0 && NowSeconds() - st.st_mtime > 120) unlink(lock.c_str());
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (lockFd < 0) return;
  // The lock file's existence is the lock, so its descriptor is not needed; TUnlock removes the
  // file on every return from here on.
  close(lockFd);
  struct TUnlock {
    const std::string& Path;
    ~TUnlock() { unlink(Path.c_str()); }
  } unlock{lock};

  std::string text;
  try {
    // When the file cannot be read, nothing is written, so a file that exists but cannot be read
    // is never replaced by a shorter one.
    text = ReadWholeFile(path).value_or("");
  } catch (const EMailStoreError&) {
    return;
  }
  // A missing or empty file is started as version 2 with the header "V\t2\n\n", and ".A.B" is then
  // written as "A\tB"; an older file gets "A.B".
  const bool version2 = text.empty() || text.rfind("V\t2\n", 0) == 0;
  std::string name = dir.substr(1);
  if (version2) std::replace(name.begin(), name.end(), '.', '\t');
  if (text.empty()) text = "V\t2\n\n";
  // In a version 2 file the header line is skipped; the empty line after it never equals a name,
  // because every name passed here is non-empty.
  size_t start = version2 ? text.find('\n') + 1 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, name) == 0) return;  // subscribed already
    start = end + 1;
  }
  // text is never empty here, so back() is valid; the last line is terminated before the new name
  // is appended.
  if (text.back() != '\n') text += '\n';
  text += name + "\n";

  // The new text is written beside the lock and renamed over the file, so a reader sees either the
  // old file or the complete new one.
  const std::string temp = lock + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The fsync comes before the rename, so the replacement is on disk before it takes the old
  // file's place; a short write or failed sync leaves the old file untouched.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// Creates a new file (never an existing one, never through a link), writes,
// syncs and sets its modification time; on failure the file is removed.
void WriteNewFile(const std::string& path, std::string_view bytes, int64_t mtime, mode_t mode = 0600) {
  // O_EXCL and O_NOFOLLOW refuse an existing file or a link, so a unique name is never
  // overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw EMailStoreError(SysError("cannot create", path, errno));
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The received time first, so that the one sync covers it too.
  if (!error && mtime > 0) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // A failed futimens is not treated as an error; the file then keeps its creation time.
    futimens(fd, times);
  }
  if (!error && fsync(fd) != 0) error = errno;
  // A failing close counts as a write failure, because it can report a delayed write error.
  if (close(fd) != 0 && !error) error = errno;
  if (error) {
    unlink(path.c_str());
    throw EMailStoreError(SysError("cannot write", path, error));
  }
}

struct TDirEntry {
  std::string Sub;  // "new" or "cur"
  std::string File;
  TMaildirName Name;
};

// The message files of a folder (new/ and cur/); false when the folder is gone.
bool ListMaildirFiles(const std::string& folderPath, std::vector<TDirEntry>& out) {
  bool any = false;
  // cur/ is listed before new/, so where both hold a file with the same base name, Sync keeps the
  // one in cur/.
  for (const char* sub : {"cur", "new"}) {
    std::string path = folderPath + "/" + sub;
    DIR* dir = opendir(path.c_str());
    // A missing subdirectory is skipped; the result is false only when both cur/ and new/ are
    // missing.
    if (!dir) continue;
    any = true;
    while (dirent* entry = readdir(dir)) {
      // Names starting with "." are not messages (the Maildir convention).
      if (entry->d_name[0] == '.') continue;
      // Some file systems report DT_UNKNOWN, and those entries are checked with lstat instead.
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      if (entry->d_type == DT_UNKNOWN && !IsRegularFile(path + "/" + entry->d_name)) continue;
      TDirEntry e;
      e.Sub = sub;
      e.File = entry->d_name;
      e.Name = ParseMaildirName(e.File);
      out.push_back(std::move(e));
    }
    closedir(dir);
  }
  return any;
}

// An ID is 30 hex digits: 6 for the kind, 8 for the tag and 16 for the row. Lower case is
// accepted. A different kind or another index's tag is refused, and so are row 0 and values above
// INT64_MAX; sixteen hex digits always fit in stoull.
std::optional<int64_t> ParseId(std::string_view id, const char* kind, const std::string& tag) {
  if (id.size() != 30) return std::nullopt;
  std::string upper(id);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  if (upper.compare(0, 6, kind) != 0 || upper.compare(6, 8, tag) != 0) return std::nullopt;
  uint64_t value = std::stoull(upper.substr(14), nullptr, 16);
  if (value == 0 || value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// For example, the message kind with tag "0A1B2C3D" and row 255 gives "4D5601" + "0A1B2C3D" +
// "00000000000000FF". The tag is written in upper case by %08X, and ParseId upper-cases before
// comparing, so IDs round-trip in either case.
std::string FormatId(const char* kind, const std::string& tag, int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(value));
  return std::string(kind) + tag + buf;
}

// One messages row joined with its folder's dir, so the file's path is Abs(RelPath(Dir, Sub,
// File)).
struct TRow {
  int64_t Id = 0;
  int64_t Folder = 0;
  std::string Dir;
  std::string Base;
  std::string Sub;
  std::string File;
  bool Seen = false;
  int64_t Size = 0;
  int64_t Mtime = 0;
  std::string Class;
};

// Removes the old files of rewrites on its own thread. Unlinking a file
// costs about a third of an fsync; the old file is first renamed out of the
// folder (a cheap rename that readers see as the expunge), so the caller
// need not wait for the removal.
class TReaper {
 public:
  explicit TReaper(std::string folder) : FFolder(std::move(folder)) {}
  // Setting FStop wakes Run, which still removes everything queued before it returns, so queued
  // files are unlinked before the store closes its index.
  ~TReaper() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  const std::string& Folder() const { return FFolder; }
  // Removes every file left in the folder (by a killed process).
  void Sweep() const {
    // It runs only in the constructor, before any Add; dot names are skipped, like every other
    // listing here.
    DIR* dir = opendir(FFolder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') unlink((FFolder + "/" + entry->d_name).c_str());
    closedir(dir);
  }
  // The thread is started on the first Add, under the mutex, so there is never more than one.
  void Add(std::string path) {
    std::lock_guard<std::mutex> lock(FMutex);
    FQueue.push_back(std::move(path));
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    FWake.notify_one();
  }

 private:
  // The queue is taken out under the lock and the files are unlinked without it, so Add never
  // waits for an unlink. Run returns only once stopped with nothing left queued.
  void Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
      // The predicate covers spurious wakeups and a notify that came before the wait.
      FWake.wait(lock, [&] { return FStop || !FQueue.empty(); });
      std::vector<std::string> batch;
      batch.swap(FQueue);
      lock.unlock();
      for (const std::string& path : batch) unlink(path.c_str());
      lock.lock();
      if (FStop && FQueue.empty()) return;
    }
  }
  std::string FFolder;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::vector<std::string> FQueue;
  bool FStop = false;
  std::thread FThread;
};

class TStoreImpl;

// FStore keeps the store alive for as long as the watch thread may call into it.
class TInboxWatch : public TNewMailWatch {
 public:
  TInboxWatch(std::shared_ptr<TStoreImpl> store, TNewMailHandler handler);
  ~TInboxWatch() override;

 private:
  void Run();
  std::shared_ptr<TStoreImpl> FStore;
  TNewMailHandler FHandler;
  int FInotify = -1;
  // An eventfd that the destructor writes to wake Run's poll and end it.
  int FStop = -1;
  std::thread FThread;
};

// enable_shared_from_this lets WatchNewMail hand the watch a shared_ptr, which requires the store
// to be owned by one; Open's make_shared ensures that.
class TStoreImpl : public TMailStore, public std::enable_shared_from_this<TStoreImpl> {
 public:
  explicit TStoreImpl(const TMailStoreConfig& config);
  ~TStoreImpl() override;

  const TMailStoreConfig& Config() const override { return FConfig; }

  TFolderInfo Inbox() override;
  std::optional<TFolderInfo> GetSpecialFolder(TSpecialFolder kind, bool create) override;
  std::optional<TFolderInfo> FindFolder(std::string_view folderId) override;
  std::optional<TFolderInfo> FindFolderByName(std::string_view fullName) override;
  std::vector<TFolderInfo> ListTopFolders() override;
  std::vector<TFolderInfo> ListSubFolders(std::string_view folderId) override;
  std::vector<TFolderInfo> ListAllFolders() override;
  TFolderInfo CreateFolder(std::string_view parentId, std::string_view name) override;
  std::optional<TFolderCounts> CountMessages(std::string_view folderId) override;

  std::vector<TMessageInfo> ListMessages(std::string_view folderId) override;
  std::vector<std::string> QueryUnreadUnmarked(std::string_view folderId, std::string_view markName) override;
  std::optional<TMessageInfo> FindMessage(std::string_view messageId) override;
  std::optional<std::string> ReadMessage(std::string_view messageId) override;
  std::optional<std::string> GetHeaderBlock(std::string_view messageId) override;
  std::optional<std::string> GetSubject(std::string_view messageId) override;
  std::optional<std::vector<TMailAddress>> GetAddresses(std::string_view messageId) override;
  std::optional<std::vector<TAttachmentInfo>> ListAttachments(std::string_view messageId) override;
  std::optional<std::string> ReadAttachment(std::string_view messageId, int index) override;
  bool SaveAsEml(std::string_view messageId, const std::string& fileName) override;

  std::optional<std::string> GetProperty(std::string_view messageId, std::string_view name) override;
  std::map<std::string, std::string> ListProperties(std::string_view messageId) override;
  bool SetProperty(std::string_view messageId, std::string_view name, std::string_view value) override;
  bool RemoveProperty(std::string_view messageId, std::string_view name) override;

  bool Commit(std::string_view messageId, const TMessageChange& change) override;
  bool SetRead(std::string_view messageId, bool read) override;
  bool SetHeaderBlock(std::string_view messageId, std::string_view headerBlock) override;
  bool SetSubject(std::string_view messageId, std::string_view subject) override;
  bool RemoveAttachments(std::string_view messageId) override;
  bool MoveMessage(std::string_view messageId, std::string_view folderId) override;
  bool DeleteMessage(std::string_view messageId) override;
  std::string AddMessage(std::string_view folderId, std::string_view bytes, bool read,
                         int64_t receivedTime) override;

  std::unique_ptr<TNewMailWatch> WatchNewMail(TNewMailHandler handler) override;
  std::vector<std::string> CheckIndex() override;

  // For the new-mail watch: re-reads INBOX and takes the messages not yet
  // announced; with startOnly true, marks every one as announced instead.
  std::vector<std::string> TakeNewInboxMessages(bool startOnly);

 private:
  // Serialises in this process (mutex) and across processes (flock).
  class TLock {
   public:
    // A flock on one open file is shared by every thread of the process, so it excludes only other
    // processes, and the mutex excludes this process's threads. The mutex is taken first (FGuard
    // is declared first), and the flock is released in the destructor body before the mutex.
    // std::mutex is not recursive, so code holding a TLock must not call a public method that
    // takes one.
    explicit TLock(TStoreImpl& store) : FGuard(store.FMutex), FFd(store.FLockFd) {
      while (flock(FFd, LOCK_EX) != 0) {
        if (errno != EINTR) throw EMailStoreError(std::string("cannot lock the index: ") + std::strerror(errno));
      }
    }
    ~TLock() { flock(FFd, LOCK_UN); }

   private:
    std::lock_guard<std::mutex> FGuard;
    int FFd;
  };

  std::string FolderPath(const std::string& dir) const { return JoinPath(FConfig.Root, dir); }
  std::string Abs(const std::string& rel) const { return FConfig.Root + "/" + rel; }
  // A folder counts only when both it and its cur/ are real directories; new/ is not checked.
  bool FolderExists(const std::string& dir) const {
    return IsDirectory(FolderPath(dir)) && IsDirectory(FolderPath(dir) + "/cur");
  }
  std::string SpecialName(TSpecialFolder kind) const;

  int64_t FolderRowForDir(const std::string& dir);
  std::optional<std::string> FolderDir(int64_t folderId);
  std::optional<std::pair<int64_t, std::string>> ResolveFolder(std::string_view folderId);
  TFolderInfo MakeFolderInfo(int64_t id, const std::string& dir);
  std::vector<std::string> FolderDirsOnDisk();
  TFolderInfo CreateFolderDir(const std::string& dir);

  std::optional<TRow> LoadRow(int64_t id);
  std::optional<TRow> ResolveMessage(std::string_view messageId);
  bool Locate(TRow& row);
  void MarkVanished(int64_t id);
  void UpdateLocation(TRow& row, const std::string& sub, const std::string& file);
  void Sync(int64_t folderId, const std::string& dir);
  TMessageInfo MakeMessageInfo(const TRow& row) const;

  void RewriteLocked(TRow& row, const std::string& bytes, std::optional<bool> read);
  bool SetReadLocked(TRow& row, bool read);
  bool MoveLocked(TRow& row, int64_t folderId, const std::string& dir);
  void Recover();
  void Purge();

  // Runs read(path) on the message's current file; retried when another
  // thread or program renamed it meanwhile.
  template <class F>
  auto WithMessageFile(std::string_view messageId, F read) -> decltype(read(std::string()));

  // Modification times of a folder's cur/ and new/ when it was last read.
  struct TDirStamp {
    timespec Cur{}, New{};
    bool Valid = false;
    // Two stamps match only when both are valid and both directories' times agree to the
    // nanosecond.
    bool Same(const TDirStamp& o) const {
      return Valid && o.Valid && Cur.tv_sec == o.Cur.tv_sec && Cur.tv_nsec == o.Cur.tv_nsec &&
             New.tv_sec == o.New.tv_sec && New.tv_nsec == o.New.tv_nsec;
    }
  };

  TMailStoreConfig FConfig;
  std::unordered_map<int64_t, TDirStamp> FSyncStamps;  // guarded by FMutex
  std::mutex FMutex;
  std::unique_ptr<TReaper> FReaper;
  int FLockFd = -1;
  sqlite3* FDb = nullptr;
  // Eight hex digits kept in the meta table and built into every ID, so IDs made by another index
  // are refused.
  std::string FTag;
  // The folders row for the empty dir, that is, the root.
  int64_t FInboxId = 0;
};

TStoreImpl::TStoreImpl(const TMailStoreConfig& config) : FConfig(config) {
  while (FConfig.Root.size() > 1 && FConfig.Root.back() == '/') FConfig.Root.pop_back();
  // Trailing slashes are stripped, but "/" is kept, so that "" means no root was given.
  if (FConfig.Root.empty()) throw EMailStoreError("mail store: no Maildir root given");
  struct stat st{};
  // stat follows links, so the root itself may be a link, unlike folders below it, which are
  // checked with lstat.
  if (stat(FConfig.Root.c_str(), &st) != 0) {
    if (errno != ENOENT) throw EMailStoreError(SysError("cannot use Maildir", FConfig.Root, errno));
    MakeDirectory(FConfig.Root);
  } else if (!S_ISDIR(st.st_mode)) {
    throw EMailStoreError("cannot use Maildir " + FConfig.Root + ": not a folder");
  }
  // The root is INBOX, so it needs its own cur/, new/ and tmp/.
  for (const char* sub : {"cur", "new", "tmp"}) MakeDirectory(FConfig.Root + "/" + sub);

  std::string lockPath = FConfig.Root + "/" + kLockName;
  // The lock file is opened once and kept open for the life of the store, for flock.
  FLockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (FLockFd < 0) throw EMailStoreError(SysError("cannot open", lockPath, errno));

  std::string indexPath = FConfig.Root + "/" + kIndexName;
  if (sqlite3_open_v2(indexPath.c_str(), &FDb,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // A failed open may still allocate a handle, which must be closed before throwing.
    std::string error = FDb ? sqlite3_errmsg(FDb) : "out of memory";
    sqlite3_close(FDb);
    close(FLockFd);
    throw EMailStoreError("cannot open index " + indexPath + ": " + error);
  }
  try {
    // Another process's write transaction is waited for up to 30 seconds before a statement fails
    // as busy.
    sqlite3_busy_timeout(FDb, 30000);
    // The lock is held through schema creation, the tag, Recover and Purge, so two processes
    // opening at once never replay the same journal together.
    TLock lock(*this);
    // WAL: a committed transaction survives a killed process without an fsync per commit.
    sqlite3_exec(FDb, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Messages are soft-deleted with the vanished columns. Announced defaults to 1, and only
    // Sync's inserts into INBOX set 0. Props are removed with their message (foreign keys are on),
    // and their names compare without case. Journal rows describe a rewrite or move under way.
    Exec(FDb,
         "PRAGMA synchronous=NORMAL;"
         "PRAGMA foreign_keys=ON;"
         "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY AUTOINCREMENT, dir TEXT NOT NULL UNIQUE);"
         "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " folder INTEGER NOT NULL REFERENCES folders(id), base TEXT NOT NULL, sub TEXT NOT NULL,"
         " file TEXT NOT NULL, seen INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
         " class TEXT NOT NULL DEFAULT 'IPM.Note', vanished INTEGER NOT NULL DEFAULT 0,"
         " vanished_at INTEGER NOT NULL DEFAULT 0, announced INTEGER NOT NULL DEFAULT 1);"
         "CREATE INDEX IF NOT EXISTS messages_folder ON messages(folder, vanished, seen);"
         "CREATE INDEX IF NOT EXISTS messages_base ON messages(base);"
         "CREATE TABLE IF NOT EXISTS props(message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,"
         " name TEXT NOT NULL COLLATE NOCASE, value TEXT NOT NULL, PRIMARY KEY(message, name));"
         "CREATE TABLE IF NOT EXISTS journal(id INTEGER PRIMARY KEY, op TEXT NOT NULL, message INTEGER NOT NULL,"
         " folder INTEGER NOT NULL, old_path TEXT NOT NULL, new_path TEXT NOT NULL, tmp_path TEXT NOT NULL,"
         " new_base TEXT NOT NULL);");
    {
      TStatement get(FDb, "SELECT value FROM meta WHERE key='tag'");
      if (get.Step()) FTag = get.Text(0);
    }
    // A missing or malformed tag is replaced by a random one, which makes every ID issued before
    // unparseable.
    if (FTag.size() != 8) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(std::random_device{}()));
      FTag = buf;
      TStatement(FDb, "INSERT OR REPLACE INTO meta(key, value) VALUES('tag', ?)").Bind(1, FTag).Run();
    }
    // The INBOX row is created on the first open.
    FInboxId = FolderRowForDir("");
    // Old files of rewrites wait here for removal (not a Maildir++ folder: no leading dot).
    FReaper = std::make_unique<TReaper>(FConfig.Root + "/mailvane-retired");
    MakeDirectory(FReaper->Folder());
    // Recover runs first and finishes or undoes rewrites and moves a killed process left behind.
    // Sweep then removes old files left in the retired folder, and Purge drops entries vanished
    // for more than 30 days.
    Recover();
    FReaper->Sweep();
    Purge();
  } catch (...) {
    sqlite3_close(FDb);
    close(FLockFd);
    throw;
  }
}

TStoreImpl::~TStoreImpl() {
  // The reaper is stopped first, so its pending removals finish while the store still exists.
  FReaper.reset();  // removes what is still queued
  sqlite3_close(FDb);
  if (FLockFd >= 0) close(FLockFd);
}

// Any value outside the enumeration falls back to INBOX.
std::string TStoreImpl::SpecialName(TSpecialFolder kind) const {
  switch (kind) {
    case TSpecialFolder::sfInbox: return "INBOX";
    case TSpecialFolder::sfTrash: return FConfig.TrashName;
    case TSpecialFolder::sfJunk: return FConfig.JunkName;
    case TSpecialFolder::sfSent: return FConfig.SentName;
    case TSpecialFolder::sfDrafts: return FConfig.DraftsName;
  }
  return "INBOX";
}

// --- Folders -------------------------------------------------------------------

int64_t TStoreImpl::FolderRowForDir(const std::string& dir) {
  // Looks the folder up by its dir and inserts a row when there is none, so a folder's row number,
  // and with it its ID, stays the same for one dir string; callers hold the lock.
  TStatement get(FDb, "SELECT id FROM folders WHERE dir=?");
  get.Bind(1, dir);
  if (get.Step()) return get.Int(0);
  TStatement(FDb, "INSERT INTO folders(dir) VALUES(?)").Bind(1, dir).Run();
  return sqlite3_last_insert_rowid(FDb);
}

std::optional<std::string> TStoreImpl::FolderDir(int64_t folderId) {
  TStatement get(FDb, "SELECT dir FROM folders WHERE id=?");
  get.Bind(1, folderId);
  if (!get.Step()) return std::nullopt;
  return get.Text(0);
}

// Gives nothing for a malformed ID, an unknown row, or a folder that is no longer on disk.
std::optional<std::pair<int64_t, std::string>> TStoreImpl::ResolveFolder(std::string_view folderId) {
  std::optional<int64_t> id = ParseId(folderId, kFolderKind, FTag);
  if (!id) return std::nullopt;
  std::optional<std::string> dir = FolderDir(*id);
  if (!dir || !FolderExists(*dir)) return std::nullopt;
  return std::make_pair(*id, *dir);
}

// The parent is found by cutting the dir at its last dot: ".A.B" has parent ".A", ".A" has none
// (its only dot is at position 0), and ".INBOX.Sub" has the root. ParentId stays empty when the
// parent folder is not on disk.
TFolderInfo TStoreImpl::MakeFolderInfo(int64_t id, const std::string& dir) {
  TFolderInfo info;
  info.Id = FormatId(kFolderKind, FTag, id);
  info.FullName = FolderNameForDir(dir);
  size_t dot = info.FullName.rfind('.');
  info.Name = dot == std::string::npos ? info.FullName : info.FullName.substr(dot + 1);
  info.Path = FolderPath(dir);
  size_t dirDot = dir.rfind('.');
  if (dirDot != std::string::npos && dirDot > 0) {
    std::string parent = dir.substr(0, dirDot);
    // ".INBOX.Sub" is a child of INBOX (the root).
    if (parent == ".INBOX") parent.clear();
    if (FolderExists(parent)) info.ParentId = FormatId(kFolderKind, FTag, FolderRowForDir(parent));
  }
  return info;
}

// "." is dropped by the length check, ".." by name and ".INBOX" because the root is INBOX; the
// order is that of readdir, unsorted.
std::vector<std::string> TStoreImpl::FolderDirsOnDisk() {
  std::vector<std::string> dirs;
  DIR* dir = opendir(FConfig.Root.c_str());
  if (!dir) throw EMailStoreError(SysError("cannot read", FConfig.Root, errno));
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 2 || name[0] != '.' || name == "..") continue;
    if (name == ".INBOX") continue;  // INBOX is the root itself
    // Symbolic links are not followed: a folder is a real directory with cur/.
    if (FolderExists(name)) dirs.push_back(name);
  }
  closedir(dir);
  return dirs;
}

// Every folder on disk gets a folders row if it lacks one; INBOX comes first, then the others
// sorted by full name.
std::vector<TFolderInfo> TStoreImpl::ListAllFolders() {
  TLock lock(*this);
  std::vector<TFolderInfo> folders;
  for (const std::string& dir : FolderDirsOnDisk()) folders.push_back(MakeFolderInfo(FolderRowForDir(dir), dir));
  std::sort(folders.begin(), folders.end(),
            [](const TFolderInfo& a, const TFolderInfo& b) { return a.FullName < b.FullName; });
  folders.insert(folders.begin(), MakeFolderInfo(FInboxId, ""));
  return folders;
}

std::vector<TFolderInfo> TStoreImpl::ListTopFolders() {
  std::vector<TFolderInfo> all = ListAllFolders();
  std::vector<TFolderInfo> top;
  for (TFolderInfo& f : all)
    if (f.ParentId.empty() && (f.FullName == "INBOX" || f.FullName.rfind("INBOX.", 0) != 0)) top.push_back(std::move(f));
  return top;
}

std::vector<TFolderInfo> TStoreImpl::ListSubFolders(std::string_view folderId) {
  std::vector<TFolderInfo> all = ListAllFolders();
  std::vector<TFolderInfo> children;
  for (TFolderInfo& f : all)
    if (!f.ParentId.empty() && SameId(f.ParentId, folderId)) children.push_back(std::move(f));
  return children;
}

TFolderInfo TStoreImpl::Inbox() {
  TLock lock(*this);
  return MakeFolderInfo(FInboxId, "");
}

std::optional<TFolderInfo> TStoreImpl::FindFolder(std::string_view folderId) {
  TLock lock(*this);
  auto folder = ResolveFolder(folderId);
  if (!folder) return std::nullopt;
  return MakeFolderInfo(folder->first, folder->second);
}

// The dir name is computed before the lock; an empty name is never looked up.
std::optional<TFolderInfo> TStoreImpl::FindFolderByName(std::string_view fullName) {
  if (fullName.empty()) return std::nullopt;
  std::string dir = DirNameForFolder(fullName);
  TLock lock(*this);
  if (!FolderExists(dir)) return std::nullopt;
  return MakeFolderInfo(FolderRowForDir(dir), dir);
}

// Callers hold the lock. An existing folder is only described. A new one gets cur/, new/ and tmp/,
// Dovecot's marker file (its failure is ignored) and a subscription.
TFolderInfo TStoreImpl::CreateFolderDir(const std::string& dir) {
  if (!FolderExists(dir)) {
    std::string path = FolderPath(dir);
    MakeDirectory(path);
    for (const char* sub : {"cur", "new", "tmp"}) MakeDirectory(path + "/" + sub);
    // Dovecot's marker of a Maildir++ subfolder.
    int fd = open((path + "/maildirfolder").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    SubscribeFolder(FConfig.Root, dir);
  }
  return MakeFolderInfo(FolderRowForDir(dir), dir);
}

TFolderInfo TStoreImpl::CreateFolder(std::string_view parentId, std::string_view name) {
  // The name is checked before the lock, so a refused name takes no lock. A dot would make it a
  // subfolder and a slash a path.
  if (name.empty() || name.find_first_of("./") != std::string_view::npos)
    throw EMailStoreError("cannot create folder \"" + std::string(name) + "\": the name is empty or holds \".\" or \"/\"");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) throw EMailStoreError("cannot create folder: the name holds a control character");
  TLock lock(*this);
  std::string dir;
  if (parentId.empty()) {
    // A top-level name that maps to the root dir gives INBOX itself rather than a new folder.
    if (DirNameForFolder(name).empty()) return MakeFolderInfo(FInboxId, "");
    dir = "." + EncodeMailboxName(name);
  } else {
    auto parent = ResolveFolder(parentId);
    if (!parent) throw EMailStoreError("cannot create folder \"" + std::string(name) + "\": unknown parent folder " + std::string(parentId));
    // A child of INBOX is written below ".INBOX", following the Maildir++ layout.
    dir = (parent->second.empty() ? std::string(".INBOX") : parent->second) + "." + EncodeMailboxName(name);
  }
  return CreateFolderDir(dir);
}

std::optional<TFolderInfo> TStoreImpl::GetSpecialFolder(TSpecialFolder kind, bool create) {
  std::string dir = DirNameForFolder(SpecialName(kind));
  TLock lock(*this);
  // A special name that maps to the root dir (INBOX) gives the root.
  if (dir.empty()) return MakeFolderInfo(FInboxId, "");
  if (FolderExists(dir)) return MakeFolderInfo(FolderRowForDir(dir), dir);
  if (!create) return std::nullopt;
  return CreateFolderDir(dir);
}

std::optional<TFolderCounts> TStoreImpl::CountMessages(std::string_view folderId) {
  TLock lock(*this);
  auto folder = ResolveFolder(folderId);
  if (!folder) return std::nullopt;
  Sync(folder->first, folder->second);
  // sum() over no rows is NULL, hence coalesce: an empty folder counts 0 unread.
  TStatement count(FDb, "SELECT count(*), coalesce(sum(seen=0), 0) FROM messages WHERE folder=? AND vanished=0");
  count.Bind(1, folder->first);
  TFolderCounts counts;
  if (count.Step()) {
    counts.Total = count.Int(0);
    counts.Unread = count.Int(1);
  }
  return counts;
}

// --- Index and files -------------------------------------------------------------

std::optional<TRow> TStoreImpl::LoadRow(int64_t id) {
  // Vanished entries are not loaded, so their IDs no longer resolve.
  TStatement get(FDb,
                 "SELECT m.id, m.folder, f.dir, m.base, m.sub, m.file, m.seen, m.size, m.mtime, m.class"
                 " FROM messages m JOIN folders f ON f.id=m.folder WHERE m.id=? AND m.vanished=0");
  get.Bind(1, id);
  if (!get.Step()) return std::nullopt;
  TRow row;
  row.Id = get.Int(0);
  row.Folder = get.Int(1);
  row.Dir = get.Text(2);
  row.Base = get.Text(3);
  row.Sub = get.Text(4);
  row.File = get.Text(5);
  row.Seen = get.Int(6) != 0;
  row.Size = get.Int(7);
  row.Mtime = get.Int(8);
  row.Class = get.Text(9);
  return row;
}

std::optional<TRow> TStoreImpl::ResolveMessage(std::string_view messageId) {
  std::optional<int64_t> id = ParseId(messageId, kMessageKind, FTag);
  if (!id) return std::nullopt;
  std::optional<TRow> row = LoadRow(*id);
  // Locate may update the row's location, or mark the message vanished when its file is gone.
  if (!row || !Locate(*row)) return std::nullopt;
  return row;
}

void TStoreImpl::MarkVanished(int64_t id) {
  TStatement(FDb, "UPDATE messages SET vanished=1, vanished_at=? WHERE id=?").Bind(1, NowSeconds()).Bind(2, id).Run();
}

void TStoreImpl::UpdateLocation(TRow& row, const std::string& sub, const std::string& file) {
  row.Sub = sub;
  row.File = file;
  // The read state follows the 'S' flag in the new file name.
  row.Seen = ParseMaildirName(file).Flags.find('S') != std::string::npos;
  TStatement(FDb, "UPDATE messages SET sub=?, file=?, seen=? WHERE id=?")
      .Bind(1, sub)
      .Bind(2, file)
      .Bind(3, row.Seen ? 1 : 0)
      .Bind(4, row.Id)
      .Run();
}

// The recorded path is tried first. Otherwise both subdirectories are searched for the same base
// name, and the row is updated to match. When no file is found, the entry is marked vanished, kept
// for 30 days, and reported as gone.
bool TStoreImpl::Locate(TRow& row) {
  if (IsRegularFile(Abs(RelPath(row.Dir, row.Sub, row.File)))) return true;
  // Renamed by another program (a flag change, new/ to cur/): same base name.
  std::vector<TDirEntry> files;
  ListMaildirFiles(FolderPath(row.Dir), files);
  for (const TDirEntry& e : files) {
    if (e.Name.Base == row.Base) {
      UpdateLocation(row, e.Sub, e.File);
      return true;
    }
  }
  MarkVanished(row.Id);
  return false;
}

void TStoreImpl::Sync(int64_t folderId, const std::string& dir) {
  // Unchanged directories need no reading: their modification times are
  // taken before reading and trusted only once they are a second old, so a
  // change within the same clock tick as the reading is never missed.
  TDirStamp stamp;
  struct stat cur{}, fresh{};
  if (lstat((FolderPath(dir) + "/cur").c_str(), &cur) == 0 && lstat((FolderPath(dir) + "/new").c_str(), &fresh) == 0) {
    stamp.Cur = cur.st_mtim;
    stamp.New = fresh.st_mtim;
    stamp.Valid = true;
    auto cached = FSyncStamps.find(folderId);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A time is trusted once now is two seconds past its second: a change at 100.5 is trusted at
    // now 102.0 (101 < 102), but not at 101.9 (101 < 101 is false).
    auto old = [&](const timespec& t) { return t.tv_sec + 1 < now.tv_sec; };
    if (cached != FSyncStamps.end() && cached->second.Same(stamp) && old(stamp.Cur) && old(stamp.New)) return;
  }
  // The stamp is dropped before reading, so a sync that throws halfway leaves no stamp claiming
  // the folder is current.
  FSyncStamps.erase(folderId);
  std::vector<TDirEntry> files;
  // exists is false when both cur/ and new/ are gone; every known row then vanishes and no stamp
  // is stored.
  bool exists = ListMaildirFiles(FolderPath(dir), files);
  struct TKnown {
    int64_t Id;
    std::string Sub, File;
    bool Seen;
    bool Found = false;
  };
  // Keyed by base name, so the flags in the file name can change without losing the entry.
  std::unordered_map<std::string, TKnown> known;
  {
    TStatement rows(FDb, "SELECT id, base, sub, file, seen FROM messages WHERE folder=? AND vanished=0");
    rows.Bind(1, folderId);
    while (rows.Step()) known.emplace(rows.Text(1), TKnown{rows.Int(0), rows.Text(2), rows.Text(3), rows.Int(4) != 0});
  }
  TTransaction txn(FDb);
  TStatement update(FDb, "UPDATE messages SET sub=?, file=?, seen=? WHERE id=?");
  // Candidates are entries with the same base name in other folders, or vanished ones; vanished
  // ones come first, then the lowest row.
  TStatement candidates(FDb,
                        "SELECT m.id, m.vanished, f.dir, m.sub, m.file FROM messages m JOIN folders f ON f.id=m.folder"
                        " WHERE m.base=? AND NOT (m.folder=? AND m.vanished=0) ORDER BY m.vanished DESC, m.id");
  TStatement adopt(FDb,
                   "UPDATE messages SET folder=?, sub=?, file=?, seen=?, size=?, mtime=?, vanished=0 WHERE id=?");
  TStatement insert(FDb,
                    "INSERT INTO messages(folder, base, sub, file, seen, size, mtime, announced)"
                    " VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  bool changed = false;
  for (const TDirEntry& e : files) {
    bool seen = e.Name.Flags.find('S') != std::string::npos;
    auto it = known.find(e.Name.Base);
    if (it != known.end()) {
      if (it->second.Found) continue;  // a second file with the same base name: the first one counts
      it->second.Found = true;
      if (it->second.Sub != e.Sub || it->second.File != e.File) {
        update.Reset();
        update.Bind(1, e.Sub).Bind(2, e.File).Bind(3, seen ? 1 : 0).Bind(4, it->second.Id).Run();
        changed = true;
      }
      continue;
    }
    struct stat st{};
    if (!IsRegularFile(FolderPath(dir) + "/" + e.Sub + "/" + e.File, &st)) continue;  // gone meanwhile
    // A message moved here by another program keeps its ID: an entry of the
    // same base name that vanished, or whose file is gone from its folder.
    int64_t adoptId = 0;
    candidates.Reset();
    candidates.Bind(1, e.Name.Base).Bind(2, folderId);
    while (candidates.Step()) {
      // A candidate is taken only when it has vanished, or its file is no longer at its recorded
      // path; a message still in place elsewhere is a copy and gets a new row.
      if (candidates.Int(1) != 0 ||
          !IsRegularFile(Abs(RelPath(candidates.Text(2), candidates.Text(3), candidates.Text(4))))) {
        adoptId = candidates.Int(0);
        break;
      }
    }
    if (adoptId) {
      adopt.Reset();
      adopt.Bind(1, folderId).Bind(2, e.Sub).Bind(3, e.File).Bind(4, seen ? 1 : 0).Bind(5, st.st_size)
          .Bind(6, st.st_mtim.tv_sec).Bind(7, adoptId).Run();
    } else {
      insert.Reset();
      insert.Bind(1, folderId).Bind(2, e.Name.Base).Bind(3, e.Sub).Bind(4, e.File).Bind(5, seen ? 1 : 0)
          .Bind(6, st.st_size).Bind(7, st.st_mtim.tv_sec).Bind(8, folderId == FInboxId ? 0 : 1).Run();
    }
    // The new entry is marked found, so a second file in this folder with the same base name is
    // skipped.
    known.emplace(e.Name.Base, TKnown{adoptId ? adoptId : sqlite3_last_insert_rowid(FDb), e.Sub, e.File, seen, true});
    changed = true;
  }
  TStatement vanish(FDb, "UPDATE messages SET vanished=1, vanished_at=? WHERE id=?");
  // An entry whose file was not listed has vanished; its row is kept, so a later adoption
  // elsewhere keeps its ID.
  for (auto& [base, k] : known) {
    if (k.Found) continue;
    vanish.Reset();
    vanish.Bind(1, NowSeconds()).Bind(2, k.Id).Run();
    changed = true;
  }
  // The transaction is committed only when something changed.
  if (changed) txn.Commit();
  // The stamp is stored only after a complete read of an existing folder.
  if (exists && stamp.Valid) FSyncStamps[folderId] = stamp;
}

TMessageInfo TStoreImpl::MakeMessageInfo(const TRow& row) const {
  TMessageInfo info;
  info.Id = FormatId(kMessageKind, FTag, row.Id);
  info.FolderId = FormatId(kFolderKind, FTag, row.Folder);
  info.BaseName = row.Base;
  info.Path = Abs(RelPath(row.Dir, row.Sub, row.File));
  info.Read = row.Seen;
  info.Size = row.Size;
  // The received time is the file's modification time, as recorded.
  info.ReceivedTime = row.Mtime;
  info.MessageClass = row.Class;
  return info;
}

// --- Messages: reading -------------------------------------------------------------

std::vector<TMessageInfo> TStoreImpl::ListMessages(std::string_view folderId) {
  // Syncs first, then lists by received time with the row as tie-breaker.
  TLock lock(*this);
  auto folder = ResolveFolder(folderId);
  if (!folder) return {};
  Sync(folder->first, folder->second);
  TStatement rows(FDb,
                  "SELECT id, base, sub, file, seen, size, mtime, class FROM messages"
                  " WHERE folder=? AND vanished=0 ORDER BY mtime, id");
  rows.Bind(1, folder->first);
  std::vector<TMessageInfo> out;
  while (rows.Step()) {
    TRow row;
    row.Id = rows.Int(0);
    row.Folder = folder->first;
    row.Dir = folder->second;
    row.Base = rows.Text(1);
    row.Sub = rows.Text(2);
    row.File = rows.Text(3);
    row.Seen = rows.Int(4) != 0;
    row.Size = rows.Int(5);
    row.Mtime = rows.Int(6);
    row.Class = rows.Text(7);
    out.push_back(MakeMessageInfo(row));
  }
  return out;
}

std::vector<std::string> TStoreImpl::QueryUnreadUnmarked(std::string_view folderId, std::string_view markName) {
  TLock lock(*this);
  auto folder = ResolveFolder(folderId);
  if (!folder) return {};
  Sync(folder->first, folder->second);
  // Unread IPM.Note messages without the named property, which is matched without case through the
  // NOCASE column.
  TStatement rows(FDb,
                  "SELECT m.id FROM messages m WHERE m.folder=? AND m.vanished=0 AND m.seen=0"
                  " AND m.class='IPM.Note' AND NOT EXISTS"
                  " (SELECT 1 FROM props p WHERE p.message=m.id AND p.name=?) ORDER BY m.mtime, m.id");
  rows.Bind(1, folder->first).Bind(2, markName);
  std::vector<std::string> out;
  while (rows.Step()) out.push_back(FormatId(kMessageKind, FTag, rows.Int(0)));
  return out;
}

std::optional<TMessageInfo> TStoreImpl::FindMessage(std::string_view messageId) {
  TLock lock(*this);
  std::optional<TRow> row = ResolveMessage(messageId);
  if (!row) return std::nullopt;
  return MakeMessageInfo(*row);
}

template <class F>
auto TStoreImpl::WithMessageFile(std::string_view messageId, F read) -> decltype(read(std::string())) {
  // A read that finds no file (renamed meanwhile) leads to a fresh resolve, where Locate finds the
  // new name; after five failed tries, or once the message is gone from the index, the answer is
  // nothing.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string path;
    {
      TLock lock(*this);
      std::optional<TRow> row = ResolveMessage(messageId);
      if (!row) return std::nullopt;
      path = Abs(RelPath(row->Dir, row->Sub, row->File));
    }
    // Read outside the lock; a rename meanwhile shows as a missing file.
    auto result = read(path);
    if (result) return result;
  }
  return std::nullopt;
}

std::optional<std::string> TStoreImpl::ReadMessage(std::string_view messageId) {
  // Errors other than a missing file throw from ReadWholeFile and are not retried.
  return WithMessageFile(messageId, [](const std::string& path) { return ReadWholeFile(path); });
}

std::optional<std::string> TStoreImpl::GetHeaderBlock(std::string_view messageId) {
  std::optional<std::string> bytes = ReadMessage(messageId);
  if (!bytes) return std::nullopt;
  // This and the other readers below parse a copy read outside the lock.
  return HeaderBlockCrlf(*bytes);
}

std::optional<std::string> TStoreImpl::GetSubject(std::string_view messageId) {
  std::optional<std::string> bytes = ReadMessage(messageId);
  if (!bytes) return std::nullopt;
  std::optional<std::string> raw = FindField(HeaderLines(*bytes), "Subject");
  // A missing Subject gives an empty string; nothing is returned only when the message cannot be
  // read.
  return raw ? DecodeHeaderText(*raw) : std::string();
}

std::optional<std::vector<TMailAddress>> TStoreImpl::GetAddresses(std::string_view messageId) {
  std::optional<std::string> bytes = ReadMessage(messageId);
  if (!bytes) return std::nullopt;
  return ParseAddresses(HeaderLines(*bytes));
}

std::optional<std::vector<TAttachmentInfo>> TStoreImpl::ListAttachments(std::string_view messageId) {
  std::optional<std::string> bytes = ReadMessage(messageId);
  if (!bytes) return std::nullopt;
  return FindAttachments(*bytes);
}

std::optional<std::string> TStoreImpl::ReadAttachment(std::string_view messageId, int index) {
  std::optional<std::string> bytes = ReadMessage(messageId);
  // Attachments are numbered from 1.
  if (!bytes || index < 1) return std::nullopt;
  return AttachmentBytes(*bytes, index);
}

bool TStoreImpl::SaveAsEml(std::string_view messageId, const std::string& fileName) {
  std::optional<std::string> bytes = ReadMessage(messageId);
  if (!bytes) return false;
  // The copy is written beside the target and renamed over it, so fileName is either untouched or
  // complete; mode 0666 is further reduced by the umask.
  std::string tmp = fileName + "." + NewUniqueBase() + ".tmp";
  WriteNewFile(tmp, *bytes, 0, 0666);
  if (rename(tmp.c_str(), fileName.c_str()) != 0) {
    int error = errno;
    unlink(tmp.c_str());
    throw EMailStoreError(SysError("cannot write", fileName, error));
  }
  return true;
}

// --- Properties ---------------------------------------------------------------------

std::optional<std::string> TStoreImpl::GetProperty(std::string_view messageId, std::string_view name) {
  // Reads only the index: the message file is not located, and the ID is parsed before the lock is
  // taken.
  std::optional<int64_t> id = ParseId(messageId, kMessageKind, FTag);
  if (!id) return std::nullopt;
  TLock lock(*this);
  TStatement get(FDb,
                 "SELECT p.value FROM props p JOIN messages m ON m.id=p.message"
                 " WHERE p.message=? AND p.name=? AND m.vanished=0");
  get.Bind(1, *id).Bind(2, name);
  if (!get.Step()) return std::nullopt;
  return get.Text(0);
}

std::map<std::string, std::string> TStoreImpl::ListProperties(std::string_view messageId) {
  std::map<std::string, std::string> out;
  std::optional<int64_t> id = ParseId(messageId, kMessageKind, FTag);
  if (!id) return out;
  TLock lock(*this);
  TStatement get(FDb,
                 "SELECT p.name, p.value FROM props p JOIN messages m ON m.id=p.message"
                 " WHERE p.message=? AND m.vanished=0 ORDER BY p.name");
  get.Bind(1, *id);
  while (get.Step()) out[get.Text(0)] = get.Text(1);
  return out;
}

bool TStoreImpl::SetProperty(std::string_view messageId, std::string_view name, std::string_view value) {
  TMessageChange change;
  change.Properties[std::string(name)] = std::string(value);
  // This goes through Commit, which resolves the message file first, so no property is set for a
  // message whose file is gone.
  return Commit(messageId, change);
}

bool TStoreImpl::RemoveProperty(std::string_view messageId, std::string_view name) {
  TMessageChange change;
  change.Properties[std::string(name)] = std::nullopt;
  return Commit(messageId, change);
}

// --- Changes ----------------------------------------------------------------------------

void TStoreImpl::RewriteLocked(TRow& row, const std::string& bytes, std::optional<bool> read) {
  // The new text gets a new base name, so the new file is never confused with the old one. The
  // flags are kept, and 'S' is set or cleared only when read is given. The file is written in tmp/
  // and then moved into cur/.
  TMaildirName old = ParseMaildirName(row.File);
  std::string flags = old.Flags;
  if (read) {
    flags.erase(std::remove(flags.begin(), flags.end(), 'S'), flags.end());
    if (*read) flags += 'S';
  }
  std::string newBase = NewUniqueBase();
  std::string newFile = MakeMaildirName(newBase, flags);
  std::string oldRel = RelPath(row.Dir, row.Sub, row.File);
  std::string tmpRel = RelPath(row.Dir, "tmp", newBase);
  std::string newRel = RelPath(row.Dir, "cur", newFile);
  // The journal entry comes first: a process killed from here on is
  // completed (new file in cur/) or rolled back (no new file) on the next open.
  TStatement(FDb,
             "INSERT INTO journal(op, message, folder, old_path, new_path, tmp_path, new_base)"
             " VALUES('rewrite', ?, ?, ?, ?, ?, ?)")
      .Bind(1, row.Id).Bind(2, row.Folder).Bind(3, oldRel).Bind(4, newRel).Bind(5, tmpRel).Bind(6, newBase).Run();
  int64_t journalId = sqlite3_last_insert_rowid(FDb);
  auto dropJournal = [&] { TStatement(FDb, "DELETE FROM journal WHERE id=?").Bind(1, journalId).Run(); };
  try {
    // The old modification time is kept, so the received time does not change.
    WriteNewFile(Abs(tmpRel), bytes, row.Mtime);
    if (rename(Abs(tmpRel).c_str(), Abs(newRel).c_str()) != 0) {
      int error = errno;
      unlink(Abs(tmpRel).c_str());
      throw EMailStoreError(SysError("cannot move into cur/", Abs(tmpRel), error));
    }
  } catch (...) {
    dropJournal();
    throw;
  }
  // The old file leaves the folder at once (readers see the expunge); it is
  // removed on the reaper's thread.
  std::string retired = FReaper->Folder() + "/" + row.Base;
  if (rename(Abs(oldRel).c_str(), retired.c_str()) == 0) {
    FReaper->Add(retired);
  } else if (errno == ENOENT) {
    // Renamed by another program meanwhile: remove it under its new name.
    std::vector<TDirEntry> files;
    ListMaildirFiles(FolderPath(row.Dir), files);
    for (const TDirEntry& e : files)
      if (e.Name.Base == row.Base) unlink((FolderPath(row.Dir) + "/" + e.Sub + "/" + e.File).c_str());
  } else {
    // Any other rename failure removes the old file in place.
    unlink(Abs(oldRel).c_str());
  }
  // The index update and the journal removal are one transaction, so a later Recover either sees
  // the journal entry or the finished row, never a half state.
  TTransaction txn(FDb);
  TStatement(FDb, "UPDATE messages SET base=?, sub='cur', file=?, seen=?, size=? WHERE id=?")
      .Bind(1, newBase)
      .Bind(2, newFile)
      .Bind(3, flags.find('S') != std::string::npos ? 1 : 0)
      .Bind(4, static_cast<int64_t>(bytes.size()))
      .Bind(5, row.Id)
      .Run();
  TStatement(FDb, "DELETE FROM journal WHERE id=?").Bind(1, journalId).Run();
  txn.Commit();
  row.Base = newBase;
  row.Sub = "cur";
  row.File = newFile;
  row.Seen = flags.find('S') != std::string::npos;
  row.Size = static_cast<int64_t>(bytes.size());
}

// With the read state already right and the file in cur/ there is nothing to do. A message in new/
// marked read goes to cur/ with 'S'. A message marked unread while unread in new/ stays where it
// is. Otherwise it is renamed within the folder, with up to three tries.
bool TStoreImpl::SetReadLocked(TRow& row, bool read) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (row.Seen == read && row.Sub == "cur") return true;
    TMaildirName name = ParseMaildirName(row.File);
    std::string flags = name.Flags;
    flags.erase(std::remove(flags.begin(), flags.end(), 'S'), flags.end());
    if (read) flags += 'S';
    std::string newFile = MakeMaildirName(row.Base, flags);
    if (row.Seen == read && row.Sub == "new" && !read) {
      // Unread in new/ already: nothing to change.
      return true;
    }
    std::string from = Abs(RelPath(row.Dir, row.Sub, row.File));
    std::string to = Abs(RelPath(row.Dir, "cur", newFile));
    if (rename(from.c_str(), to.c_str()) == 0) {
      UpdateLocation(row, "cur", newFile);
      return true;
    }
    // ENOENT means another program renamed the file; Locate finds its new name for the next try,
    // or reports the message gone.
    if (errno != ENOENT) throw EMailStoreError(SysError("cannot rename", from, errno));
    if (!Locate(row)) return false;
  }
  return false;
}

// Flags are kept, and the file always lands in the target's cur/. A file already at the target
// path is refused, never overwritten. The journal entry precedes the rename, so a move interrupted
// after the rename is finished by Recover.
bool TStoreImpl::MoveLocked(TRow& row, int64_t folderId, const std::string& dir) {
  if (row.Folder == folderId) return true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    TMaildirName name = ParseMaildirName(row.File);
    std::string newFile = MakeMaildirName(row.Base, name.Flags);
    std::string oldRel = RelPath(row.Dir, row.Sub, row.File);
    std::string newRel = RelPath(dir, "cur", newFile);
    struct stat st{};
    if (lstat(Abs(newRel).c_str(), &st) == 0)
      throw EMailStoreError("cannot move " + Abs(oldRel) + ": the target folder already holds " + Abs(newRel));
    TStatement(FDb,
               "INSERT INTO journal(op, message, folder, old_path, new_path, tmp_path, new_base)"
               " VALUES('move', ?, ?, ?, ?, '', '')")
        .Bind(1, row.Id).Bind(2, folderId).Bind(3, oldRel).Bind(4, newRel).Run();
    int64_t journalId = sqlite3_last_insert_rowid(FDb);
    // A failed rename leaves nothing to recover, so its journal entry is dropped; ENOENT is
    // retried after Locate, and up to three tries are made.
    if (rename(Abs(oldRel).c_str(), Abs(newRel).c_str()) != 0) {
      int error = errno;
      TStatement(FDb, "DELETE FROM journal WHERE id=?").Bind(1, journalId).Run();
      if (error != ENOENT) throw EMailStoreError(SysError("cannot move", Abs(oldRel), error));
      if (!Locate(row)) return false;
      continue;
    }
    TTransaction txn(FDb);
    TStatement(FDb, "UPDATE messages SET folder=?, sub='cur', file=? WHERE id=?")
        .Bind(1, folderId).Bind(2, newFile).Bind(3, row.Id).Run();
    TStatement(FDb, "DELETE FROM journal WHERE id=?").Bind(1, journalId).Run();
    txn.Commit();
    row.Folder = folderId;
    row.Dir = dir;
    row.Sub = "cur";
    row.File = newFile;
    return true;
  }
  return false;
}

bool TStoreImpl::Commit(std::string_view messageId, const TMessageChange& change) {
  // A refused header block changes nothing: check it before the lock.
  std::optional<std::vector<std::string>> newLines;
  if (change.HeaderBlock) newLines = ParseHeaderBlock(*change.HeaderBlock);
  TLock lock(*this);
  std::optional<TRow> row = ResolveMessage(messageId);
  if (!row) return false;
  std::optional<bool> read = change.Read;
  // The file is read and rewritten only when its content may change; a change that leaves the text
  // equal writes nothing.
  if (change.HeaderBlock || change.Subject || change.RemoveAttachments) {
    std::optional<std::string> bytes = ReadWholeFile(Abs(RelPath(row->Dir, row->Sub, row->File)));
    if (!bytes) return false;
    std::string text = *bytes;
    if (newLines) text = ReplaceHeaderLines(text, *newLines);
    if (change.Subject) {
      std::vector<std::string> lines = HeaderLines(text);
      SetField(lines, "Subject", EncodeHeaderText(*change.Subject));
      text = ReplaceHeaderLines(text, lines);
    }
    if (change.RemoveAttachments) {
      std::optional<std::string> without = WithoutAttachments(text);
      if (without) text = std::move(*without);
    }
    if (text != *bytes) {
      RewriteLocked(*row, text, read);
      read.reset();  // the rewrite wrote the read state into the new name
    }
  }
  // When setting the read state fails, the properties are not written; a rewrite done just before
  // stays in place.
  if (read && !SetReadLocked(*row, *read)) return false;
  // Properties and the message class change in one transaction; a property mapped to nothing is
  // removed.
  if (!change.Properties.empty() || change.MessageClass) {
    TTransaction txn(FDb);
    TStatement set(FDb, "INSERT OR REPLACE INTO props(message, name, value) VALUES(?, ?, ?)");
    TStatement remove(FDb, "DELETE FROM props WHERE message=? AND name=?");
    for (const auto& [name, value] : change.Properties) {
      if (value) {
        set.Reset();
        set.Bind(1, row->Id).Bind(2, name).Bind(3, *value).Run();
      } else {
        remove.Reset();
        remove.Bind(1, row->Id).Bind(2, name).Run();
      }
    }
    if (change.MessageClass)
      TStatement(FDb, "UPDATE messages SET class=? WHERE id=?").Bind(1, *change.MessageClass).Bind(2, row->Id).Run();
    txn.Commit();
  }
  return true;
}

bool TStoreImpl::SetRead(std::string_view messageId, bool read) {
  TMessageChange change;
  change.Read = read;
  return Commit(messageId, change);
}

bool TStoreImpl::SetHeaderBlock(std::string_view messageId, std::string_view headerBlock) {
  TMessageChange change;
  change.HeaderBlock = std::string(headerBlock);
  return Commit(messageId, change);
}

bool TStoreImpl::SetSubject(std::string_view messageId, std::string_view subject) {
  TMessageChange change;
  change.Subject = std::string(subject);
  return Commit(messageId, change);
}

bool TStoreImpl::RemoveAttachments(std::string_view messageId) {
  TMessageChange change;
  change.RemoveAttachments = true;
  return Commit(messageId, change);
}

bool TStoreImpl::MoveMessage(std::string_view messageId, std::string_view folderId) {
  TLock lock(*this);
  auto folder = ResolveFolder(folderId);
  if (!folder) return false;
  std::optional<TRow> row = ResolveMessage(messageId);
  if (!row) return false;
  return MoveLocked(*row, folder->first, folder->second);
}

// The Trash folder is created when it is missing. A message outside Trash is moved there; one
// already in Trash has its file and row removed, and its properties go with the row.
bool TStoreImpl::DeleteMessage(std::string_view messageId) {
  TLock lock(*this);
  std::optional<TRow> row = ResolveMessage(messageId);
  if (!row) return false;
  std::string trashDir = DirNameForFolder(FConfig.TrashName);
  TFolderInfo trash = CreateFolderDir(trashDir);
  int64_t trashId = FolderRowForDir(trashDir);
  if (row->Folder != trashId) return MoveLocked(*row, trashId, trashDir);
  // Already in Trash: removed for good.
  std::string path = Abs(RelPath(row->Dir, row->Sub, row->File));
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw EMailStoreError(SysError("cannot remove", path, errno));
  TStatement(FDb, "DELETE FROM messages WHERE id=?").Bind(1, row->Id).Run();
  return true;
}

// The message is written to tmp/ and renamed into cur/, with 'S' when read, using the received
// time or now. Its row starts announced, so the watch does not report it. Should the process die
// between the rename and the insert, Sync later finds the file and indexes it.
std::string TStoreImpl::AddMessage(std::string_view folderId, std::string_view bytes, bool read,
                                   int64_t receivedTime) {
  TLock lock(*this);
  auto folder = ResolveFolder(folderId);
  if (!folder) throw EMailStoreError("cannot add a message: unknown folder " + std::string(folderId));
  std::string base = NewUniqueBase();
  std::string file = MakeMaildirName(base, read ? "S" : "");
  std::string tmp = Abs(RelPath(folder->second, "tmp", base));
  std::string final = Abs(RelPath(folder->second, "cur", file));
  int64_t mtime = receivedTime > 0 ? receivedTime : NowSeconds();
  WriteNewFile(tmp, bytes, mtime);
  if (rename(tmp.c_str(), final.c_str()) != 0) {
    int error = errno;
    unlink(tmp.c_str());
    throw EMailStoreError(SysError("cannot move into cur/", tmp, error));
  }
  TStatement(FDb,
             "INSERT INTO messages(folder, base, sub, file, seen, size, mtime, announced)"
             " VALUES(?, ?, 'cur', ?, ?, ?, ?, 1)")
      .Bind(1, folder->first).Bind(2, base).Bind(3, file).Bind(4, read ? 1 : 0)
      .Bind(5, static_cast<int64_t>(bytes.size())).Bind(6, mtime).Run();
  return FormatId(kMessageKind, FTag, sqlite3_last_insert_rowid(FDb));
}

// --- Crash recovery ---------------------------------------------------------------------

void TStoreImpl::Recover() {
  // Journal entries are replayed in order, each in its own transaction that also removes the
  // entry.
  struct TEntry {
    int64_t Id, Message, Folder;
    std::string Op, Old, New, Tmp, NewBase;
  };
  std::vector<TEntry> entries;
  {
    TStatement rows(FDb, "SELECT id, message, folder, op, old_path, new_path, tmp_path, new_base FROM journal ORDER BY id");
    while (rows.Step())
      entries.push_back({rows.Int(0), rows.Int(1), rows.Int(2), rows.Text(3), rows.Text(4), rows.Text(5),
                         rows.Text(6), rows.Text(7)});
  }
  for (const TEntry& e : entries) {
    struct stat st{};
    // An operation counts as done when its new file is in place.
    bool done = IsRegularFile(Abs(e.New), &st);
    std::string newFile = e.New.substr(e.New.rfind('/') + 1);
    TTransaction txn(FDb);
    if (e.Op == "rewrite") {
      // A finished rewrite removes every file with the old base name, wherever another program may
      // have moved it, and points the row at the new file.
      if (done) {
        // The new text is in place: finish by removing the old file.
        std::string oldFile = e.Old.substr(e.Old.rfind('/') + 1);
        std::string oldBase = ParseMaildirName(oldFile).Base;
        std::optional<std::string> dir = FolderDir(e.Folder);
        std::vector<TDirEntry> files;
        if (dir) ListMaildirFiles(FolderPath(*dir), files);
        for (const TDirEntry& f : files)
          if (f.Name.Base == oldBase) unlink((FolderPath(*dir) + "/" + f.Sub + "/" + f.File).c_str());
        TStatement(FDb, "UPDATE messages SET base=?, sub='cur', file=?, seen=?, size=?, vanished=0 WHERE id=?")
            .Bind(1, e.NewBase).Bind(2, newFile)
            .Bind(3, ParseMaildirName(newFile).Flags.find('S') != std::string::npos ? 1 : 0)
            .Bind(4, st.st_size).Bind(5, e.Message).Run();
      } else {
        // An unfinished rewrite removes the temporary file; the old file and the row are left as
        // they were.
        unlink(Abs(e.Tmp).c_str());
      }
    } else if (e.Op == "move" && done) {
      // A finished move is written to the row; an unfinished one needs nothing, since the file is
      // still in its old place.
      TStatement(FDb, "UPDATE messages SET folder=?, sub='cur', file=?, vanished=0 WHERE id=?")
          .Bind(1, e.Folder).Bind(2, newFile).Bind(3, e.Message).Run();
    }
    TStatement(FDb, "DELETE FROM journal WHERE id=?").Bind(1, e.Id).Run();
    txn.Commit();
  }
}

// Entries vanished more than 30 days ago are dropped, which ends the chance of adopting them.
void TStoreImpl::Purge() {
  TStatement(FDb, "DELETE FROM messages WHERE vanished=1 AND vanished_at<?")
      .Bind(1, NowSeconds() - kVanishedKeepSeconds)
      .Run();
}

// --- New mail -------------------------------------------------------------------------------

std::vector<std::string> TStoreImpl::TakeNewInboxMessages(bool startOnly) {
  // Syncs INBOX first. startOnly marks every pending entry announced and returns nothing;
  // otherwise the pending entries are marked and returned in received order, in one transaction.
  TLock lock(*this);
  Sync(FInboxId, "");
  std::vector<std::string> ids;
  if (startOnly) {
    TStatement(FDb, "UPDATE messages SET announced=1 WHERE folder=? AND announced=0").Bind(1, FInboxId).Run();
    return ids;
  }
  TTransaction txn(FDb);
  TStatement rows(FDb, "SELECT id FROM messages WHERE folder=? AND vanished=0 AND announced=0 ORDER BY mtime, id");
  rows.Bind(1, FInboxId);
  std::vector<int64_t> numbers;
  while (rows.Step()) numbers.push_back(rows.Int(0));
  TStatement mark(FDb, "UPDATE messages SET announced=1 WHERE id=?");
  for (int64_t n : numbers) {
    mark.Reset();
    mark.Bind(1, n).Run();
    ids.push_back(FormatId(kMessageKind, FTag, n));
  }
  txn.Commit();
  return ids;
}

std::unique_ptr<TNewMailWatch> TStoreImpl::WatchNewMail(TNewMailHandler handler) {
  // The watch holds the store through a shared_ptr, so the store stays alive while the watch
  // thread runs.
  return std::make_unique<TInboxWatch>(shared_from_this(), std::move(handler));
}

TInboxWatch::TInboxWatch(std::shared_ptr<TStoreImpl> store, TNewMailHandler handler)
    : FStore(std::move(store)), FHandler(std::move(handler)) {
  // Non-blocking, so that Run's loop draining the events ends once the queue is empty.
  FInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (FInotify < 0) throw EMailStoreError(std::string("cannot watch for new mail: ") + std::strerror(errno));
  FStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FStop < 0) {
    close(FInotify);
    throw EMailStoreError(std::string("cannot watch for new mail: ") + std::strerror(errno));
  }
  for (const char* sub : {"new", "cur"}) {
    std::string path = FStore->Config().Root + "/" + sub;
    // Only INBOX (the root's new/ and cur/) is watched: IN_MOVED_TO catches deliveries renamed in,
    // and IN_CLOSE_WRITE catches files written in place.
    if (inotify_add_watch(FInotify, path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
      int error = errno;
      close(FInotify);
      close(FStop);
      throw EMailStoreError(SysError("cannot watch", path, error));
    }
  }
  // What is there now is not new.
  FStore->TakeNewInboxMessages(true);
  // The thread starts last, after both descriptors are ready; it uses this, so the destructor must
  // join it before closing them.
  FThread = std::thread([this] { Run(); });
}

TInboxWatch::~TInboxWatch() {
  uint64_t one = 1;
  (void)!write(FStop, &one, sizeof one);
  if (FThread.joinable()) FThread.join();
  close(FInotify);
  close(FStop);
}

void TInboxWatch::Run() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{FInotify, POLLIN, 0}, {FStop, POLLIN, 0}};
    // A poll failure other than EINTR ends the watch without a report.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop request is checked before events, so shutdown does not wait for a final round.
    if (fds[1].revents) return;
    // Take all events there are; the folder is read again as a whole, so
    // that an overflowed event queue loses nothing.
    while (read(FInotify, buf, sizeof buf) > 0) {
    }
    try {
      // The handler runs after TakeNewInboxMessages has released the lock, and the IDs are already
      // marked announced, so a throwing handler is not called again for them.
      for (const std::string& id : FStore->TakeNewInboxMessages(false)) FHandler(id);
    } catch (...) {
      // A failing handler or a passing index error must not end the watch.
    }
  }
}

// --- Checks ----------------------------------------------------------------------------------

std::vector<std::string> TStoreImpl::CheckIndex() {
  std::vector<std::string> problems;
  // ListAllFolders takes the lock itself, and the mutex is not recursive, so it is called before
  // taking it.
  std::vector<TFolderInfo> folders = ListAllFolders();
  TLock lock(*this);
  {
    TStatement rows(FDb, "SELECT op, old_path, new_path FROM journal");
    while (rows.Step())
      problems.push_back("operation under way: " + rows.Text(0) + " " + rows.Text(1) + " -> " + rows.Text(2));
  }
  // Each folder is synced and its files compared with its index entries; two files with one base
  // name count twice on disk but once in the index, so they show as a mismatch.
  for (const TFolderInfo& f : folders) {
    std::string dir = DirNameForFolder(f.FullName);
    int64_t id = FolderRowForDir(dir);
    Sync(id, dir);
    std::vector<TDirEntry> files;
    ListMaildirFiles(f.Path, files);
    TStatement count(FDb, "SELECT count(*) FROM messages WHERE folder=? AND vanished=0");
    count.Bind(1, id);
    count.Step();
    if (count.Int(0) != static_cast<int64_t>(files.size()))
      problems.push_back("folder " + f.FullName + ": " + std::to_string(files.size()) + " files, " +
                         std::to_string(count.Int(0)) + " index entries");
    TStatement rows(FDb, "SELECT id, sub, file FROM messages WHERE folder=? AND vanished=0");
    rows.Bind(1, id);
    while (rows.Step())
      if (!IsRegularFile(Abs(RelPath(dir, rows.Text(1), rows.Text(2)))))
        problems.push_back("index entry without file: " + RelPath(dir, rows.Text(1), rows.Text(2)));
  }
  // Lists base names in use by more than one live entry, across all folders.
  TStatement dup(FDb, "SELECT base, count(*) FROM messages WHERE vanished=0 GROUP BY base HAVING count(*)>1");
  while (dup.Step()) problems.push_back("base name in " + std::to_string(dup.Int(1)) + " places: " + dup.Text(0));
  return problems;
}

}  // namespace

std::shared_ptr<TMailStore> TMailStore::Open(const TMailStoreConfig& config) {
  return std::make_shared<TStoreImpl>(config);
}

// Compares two IDs without ASCII case; IDs of different lengths never match.
bool TMailStore::SameId(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform
