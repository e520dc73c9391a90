// Registry stand-in: the key tree and its values kept in one SQLite file per hive.
#include "Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Simple case folding: ASCII, Latin-1, Latin Extended-A pairs, Greek and
// Cyrillic capitals. Enough for the key and value names settings use.
char32_t FoldChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) &&
      c % 2 == 0)
    return c + 1;
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

}  // namespace

std::string RegFoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = DecodeUtf8(text, pos);
    if (c == 0xFFFD && pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += text[start];  // keep undecodable bytes as they are
      continue;
    }
    AppendUtf8(out, FoldChar(c));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hive files and connections

namespace {

constexpr int64_t kRootKeyId = 1;
constexpr const char* kMachineFolder = "/var/lib/mailvane/registry";

bool IsMachineHive(TRootKey root) { return root != HKEY_CURRENT_USER; }

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += parts[i];
  }
  return out;
}

// Components that HKEY_CLASSES_ROOT adds in front of its paths.
std::vector<std::string> RootPrefix(TRootKey root) {
  if (root == HKEY_CLASSES_ROOT) return {"Software", "Classes"};
  return {};
}

std::string HiveFile(TRootKey root) {
  return RegistryFolderFor(root) + (IsMachineHive(root) ? "/HKLM.sqlite" : "/HKCU.sqlite");
}

bool UsesDefaultMachineFolder(TRootKey root) {
  const char* dir = std::getenv("MAILVANE_REGISTRY_DIR");
  return IsMachineHive(root) && (dir == nullptr || *dir == '\0');
}

std::string ParentFolder(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

// Creates a folder and its parents; false (errno set) when that fails.
bool MakeFolders(const std::string& folder, mode_t mode) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || (errno = ENOTDIR, false);
  std::string parent = ParentFolder(folder);
  if (parent != folder && !MakeFolders(parent, mode)) return false;
  return mkdir(folder.c_str(), mode) == 0 || errno == EEXIST;
}

