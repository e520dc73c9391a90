// Shared-group grants through POSIX ACLs (access ACL, and default ACL on folders).
#include "Security.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "System.h"
#include "WinError.h"

namespace platform {

namespace {

// Closes a descriptor at scope end.
struct TFd {
  int Fd = -1;
  explicit TFd(int fd) : Fd(fd) {}
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

struct TAcl {
  acl_t Acl = nullptr;
  explicit TAcl(acl_t acl) : Acl(acl) {}
  ~TAcl() {
    if (Acl) acl_free(Acl);
  }
  TAcl(const TAcl&) = delete;
  TAcl& operator=(const TAcl&) = delete;
};

bool Fail(int errnoValue) {
  SetLastError(ErrnoToWinError(errnoValue == EOPNOTSUPP ? ENOTSUP : errnoValue));
  return false;
}

// Sets the ACL_GROUP entry for `gid` to `perms` (adding it when missing) and
// recalculates the mask. False with errno set on failure.
bool SetGroupEntry(acl_t& acl, gid_t gid, bool read, bool write, bool execute) {
  acl_entry_t entry = nullptr;
  acl_entry_t found = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag != ACL_GROUP) continue;
    auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
    bool same = qualifier != nullptr && *qualifier == gid;
    if (qualifier) acl_free(qualifier);
    if (same) {
      found = entry;
      break;
    }
  }
  if (!found) {
    if (acl_create_entry(&acl, &found) != 0) return false;
    if (acl_set_tag_type(found, ACL_GROUP) != 0) return false;
    if (acl_set_qualifier(found, &gid) != 0) return false;
  }
  acl_permset_t permset;
  if (acl_get_permset(found, &permset) != 0) return false;
  acl_clear_perms(permset);
  if (read) acl_add_perm(permset, ACL_READ);
  if (write) acl_add_perm(permset, ACL_WRITE);
  if (execute) acl_add_perm(permset, ACL_EXECUTE);
  if (acl_set_permset(found, permset) != 0) return false;
  return acl_calc_mask(&acl) == 0;
}

// Grants `gid` on the object that `fd` (an O_PATH descriptor) refers to.
bool GrantOnFd(int fd, const struct stat& st, gid_t gid) {
  // The ACL calls take a path; the descriptor's /proc entry names exactly the
  // object that was opened, whatever happens to its name meanwhile.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  bool folder = S_ISDIR(st.st_mode);
  bool execute = folder || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;

  TAcl access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!access.Acl) return Fail(errno);
  if (!SetGroupEntry(access.Acl, gid, true, true, execute)) return Fail(errno);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.Acl) != 0) return Fail(errno);
  if (!folder) return true;

  TAcl defaults(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
  if (!defaults.Acl) return Fail(errno);
  if (acl_entries(defaults.Acl) <= 0) {
    // No default ACL yet: start from the folder's own owner/group/other bits.
    acl_free(defaults.Acl);
    defaults.Acl = acl_from_mode(st.st_mode & 0777);
    if (!defaults.Acl) return Fail(errno);
  }
  if (!SetGroupEntry(defaults.Acl, gid, true, true, true)) return Fail(errno);
  if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, defaults.Acl) != 0) return Fail(errno);
  return true;
}

// Grants the entry `name` below `parentFd`; with `recurse`, a folder's entries
// too. `followLink` only for the path the caller named.
bool GrantEntry(int parentFd, const char* name, gid_t gid, bool recurse, bool followLink) {
  TFd fd(openat(parentFd, name, O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (fd.Fd < 0) return Fail(errno);
  struct stat st {};
  if (fstat(fd.Fd, &st) != 0) return Fail(errno);
  if (S_ISLNK(st.st_mode)) return true;  // a link inside the tree is not followed
  if (!GrantOnFd(fd.Fd, st, gid)) return false;
  if (!recurse || !S_ISDIR(st.st_mode)) return true;

  int listFd = openat(fd.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Fail(errno);
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    int saved = errno;
    close(listFd);
    return Fail(saved);
  }
  bool ok = true;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden entries
    if (!GrantEntry(dirfd(dir), entry->d_name, gid, true, false)) {
      ok = false;
      break;
    }
    errno = 0;
  }
  if (ok && errno != 0) ok = Fail(errno);
  closedir(dir);
  return ok;
}

bool Grant(std::string_view path, bool recurse) noexcept {
  try {
    if (path.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    gid_t gid = 0;
    if (!LookupGroupId(GetSharedGroupName(), gid)) {
      SetLastError(ERROR_NONE_MAPPED);
      return false;
    }
    std::string name(path);
    if (!GrantEntry(AT_FDCWD, name.c_str(), gid, recurse, true)) return false;
    SetLastError(ERROR_SUCCESS);
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace

std::string GetSharedGroupName() {
  const char* name = std::getenv("MAILVANE_SHARED_GROUP");
  return (name != nullptr && *name != '\0') ? std::string(name) : std::string("mailvane");
}

bool GrantSharedGroupAccess(std::string_view path) noexcept { return Grant(path, false); }

bool GrantSharedGroupAccessToTree(std::string_view path) noexcept { return Grant(path, true); }

bool SetOwnerAccount(std::string_view path, std::string_view account) noexcept {
  try {
    if (path.empty() || account.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    TUserAccount owner;
    if (!LookupAccount(account, owner)) {
      SetLastError(ERROR_NONE_MAPPED);
      return false;
    }
    // Opened without following a link, and changed through the descriptor:
    // a link planted where the folder was expected is refused, never given
    // its target.
    TFd fd(open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Fd < 0) return Fail(errno == ELOOP ? EACCES : errno);
    if (fchown(fd.Fd, owner.Uid, owner.Gid) != 0) return Fail(errno);
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace platform
