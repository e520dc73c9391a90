// The user's mail profile, kept in the registry stand-in under the current
// user at "Software\Mailvane\Mail Profiles\<name>": the Maildir root, the
// user's display name and address, the address type ("SMTP", or "EX" to play
// an Exchange mailbox), the contacts folder (a vCard vdir), the special
// folder names, and an Exchange directory (subkey "Exchange Directory":
// value name = X.500 address, data = its SMTP address). The value
// "DefaultProfile" on "Software\Mailvane\Mail Profiles" names the profile a
// session uses; without it the profile is "Outlook".
#pragma once

#include <map>
#include <optional>
#include <string>

#include "MailStore.h"

namespace outlook {

inline constexpr const char* kProfilesKey = "Software\\Mailvane\\Mail Profiles";
inline constexpr const char* kDefaultProfileName = "Outlook";

struct TMailProfile {
  std::string Name = kDefaultProfileName;
  std::string MaildirRoot;
  std::string DisplayName;
  std::string Address;
  std::string AddressType = "SMTP";
  std::string ContactsFolder;  // empty: the profile has no contacts
  std::string TrashName = "Trash";
  std::string JunkName = "Junk";
  std::string SentName = "Sent";
  std::string DraftsName = "Drafts";
  // X.500 address (compared without regard to case) -> SMTP address.
  std::map<std::string, std::string> ExchangeDirectory;

  platform::TMailStoreConfig StoreConfig() const;
};

// The name of the default profile ("Outlook" when none is set).
std::string DefaultProfileName();
// Reads a profile; std::nullopt when it does not exist. Missing values keep
// the defaults above.
std::optional<TMailProfile> LoadMailProfile(const std::string& name);
// Makes this process use `maildirRoot` for the profile `name` (as if the
// profile named it) without changing the stored profile; "" ends that.
// Sessions opened afterwards see it; open ones keep their store.
void UseMaildirThisProcess(const std::string& name, const std::string& maildirRoot);
// The profile as this process uses it: LoadMailProfile with the Maildir of
// UseMaildirThisProcess in place. A profile that is not stored exists for
// this process when it was given a Maildir.
std::optional<TMailProfile> LoadMailProfileThisProcess(const std::string& name);
// Writes a profile (and, with makeDefault, makes it the default). Raises
// std::runtime_error naming the key when the registry refuses.
void SaveMailProfile(const TMailProfile& profile, bool makeDefault);

}  // namespace outlook