// ERROR_SUCCESS when this process may write the hive of `root`: the machine
// hive in its default place is root's alone; otherwise the file (or, while it
// does not exist, its folder) must be writable.
long CheckHiveWritable(TRootKey root) {
  if (UsesDefaultMachineFolder(root) && geteuid() != 0) return ERROR_ACCESS_DENIED;
  std::string file = HiveFile(root);
  std::string folder = ParentFolder(file);
  if (access(file.c_str(), F_OK) == 0)
    return access(file.c_str(), W_OK) == 0 && access(folder.c_str(), W_OK) == 0 ? ERROR_SUCCESS
                                                                                 : ERROR_ACCESS_DENIED;
  if (!MakeFolders(folder, IsMachineHive(root) ? 0755 : 0700)) return ERROR_ACCESS_DENIED;
  return access(folder.c_str(), W_OK) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Prepared statements kept per connection and SQL text: preparing is most of
// the processor time of a small change. A statement is taken out of the cache
// while in use, so that the same text used twice at once gets a second one.
std::mutex gStmtMutex;
std::map<sqlite3*, std::map<std::string, sqlite3_stmt*, std::less<>>>& StmtCache() {
  static auto* cache = new std::map<sqlite3*, std::map<std::string, sqlite3_stmt*, std::less<>>>();
  return *cache;
}

sqlite3_stmt* TakeCachedStmt(sqlite3* db, std::string_view sql) {
  std::lock_guard<std::mutex> guard(gStmtMutex);
  auto byDb = StmtCache().find(db);
  if (byDb == StmtCache().end()) return nullptr;
  auto it = byDb->second.find(sql);
  if (it == byDb->second.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  byDb->second.erase(it);
  return stmt;
}

void ReturnCachedStmt(sqlite3* db, std::string_view sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard<std::mutex> guard(gStmtMutex);
    auto& slot = StmtCache()[db][std::string(sql)];
    if (!slot) {
      slot = stmt;
      return;
    }
  }
  sqlite3_finalize(stmt);
}

void DropCachedStmts(sqlite3* db) {
  std::map<std::string, sqlite3_stmt*, std::less<>> dropped;
  {
    std::lock_guard<std::mutex> guard(gStmtMutex);
    auto byDb = StmtCache().find(db);
    if (byDb == StmtCache().end()) return;
    dropped = std::move(byDb->second);
    StmtCache().erase(byDb);
  }
  for (auto& [sql, stmt] : dropped) sqlite3_finalize(stmt);
}

struct THiveDb {
  // Recursive: a batch holds it for its whole life, and the calls of the
  // thread that began the batch take it again.
  std::recursive_mutex Mutex;
  sqlite3* Db = nullptr;
  int BatchDepth = 0;  // nesting of the active batch (of the thread holding Mutex)
  bool Writable = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  pid_t Pid = 0;  // the process that opened Db

  void CloseDb() {
    if (Db) DropCachedStmts(Db);
    if (Db) sqlite3_close_v2(Db);
    Db = nullptr;
  }
  ~THiveDb() { CloseDb(); }
};

std::mutex gCacheMutex;
std::map<std::string, std::shared_ptr<THiveDb>>& Cache() {
  static auto* cache = new std::map<std::string, std::shared_ptr<THiveDb>>();
  return *cache;
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

long SqliteToWinError(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_SHARING_VIOLATION;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// A prepared statement that finalizes itself.
class TStmt {
 public:
  TStmt(sqlite3* db, const char* sql) : FDb(db), FSql(sql) {
    FStmt = TakeCachedStmt(db, FSql);
    FRc = FStmt ? SQLITE_OK : sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &FStmt, nullptr);
  }
  ~TStmt() {
    if (FRc == SQLITE_OK && FStmt) {
      ReturnCachedStmt(FDb, FSql, FStmt);
    } else {
      sqlite3_finalize(FStmt);
    }
  }
  TStmt(const TStmt&) = delete;
  TStmt& operator=(const TStmt&) = delete;
  bool Ok() const { return FRc == SQLITE_OK; }
  TStmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(FStmt, i, v);
    return *this;
  }
  TStmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  TStmt& BindBlob(int i, const void* data, size_t size) {
    sqlite3_bind_blob(FStmt, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return FRc == SQLITE_OK ? sqlite3_step(FStmt) : FRc; }
  int64_t Int(int col) const { return sqlite3_column_int64(FStmt, col); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, col));
    return p ? std::string(p, sqlite3_column_bytes(FStmt, col)) : std::string();
  }
  std::vector<uint8_t> Blob(int col) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(FStmt, col));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(FStmt, col)) : std::vector<uint8_t>();
  }

 private:
  sqlite3* FDb;
  std::string_view FSql;
  sqlite3_stmt* FStmt = nullptr;
  int FRc = SQLITE_ERROR;
};

