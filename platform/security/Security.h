// Access-right grants on files and folder trees for the users of the shared group.
//
// Folders that the supervisor's daemon and the mail user both write (the
// daemon's profile folder with the user preference file) must be writable by
// both. This module grants read, write and execute to one dedicated group
// through POSIX ACLs, never to everybody:
//   - the group is the environment variable MAILVANE_SHARED_GROUP, default
//     "mailvane"; members are the mail users and the daemon's account;
//   - a file gets the ACL entry group:<group>:rw plus x when the file already
//     has an execute bit (like setfacl's "rwX"); a folder gets group:<group>:rwx
//     and the same entry in its default ACL, so files and folders created in
//     it later inherit the grant; the ACL mask is recalculated;
//   - an existing entry for the group is replaced, other entries stay;
//   - the permission bits of the owner and of others are never changed, and
//     nothing is ever made world-writable.
// When the group does not exist nothing is granted: the call fails with
// ERROR_NONE_MAPPED as the last error.
//
// Results follow the Windows convention: a Boolean, and on failure the last
// error (platform::GetLastError) holds the Windows code of the reason.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The shared group's name: $MAILVANE_SHARED_GROUP when set and not empty,
// else "mailvane".
std::string GetSharedGroupName();

// Grants the shared group access to one file or folder (folders also get the
// default ACL entry); nothing below a folder is touched. A symbolic link is
// followed. False for an empty path (ERROR_INVALID_PARAMETER), a missing path
// (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND), an unknown group
// (ERROR_NONE_MAPPED), a file system without ACLs (ERROR_NOT_SUPPORTED) or a
// caller not allowed to change the ACL (ERROR_ACCESS_DENIED).
bool GrantSharedGroupAccess(std::string_view path) noexcept;

// Makes `account` and its primary group the owner of one file or folder
// (what root does before handing a folder to a daemon's account). A symbolic
// link is never followed: a link at `path` is refused (ERROR_ACCESS_DENIED).
// False for an empty argument (ERROR_INVALID_PARAMETER), an unknown account
// (ERROR_NONE_MAPPED), a missing path, or a caller who may not change the
// owner (ERROR_ACCESS_DENIED).
bool SetOwnerAccount(std::string_view path, std::string_view account) noexcept;

// Grants the shared group access to `path` and, when it is a folder, to every
// entry below it. Entries whose names start with "." are skipped, and so are
// symbolic links inside the tree (they are not followed, so a link cannot
// carry the grant outside the tree). The walk stops at the first failure and
// returns false with that failure's last error; entries granted before stay
// granted. True when every entry was granted.
bool GrantSharedGroupAccessToTree(std::string_view path) noexcept;

}  // namespace platform
