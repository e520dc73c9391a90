// Mail store over Maildir++: index, folders, messages, changes, new mail.
#include "MailStore.h"

namespace platform {

std::shared_ptr<TMailStore> TMailStore::Open(const TMailStoreConfig&) {
  throw EMailStoreError("TMailStore::Open not implemented");
}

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

std::vector<TContact> ReadContacts(const std::string&) {
  throw EMailStoreError("ReadContacts not implemented");
}

std::string EncodeMailboxName(std::string_view) {
  throw EMailStoreError("EncodeMailboxName not implemented");
}

std::optional<std::string> DecodeMailboxName(std::string_view) {
  throw EMailStoreError("DecodeMailboxName not implemented");
}

}  // namespace platform