// Runs one statement without results through the statement cache.
bool ExecOne(sqlite3* db, const char* sql) {
  TStmt st(db, sql);
  int rc = st.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name TEXT NOT NULL, lname TEXT NOT NULL,"
    " UNIQUE(parent, lname));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL, type INTEGER NOT NULL,"
    " data BLOB NOT NULL, seq INTEGER, PRIMARY KEY(key, lname)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name, lname) VALUES(1, NULL, '', '');";

// Hive files made before values kept their order lack the column "seq"
// (the order in which a key's values were first written). It is added on the
// first open for writing; the values already there have none and come first,
// by name.
bool AddValueOrder(sqlite3* db) {
  TStmt columns(db, "SELECT 1 FROM pragma_table_info('vals') WHERE name = 'seq'");
  int rc = columns.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return false;
  return Exec(db, "ALTER TABLE vals ADD COLUMN seq INTEGER");
}

// True when the file has the whole layout: both tables, the value order,
// the root key and, in the machine hive, the key behind HKEY_CLASSES_ROOT.
bool SchemaIsCurrent(sqlite3* db, TRootKey root) {
  TStmt tables(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals')");
  if (tables.Step() != SQLITE_ROW || tables.Int(0) != 2) return false;
  TStmt order(db, "SELECT 1 FROM pragma_table_info('vals') WHERE name = 'seq'");
  if (order.Step() != SQLITE_ROW) return false;
  TStmt top(db, "SELECT 1 FROM keys WHERE id = 1");
  if (top.Step() != SQLITE_ROW) return false;
  if (root != HKEY_CLASSES_ROOT && !IsMachineHive(root)) return true;
  TStmt classes(db,
                "SELECT 1 FROM keys c JOIN keys s ON c.parent = s.id "
                "WHERE s.parent = 1 AND s.lname = 'software' AND c.lname = 'classes'");
  return classes.Step() == SQLITE_ROW;
}

// A locked hive connection for one operation.
struct THiveLock {
  std::shared_ptr<THiveDb> Hive;
  std::unique_lock<std::recursive_mutex> Lock;
  sqlite3* Db() const { return Hive->Db; }
  bool InBatch() const { return Hive->BatchDepth > 0; }
};

long OpenHiveDb(THiveDb& hive, const std::string& file, bool write, TRootKey root) {
  hive.CloseDb();
  int flags = write ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(file.c_str(), &hive.Db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    hive.CloseDb();
    return SqliteToWinError(rc);
  }
  sqlite3_busy_timeout(hive.Db, 30000);
  hive.Writable = write;
  if (write) {
    chmod(file.c_str(), IsMachineHive(root) ? 0644 : 0600);
    Exec(hive.Db, "PRAGMA journal_mode=DELETE");
  }
  if (write && !SchemaIsCurrent(hive.Db, root)) {
    // Only a file that lacks part of the layout takes the write lock here, so
    // that opening a hive does not wait for another process's batch.
    if (!Exec(hive.Db, "BEGIN IMMEDIATE")) {
      long err = SqliteToWinError(sqlite3_errcode(hive.Db));
      hive.CloseDb();
      return err;
    }
    if (!Exec(hive.Db, kSchema) || !AddValueOrder(hive.Db)) {
      long err = SqliteToWinError(sqlite3_errcode(hive.Db));
      Exec(hive.Db, "ROLLBACK");
      hive.CloseDb();
      return err;
    }
    if (root == HKEY_CLASSES_ROOT || IsMachineHive(root)) {
      // HKEY_CLASSES_ROOT always exists, so its backing key does too.
      Exec(hive.Db,
           "INSERT OR IGNORE INTO keys(parent, name, lname) VALUES(1, 'Software', 'software');"
           "INSERT OR IGNORE INTO keys(parent, name, lname) SELECT id, 'Classes', 'classes' FROM keys "
           " WHERE parent = 1 AND lname = 'software';");
    }
    if (!Exec(hive.Db, "COMMIT")) {
      long err = SqliteToWinError(sqlite3_errcode(hive.Db));
      Exec(hive.Db, "ROLLBACK");
      hive.CloseDb();
      return err;
    }
  } else if (!write) {
    TStmt check(hive.Db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals')");
    if (check.Step() != SQLITE_ROW || check.Int(0) != 2) {
      hive.CloseDb();
      return ERROR_FILE_NOT_FOUND;
    }
  }
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) hive.Dev = st.st_dev, hive.Ino = st.st_ino;
  hive.Pid = getpid();
  return ERROR_SUCCESS;
}

// Locks the hive of `root` for one operation. With `write`, the connection
// may write (the caller has checked the permission). Without, a hive file
// that does not exist and cannot be created answers ERROR_FILE_NOT_FOUND.
long AcquireHive(TRootKey root, bool write, THiveLock& out) {
  std::string file = HiveFile(root);
  if (!write && access(file.c_str(), F_OK) != 0) {
    // An absent hive is created when this process may, so that the root
    // keys exist; otherwise it is simply empty.
    if (CheckHiveWritable(root) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    write = true;
  }
  {
    std::lock_guard<std::mutex> guard(gCacheMutex);
    auto& entry = Cache()[file];
    if (!entry) entry = std::make_shared<THiveDb>();
    out.Hive = entry;
  }
  out.Lock = std::unique_lock<std::recursive_mutex>(out.Hive->Mutex);
  THiveDb& hive = *out.Hive;
  if (hive.Db && hive.Pid != getpid()) {
    // A connection inherited through fork() belongs to the parent: SQLite
    // connections must not cross fork(), so it is left alone, not closed.
    hive.Db = nullptr;
    hive.BatchDepth = 0;
  }
  // This thread's batch holds a writable connection in a transaction: use it.
  if (hive.BatchDepth > 0) return ERROR_SUCCESS;
  struct stat st {};
  bool replaced = stat(file.c_str(), &st) != 0 || st.st_dev != hive.Dev || st.st_ino != hive.Ino;
  if (hive.Db && !replaced && (hive.Writable || !write)) return ERROR_SUCCESS;
  if (!write && access(file.c_str(), W_OK) == 0 && CheckHiveWritable(root) == ERROR_SUCCESS) write = true;
  long err = OpenHiveDb(hive, file, write, root);
  if (err != ERROR_SUCCESS) out.Lock.unlock();
  return err;
}

// Fault injection state.
std::mutex gFaultMutex;
long gFaultError = ERROR_SUCCESS;
int gFaultCount = 0;
long gFaultHits = 0;

// The injected error for this write, or ERROR_SUCCESS.
long TakeWriteFault() {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  if (gFaultCount == 0) return ERROR_SUCCESS;
  if (gFaultCount > 0) --gFaultCount;
  ++gFaultHits;
  return gFaultError;
}

bool KeyExists(sqlite3* db, int64_t id) {
  TStmt st(db, "SELECT 1 FROM keys WHERE id = ?");
  return st.Bind(1, id).Step() == SQLITE_ROW;
}

// Looks a child key up; 0 when absent. `name` receives the stored spelling.
int64_t FindChild(sqlite3* db, int64_t parent, std::string_view part, std::string* name) {
  TStmt st(db, "SELECT id, name FROM keys WHERE parent = ? AND lname = ?");
  if (st.Bind(1, parent).Bind(2, RegFoldCase(part)).Step() != SQLITE_ROW) return 0;
  if (name) *name = st.Text(1);
  return st.Int(0);
}

// Walks `parts` from `start`; returns the number of components found, the id
// of the last one found in `id` and their stored names in `spelled`.
size_t Walk(sqlite3* db, int64_t start, const std::vector<std::string>& parts, int64_t& id,
            std::vector<std::string>& spelled) {
  id = start;
  size_t found = 0;
  for (const auto& part : parts) {
    std::string name;
    int64_t child = FindChild(db, id, part, &name);
    if (child == 0) break;
    id = child;
    spelled.push_back(name);
    ++found;
  }
  return found;
}

// Runs `body` inside one IMMEDIATE transaction; commits on ERROR_SUCCESS,
// rolls back otherwise. Inside a batch the change joins the batch's
// transaction, and a savepoint undoes just this change when it fails.
template <typename F>
long InTransaction(const THiveLock& hive, F&& body) {
  sqlite3* db = hive.Db();
  if (hive.InBatch()) {
    // SQLite ends a transaction by itself after some I/O errors: then the
    // batch is lost, and nothing may be written outside it.
    if (sqlite3_get_autocommit(db)) return ERROR_REGISTRY_IO_FAILED;
    if (!ExecOne(db, "SAVEPOINT regchange")) return SqliteToWinError(sqlite3_errcode(db));
    long err = body();
    if (err != ERROR_SUCCESS) ExecOne(db, "ROLLBACK TO regchange");
    ExecOne(db, "RELEASE regchange");
    return err;
  }
  if (!ExecOne(db, "BEGIN IMMEDIATE")) return SqliteToWinError(sqlite3_errcode(db));
  long err = body();
  if (err == ERROR_SUCCESS) {
    if (ExecOne(db, "COMMIT")) return ERROR_SUCCESS;
    err = SqliteToWinError(sqlite3_errcode(db));
  }
  ExecOne(db, "ROLLBACK");
  return err;
}

long DeleteTreeById(sqlite3* db, int64_t id) {
  const char* sql =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
      "DELETE FROM vals WHERE key IN (SELECT id FROM t)";
  TStmt vals(db, sql);
  int rc = vals.Bind(1, id).Step();
  if (rc != SQLITE_DONE) return SqliteToWinError(rc);
  const char* sqlKeys =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
      "DELETE FROM keys WHERE id IN (SELECT id FROM t)";
  TStmt keys(db, sqlKeys);
  rc = keys.Bind(1, id).Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : SqliteToWinError(rc);
}

bool WantsWrite(uint32_t access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// TRegKey

struct TRegKey::TImpl {
  TRootKey Root = HKEY_CURRENT_USER;
  int64_t Id = 0;
  std::vector<std::string> Parts;  // stored spelling below the root (prefix excluded)
  uint32_t Access = 0;
};

TRegKey::TRegKey() = default;
TRegKey::~TRegKey() = default;
TRegKey::TRegKey(TRegKey&&) noexcept = default;
TRegKey& TRegKey::operator=(TRegKey&&) noexcept = default;

bool TRegKey::IsOpen() const { return FImpl != nullptr; }
void TRegKey::Close() { FImpl.reset(); }
TRootKey TRegKey::Root() const { return FImpl ? FImpl->Root : HKEY_CURRENT_USER; }
std::string TRegKey::Path() const { return FImpl ? JoinPath(FImpl->Parts) : std::string(); }

namespace {

// Opens or creates `rel` below the key `baseId`/`baseParts` of `root`.
long OpenOrCreate(TRootKey root, int64_t baseId, const std::vector<std::string>& baseParts,
                  std::string_view rel, uint32_t access, bool create, bool* created,
                  std::unique_ptr<TRegKey::TImpl>& out, bool baseIsRoot);

}  // namespace

long TRegKey::Open(TRootKey root, std::string_view path, uint32_t access, TRegKey& key) {
  key.Close();
  return OpenOrCreate(root, 0, {}, path, access, false, nullptr, key.FImpl, true);
}

long TRegKey::Create(TRootKey root, std::string_view path, uint32_t access, TRegKey& key, bool* created) {
  key.Close();
  return OpenOrCreate(root, 0, {}, path, access, true, created, key.FImpl, true);
}

long TRegKey::OpenSubKey(std::string_view path, uint32_t access, TRegKey& key) const {
  if (!FImpl) return ERROR_INVALID_HANDLE;
  TRegKey result;
  long err = OpenOrCreate(FImpl->Root, FImpl->Id, FImpl->Parts, path, access, false, nullptr, result.FImpl, false);
  if (err == ERROR_SUCCESS) key = std::move(result);
  return err;
}

long TRegKey::CreateSubKey(std::string_view path, uint32_t access, TRegKey& key, bool* created) const {
  if (!FImpl) return ERROR_INVALID_HANDLE;
  TRegKey result;
  long err = OpenOrCreate(FImpl->Root, FImpl->Id, FImpl->Parts, path, access, true, created, result.FImpl, false);
  if (err == ERROR_SUCCESS) key = std::move(result);
  return err;
}

namespace {

long OpenOrCreate(TRootKey root, int64_t baseId, const std::vector<std::string>& baseParts, std::string_view rel,
                  uint32_t access, bool create, bool* created, std::unique_ptr<TRegKey::TImpl>& out,
                  bool baseIsRoot) {
  if (created) *created = false;
  if (WantsWrite(access)) {
    long err = CheckHiveWritable(root);
    if (err != ERROR_SUCCESS) return err;
  }
  std::vector<std::string> relParts = SplitPath(rel);
  THiveLock hive;
  long err = AcquireHive(root, WantsWrite(access), hive);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = hive.Db();

  // Resolve the starting key: the hive root (plus the prefix) or the base key.
  std::vector<std::string> walk;
  size_t prefixLen = 0;
  int64_t start = baseId;
  if (baseIsRoot) {
    walk = RootPrefix(root);
    prefixLen = walk.size();
    start = kRootKeyId;
  } else if (!KeyExists(db, baseId)) {
    return ERROR_KEY_DELETED;
  }
  walk.insert(walk.end(), relParts.begin(), relParts.end());

  std::vector<std::string> spelled;
  int64_t id = 0;
  size_t found = Walk(db, start, walk, id, spelled);
  if (found < walk.size()) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    hive.Lock.unlock();
    err = CheckHiveWritable(root);
    if (err != ERROR_SUCCESS) return err;
    err = AcquireHive(root, true, hive);
    if (err != ERROR_SUCCESS) return err;
    db = hive.Db();
    if (long fault = TakeWriteFault(); fault != ERROR_SUCCESS) return fault;
    bool made = false;
    err = InTransaction(hive, [&]() -> long {
      if (!baseIsRoot && !KeyExists(db, baseId)) return ERROR_KEY_DELETED;
      spelled.clear();
      size_t have = Walk(db, start, walk, id, spelled);
      for (size_t i = have; i < walk.size(); ++i) {
        TStmt ins(db, "INSERT INTO keys(parent, name, lname) VALUES(?, ?, ?)");
        int rc = ins.Bind(1, id).Bind(2, walk[i]).Bind(3, RegFoldCase(walk[i])).Step();
        if (rc != SQLITE_DONE) return SqliteToWinError(rc);
        id = sqlite3_last_insert_rowid(db);
        spelled.push_back(walk[i]);
        made = true;
      }
      return ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) return err;
    if (created) *created = made;
  }
  auto impl = std::make_unique<TRegKey::TImpl>();
  impl->Root = root;
  impl->Id = id;
  impl->Access = access;
  if (baseIsRoot) {
    impl->Parts.assign(spelled.begin() + static_cast<std::ptrdiff_t>(prefixLen), spelled.end());
  } else {
    impl->Parts = baseParts;
    impl->Parts.insert(impl->Parts.end(), spelled.begin(), spelled.end());
  }
  out = std::move(impl);
  return ERROR_SUCCESS;
}

}  // namespace

long TRegKey::QueryValue(std::string_view name, uint32_t* type, std::vector<uint8_t>* data) const {
  if (!FImpl) return ERROR_INVALID_HANDLE;
  THiveLock hive;
  long err = AcquireHive(FImpl->Root, false, hive);
  if (err != ERROR_SUCCESS) return err == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : err;
  if (!KeyExists(hive.Db(), FImpl->Id)) return ERROR_KEY_DELETED;
  TStmt st(hive.Db(), "SELECT type, data FROM vals WHERE key = ? AND lname = ?");
  int rc = st.Bind(1, FImpl->Id).Bind(2, RegFoldCase(name)).Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return SqliteToWinError(rc);
  if (type) *type = static_cast<uint32_t>(st.Int(0));
  if (data) *data = st.Blob(1);
  return ERROR_SUCCESS;
}

namespace {

// Common start of every change through a handle: the handle must be open
// with write access, the hive writable, the key still present.
long BeginChange(const TRegKey::TImpl* impl, uint32_t right, THiveLock& hive) {
  if (!impl) return ERROR_INVALID_HANDLE;
  if ((impl->Access & right) == 0) return ERROR_ACCESS_DENIED;
  long err = CheckHiveWritable(impl->Root);
  if (err != ERROR_SUCCESS) return err;
  err = AcquireHive(impl->Root, true, hive);
  if (err != ERROR_SUCCESS) return err;
  if (!KeyExists(hive.Db(), impl->Id)) return ERROR_KEY_DELETED;
  return TakeWriteFault();
}

}  // namespace

long TRegKey::SetValue(std::string_view name, uint32_t type, const void* data, size_t size) {
  if (size > 0 && data == nullptr) return ERROR_INVALID_PARAMETER;
  THiveLock hive;
  long err = BeginChange(FImpl.get(), KEY_SET_VALUE, hive);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = hive.Db();
  return InTransaction(hive, [&]() -> long {
    if (!KeyExists(db, FImpl->Id)) return ERROR_KEY_DELETED;
    // A new value goes after the key's others; a value written again keeps
    // its place (and its first spelling), as in the Windows registry.
    TStmt st(db,
             "INSERT INTO vals(key, name, lname, type, data, seq) "
             "VALUES(?1, ?2, ?3, ?4, ?5, (SELECT coalesce(max(seq), 0) + 1 FROM vals WHERE key = ?1)) "
             "ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
    int rc = st.Bind(1, FImpl->Id).Bind(2, name).Bind(3, RegFoldCase(name)).Bind(4, int64_t{type})
                 .BindBlob(5, data, size).Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqliteToWinError(rc);
  });
}

long TRegKey::QueryString(std::string_view name, std::string& text, uint32_t* type) const {
  uint32_t t = REG_NONE;
  std::vector<uint8_t> data;
  long err = QueryValue(name, &t, &data);
  if (err != ERROR_SUCCESS) return err;
  if (type) *type = t;
  if (t != REG_SZ && t != REG_EXPAND_SZ) return ERROR_INVALID_DATATYPE;
  text = Utf16LeToUtf8(data.data(), data.size(), true);
  return ERROR_SUCCESS;
}

long TRegKey::SetString(std::string_view name, std::string_view text, uint32_t type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> data = Utf8ToUtf16Le(text, true);
  return SetValue(name, type, data.data(), data.size());
}

long TRegKey::QueryDword(std::string_view name, uint32_t& number) const {
  uint32_t t = REG_NONE;
  std::vector<uint8_t> data;
  long err = QueryValue(name, &t, &data);
  if (err != ERROR_SUCCESS) return err;
  if (t != REG_DWORD || data.size() != 4) return ERROR_INVALID_DATATYPE;
  number = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return ERROR_SUCCESS;
}

long TRegKey::SetDword(std::string_view name, uint32_t number) {
  uint8_t data[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                     static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
  return SetValue(name, REG_DWORD, data, sizeof data);
}

long TRegKey::DeleteValue(std::string_view name) {
  THiveLock hive;
  long err = BeginChange(FImpl.get(), KEY_SET_VALUE, hive);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = hive.Db();
  return InTransaction(hive, [&]() -> long {
    TStmt st(db, "DELETE FROM vals WHERE key = ? AND lname = ?");
    int rc = st.Bind(1, FImpl->Id).Bind(2, RegFoldCase(name)).Step();
    if (rc != SQLITE_DONE) return SqliteToWinError(rc);
    return sqlite3_changes(db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

long TRegKey::DeleteSubKey(std::string_view path) {
  std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  THiveLock hive;
  long err = BeginChange(FImpl.get(), KEY_SET_VALUE | KEY_CREATE_SUB_KEY, hive);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = hive.Db();
  return InTransaction(hive, [&]() -> long {
    std::vector<std::string> spelled;
    int64_t id = 0;
    if (Walk(db, FImpl->Id, parts, id, spelled) < parts.size()) return ERROR_FILE_NOT_FOUND;
    return DeleteTreeById(db, id);
  });
}

namespace {

// Reads the names of `sql` (one text column) for key `id`; `fallback` is
// used when `sql` cannot be prepared (a hive file of an older layout that
// this process may only read).
long ReadNames(const TRegKey::TImpl* impl, const char* sql, std::vector<std::string>& names,
               const char* fallback = nullptr) {
  if (!impl) return ERROR_INVALID_HANDLE;
  THiveLock hive;
  long err = AcquireHive(impl->Root, false, hive);
  if (err != ERROR_SUCCESS) return err == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : err;
  if (!KeyExists(hive.Db(), impl->Id)) return ERROR_KEY_DELETED;
  std::unique_ptr<TStmt> prepared = std::make_unique<TStmt>(hive.Db(), sql);
  if (!prepared->Ok() && fallback) prepared = std::make_unique<TStmt>(hive.Db(), fallback);
  TStmt& st = *prepared;
  st.Bind(1, impl->Id);
  std::vector<std::string> result;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) result.push_back(st.Text(0));
  if (rc != SQLITE_DONE) return SqliteToWinError(rc);
  names = std::move(result);
  return ERROR_SUCCESS;
}

}  // namespace

long TRegKey::EnumValueNames(std::vector<std::string>& names) const {
  return ReadNames(FImpl.get(), "SELECT name FROM vals WHERE key = ? ORDER BY seq, lname", names,
                   "SELECT name FROM vals WHERE key = ? ORDER BY lname");
}

long TRegKey::EnumSubKeyNames(std::vector<std::string>& names) const {
  return ReadNames(FImpl.get(), "SELECT name FROM keys WHERE parent = ? ORDER BY lname", names);
}

long TRegKey::QueryInfo(TRegKeyInfo& info) const {
  if (!FImpl) return ERROR_INVALID_HANDLE;
  THiveLock hive;
  long err = AcquireHive(FImpl->Root, false, hive);
  if (err != ERROR_SUCCESS) return err == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : err;
  sqlite3* db = hive.Db();
  if (!KeyExists(db, FImpl->Id)) return ERROR_KEY_DELETED;
  TRegKeyInfo result;
  TStmt keys(db, "SELECT name FROM keys WHERE parent = ?");
  keys.Bind(1, FImpl->Id);
  while (keys.Step() == SQLITE_ROW) {
    ++result.SubKeyCount;
    result.MaxSubKeyLen = std::max<uint32_t>(result.MaxSubKeyLen, Utf16Length(keys.Text(0)));
  }
  TStmt vals(db, "SELECT name, length(data) FROM vals WHERE key = ?");
  vals.Bind(1, FImpl->Id);
  while (vals.Step() == SQLITE_ROW) {
    ++result.ValueCount;
    result.MaxValueNameLen = std::max<uint32_t>(result.MaxValueNameLen, Utf16Length(vals.Text(0)));
    result.MaxValueLen = std::max<uint32_t>(result.MaxValueLen, static_cast<uint32_t>(vals.Int(1)));
  }
  info = result;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Free functions

long RegDeleteTree(TRootKey root, std::string_view path) {
  std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  long err = CheckHiveWritable(root);
  if (err != ERROR_SUCCESS) return err;
  THiveLock hive;
  err = AcquireHive(root, true, hive);
  if (err != ERROR_SUCCESS) return err;
  sqlite3* db = hive.Db();
  std::vector<std::string> walk = RootPrefix(root);
  walk.insert(walk.end(), parts.begin(), parts.end());
  {
    std::vector<std::string> spelled;
    int64_t id = 0;
    if (Walk(db, kRootKeyId, walk, id, spelled) < walk.size()) return ERROR_FILE_NOT_FOUND;
  }
  if (long fault = TakeWriteFault(); fault != ERROR_SUCCESS) return fault;
  return InTransaction(hive, [&]() -> long {
    std::vector<std::string> spelled;
    int64_t id = 0;
    if (Walk(db, kRootKeyId, walk, id, spelled) < walk.size()) return ERROR_FILE_NOT_FOUND;
    return DeleteTreeById(db, id);
  });
}

// ---------------------------------------------------------------------------
// TRegBatch

struct TRegBatch::TImpl {
  THiveLock Hive;  // held for the batch's whole life
  int Level = 0;   // 1 for the outermost batch

  std::string Savepoint() const { return "regbatch" + std::to_string(Level); }
};

TRegBatch::TRegBatch() = default;
TRegBatch::~TRegBatch() { Rollback(); }

long TRegBatch::Begin(TRootKey root) {
  if (FImpl) return ERROR_INVALID_FUNCTION;
  long err = CheckHiveWritable(root);
  if (err != ERROR_SUCCESS) return err;
  auto impl = std::make_unique<TImpl>();
  err = AcquireHive(root, true, impl->Hive);
  if (err != ERROR_SUCCESS) return err;
  THiveDb& hive = *impl->Hive.Hive;
  impl->Level = hive.BatchDepth + 1;
  std::string sql = impl->Level == 1 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + impl->Savepoint();
  if (!ExecOne(hive.Db, sql.c_str())) return SqliteToWinError(sqlite3_errcode(hive.Db));
  hive.BatchDepth = impl->Level;
  FImpl = std::move(impl);
  return ERROR_SUCCESS;
}

long TRegBatch::Commit() {
  if (!FImpl) return ERROR_INVALID_FUNCTION;
  THiveDb& hive = *FImpl->Hive.Hive;
  long err = ERROR_SUCCESS;
  if (FImpl->Level == 1) {
    if (!ExecOne(hive.Db, "COMMIT")) {
      err = SqliteToWinError(sqlite3_errcode(hive.Db));
      ExecOne(hive.Db, "ROLLBACK");
    }
  } else if (sqlite3_get_autocommit(hive.Db)) {
    err = ERROR_REGISTRY_IO_FAILED;  // the outer transaction was lost
  } else {
    std::string name = FImpl->Savepoint();
    if (!ExecOne(hive.Db, ("RELEASE " + name).c_str())) {
      err = SqliteToWinError(sqlite3_errcode(hive.Db));
      ExecOne(hive.Db, ("ROLLBACK TO " + name).c_str());
      ExecOne(hive.Db, ("RELEASE " + name).c_str());
    }
  }
  hive.BatchDepth = FImpl->Level - 1;
  FImpl.reset();
  return err;
}

void TRegBatch::Rollback() {
  if (!FImpl) return;
  THiveDb& hive = *FImpl->Hive.Hive;
  if (FImpl->Level == 1) {
    ExecOne(hive.Db, "ROLLBACK");
  } else if (!sqlite3_get_autocommit(hive.Db)) {
    std::string name = FImpl->Savepoint();
    ExecOne(hive.Db, ("ROLLBACK TO " + name).c_str());
    ExecOne(hive.Db, ("RELEASE " + name).c_str());
  }
  hive.BatchDepth = FImpl->Level - 1;
  FImpl.reset();
}

// ---------------------------------------------------------------------------
// Free functions (continued)

std::string RegistryFolderFor(TRootKey root) {
  const char* dir = std::getenv("MAILVANE_REGISTRY_DIR");
  if (dir && *dir) {
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  if (IsMachineHive(root)) return kMachineFolder;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.config";
  }
  return base + "/mailvane/registry";
}

void RegSetWriteFault(long error, int count) {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  gFaultError = error;
  gFaultCount = error == ERROR_SUCCESS ? 0 : count;
  gFaultHits = 0;
}

long RegWriteFaultHits() {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  return gFaultHits;
}

}  // namespace platform
