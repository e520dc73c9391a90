// The mail profile in the registry stand-in.
#include "MailProfile.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <vector>

#include "Registry.h"

namespace outlook {
namespace {

// Appends a backslash and the profile name to kProfilesKey, giving the profile's own key.
std::string ProfileKey(const std::string& name) { return std::string(kProfilesKey) + "\\" + name; }

// Turns a failed registry result into std::runtime_error naming the key or value, so
// SaveMailProfile stops at the first refused write and leaves earlier writes in place.
void Check(long rc, const std::string& what) {
  if (rc != platform::ERROR_SUCCESS)
    throw std::runtime_error("mail profile: cannot write " + what + ": error " + std::to_string(rc));
}

}  // namespace

// The store receives only the Maildir root and the four special folder names; identity, address
// and directory stay in the profile.
platform::TMailStoreConfig TMailProfile::StoreConfig() const {
  platform::TMailStoreConfig c;
  c.Root = MaildirRoot;
  c.TrashName = TrashName;
  c.JunkName = JunkName;
  c.SentName = SentName;
  c.DraftsName = DraftsName;
  return c;
}

std::string DefaultProfileName() {
  platform::TRegKey key;
  std::string name;
  // Falls back to kDefaultProfileName when the key cannot be opened, the value is absent, or it
  // holds an empty string.
  if (platform::TRegKey::Open(platform::HKEY_CURRENT_USER, kProfilesKey, platform::KEY_READ, key) ==
          platform::ERROR_SUCCESS &&
      key.QueryString("DefaultProfile", name) == platform::ERROR_SUCCESS && !name.empty())
    return name;
  return kDefaultProfileName;
}

std::optional<TMailProfile> LoadMailProfile(const std::string& name) {
  platform::TRegKey key;
  // Only a key that cannot be opened yields std::nullopt; an existing key with no values gives a
  // profile of defaults.
  if (platform::TRegKey::Open(platform::HKEY_CURRENT_USER, ProfileKey(name), platform::KEY_READ, key) !=
      platform::ERROR_SUCCESS)
    return std::nullopt;
  TMailProfile p;
  p.Name = name;
  const std::pair<const char*, std::string*> fields[] = {
      {"MaildirRoot", &p.MaildirRoot}, {"DisplayName", &p.DisplayName}, {"Address", &p.Address},
      {"AddressType", &p.AddressType}, {"ContactsFolder", &p.ContactsFolder}, {"TrashName", &p.TrashName},
      {"JunkName", &p.JunkName},       {"SentName", &p.SentName},       {"DraftsName", &p.DraftsName}};
  for (const auto& [value, field] : fields) {
    std::string text;
    // A value that cannot be read keeps the field's default, while a stored empty string does
    // replace it.
    if (key.QueryString(value, text) == platform::ERROR_SUCCESS) *field = text;
  }
  platform::TRegKey dir;
  // The subkey is optional; each value name is an X.500 address mapped to its string data, and
  // values that cannot be read as strings are skipped.
  if (key.OpenSubKey("Exchange Directory", platform::KEY_READ, dir) == platform::ERROR_SUCCESS) {
    std::vector<std::string> names;
    dir.EnumValueNames(names);
    for (const auto& x500 : names) {
      std::string smtp;
      if (dir.QueryString(x500, smtp) == platform::ERROR_SUCCESS) p.ExchangeDirectory[x500] = smtp;
    }
  }
  return p;
}

namespace {

// Profile names are registry key names: compared without regard to case.
struct TNoCaseLess {
  // strcasecmp makes "outlook" and "OUTLOOK" one map entry.
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

std::mutex gThisProcessLock;
std::map<std::string, std::string, TNoCaseLess> gMaildirThisProcess;

}  // namespace

void UseMaildirThisProcess(const std::string& name, const std::string& maildirRoot) {
  std::lock_guard lock(gThisProcessLock);
  // An empty root removes the override, so later loads see the stored MaildirRoot again.
  if (maildirRoot.empty())
    gMaildirThisProcess.erase(name);
  else
    gMaildirThisProcess[name] = maildirRoot;
}

std::optional<TMailProfile> LoadMailProfileThisProcess(const std::string& name) {
  // The registry is read before the lock is taken, so the lock covers only the map lookup.
  std::optional<TMailProfile> profile = LoadMailProfile(name);
  std::lock_guard lock(gThisProcessLock);
  auto it = gMaildirThisProcess.find(name);
  if (it == gMaildirThisProcess.end()) return profile;
  // With an override but no stored key, the profile exists for this process alone, with default
  // fields and the given name.
  if (!profile) {
    profile.emplace();
    profile->Name = name;
  }
  profile->MaildirRoot = it->second;
  return profile;
}

void SaveMailProfile(const TMailProfile& p, bool makeDefault) {
  platform::TRegKey key;
  const std::string path = ProfileKey(p.Name);
  Check(platform::TRegKey::Create(platform::HKEY_CURRENT_USER, path, platform::KEY_ALL_ACCESS, key), path);
  const std::pair<const char*, const std::string*> fields[] = {
      {"MaildirRoot", &p.MaildirRoot}, {"DisplayName", &p.DisplayName}, {"Address", &p.Address},
      {"AddressType", &p.AddressType}, {"ContactsFolder", &p.ContactsFolder}, {"TrashName", &p.TrashName},
      {"JunkName", &p.JunkName},       {"SentName", &p.SentName},       {"DraftsName", &p.DraftsName}};
  // Every field is written, empty ones included, so LoadMailProfile reads back exactly these
  // strings.
  for (const auto& [value, field] : fields) Check(key.SetString(value, *field), path + "\\" + value);
  // Deleting the subkey first drops addresses no longer in the map; its result is ignored so a
  // profile without the subkey saves too, and an empty map leaves no subkey.
  key.DeleteSubKey("Exchange Directory");
  if (!p.ExchangeDirectory.empty()) {
    platform::TRegKey dir;
    Check(key.CreateSubKey("Exchange Directory", platform::KEY_ALL_ACCESS, dir), path + "\\Exchange Directory");
    for (const auto& [x500, smtp] : p.ExchangeDirectory) Check(dir.SetString(x500, smtp), x500);
  }
  // The default is set only after all of the profile's own values are written.
  if (makeDefault) {
    platform::TRegKey root;
    Check(platform::TRegKey::Create(platform::HKEY_CURRENT_USER, kProfilesKey, platform::KEY_ALL_ACCESS, root),
          kProfilesKey);
    Check(root.SetString("DefaultProfile", p.Name), "DefaultProfile");
  }
}

}  // namespace outlook
