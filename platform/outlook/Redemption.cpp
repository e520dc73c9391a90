// Redemption-style objects over the mail store.
#include "Redemption.h"

#include <cctype>

#include "AsciiText.h"

namespace outlook {
namespace {

// Blanks collapsed to one, keywords compared in upper case outside quotes.
std::string NormaliseSql(std::string_view sql) {
  // Rewrites a query into one canonical form so that two texts differing only in spacing or
  // keyword case compare equal. For example, `  select   "a  b" from x ` becomes `SELECT "a  b"
  // FROM X`.
  std::string out;
  bool quoted = false;
  bool blank = false;
  for (char c : sql) {
    // The quote test comes before the blank test, so a double quote flips the state and is then
    // copied; whitespace inside double quotes is kept exactly as written.
    if (c == '"') quoted = !quoted;
    if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    // A single space is written only before the next kept character and never at the start, so
    // leading and trailing whitespace disappear and any run of blanks becomes one space.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    // Everything outside double quotes is upper-cased, single-quoted values such as 'true' and
    // 'IPM.Note' included, so ExecSQL's comparison ignores their case too; text inside double
    // quotes keeps its case.
    out += quoted ? c : ascii::ToUpper(c);
  }
  return out;
}

// The DASL name of the one column the recordset answers: the same proptag as in the query's SELECT
// list and as PR_LONGTERM_ENTRYID_FROM_TABLE.
std::string EntryIdField() { return std::string(kDaslSchema) + "/mapi/proptag/0x66700102"; }

}  // namespace

// Built from kDaslSchema, so the text ExecSQL compares callers' queries against stays in step with
// the schema prefix.
std::string UnreadUnscannedQuery() {
  const std::string s = kDaslSchema;
  return "SELECT \"" + s + "/mapi/proptag/0x66700102\" FROM Folder WHERE ((UnRead='true') AND (\"" + s +
         "/mapi/string/{00020329-0000-0000-C000-000000000046}/X-Mailvane\" IS NULL) AND (\"" + s +
         "/mapi/proptag/0x001A001E\"='IPM.Note'))";
}

// Falls back to the stored-item interfaces, so a Redemption message still answers TStoredItem and
// can be handed to SafeMailItem.SetItem.
void* TRDOMail::FindInterface(const com::TGUID& iid) {
  if (iid == IID) return static_cast<TRDOMail*>(this);
  return TStoredItem::FindInterface(iid);
}

void* TRecordset::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TRecordset*>(this) : TComClass::FindInterface(iid);
}

com::TVariant TRecordset::Fields(const std::string& name) const {
  // The name must match exactly, including the surrounding double quotes ExecSQL gives it; unlike
  // the SQL text, its case is not ignored.
  if (name != FFieldName) throw com::EOleError(com::DISP_E_MEMBERNOTFOUND, "Recordset.Fields(\"" + name + "\"): no such field");
  if (EOF_()) throw com::EOleError(com::DISP_E_BADINDEX, "Recordset.Fields: at the end of the records");
  const auto& v = FValues[FPos];
  // An empty stored value is reported as Null, not as an empty string.
  return v.empty() ? com::TVariant::Null() : com::TVariant(v);
}

void* TMAPITable::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TMAPITable*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TRecordset> TMAPITable::ExecSQL(const std::string& sql) const {
  // Both sides go through NormaliseSql, so only spacing and case outside double quotes may differ
  // from UnreadUnscannedQuery().
  if (NormaliseSql(sql) != NormaliseSql(UnreadUnscannedQuery()))
    throw com::EOleError(com::MAPI_E_NO_SUPPORT,
                         "MAPITable.ExecSQL: only the unread-and-unscanned query is supported, not: " + sql);
  // Checked first, so a folder that no longer exists raises MAPI_E_NOT_FOUND naming it.
  if (!FContext->Store->FindFolder(FFolderId)) RaiseNotFound("folder " + FFolderId);
  // Each ID the store answers becomes one record, in the order the store gives them.
  auto ids = FContext->Store->QueryUnreadUnmarked(FFolderId, "X-Mailvane");
  // The field name is wrapped in double quotes, as it appears in the SELECT list, which is how
  // callers pass it to Fields.
  return com::MakeComObject<TRecordset>("\"" + EntryIdField() + "\"", std::move(ids));
}

void* TRDOItems::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TRDOItems*>(this) : TComClass::FindInterface(iid);
}

// The table keeps only the folder ID; whether the folder still exists is checked at ExecSQL.
TComPtr<TMAPITable> TRDOItems::MAPITable() const { return com::MakeComObject<TMAPITable>(FContext, FFolderId); }

void* TRDOFolder::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TRDOFolder*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TRDOItems> TRDOFolder::Items() const { return com::MakeComObject<TRDOItems>(FContext, FInfo.Id); }

void* TAddressEntry::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TAddressEntry*>(this) : TComClass::FindInterface(iid);
}

com::TVariant TAddressEntry::Fields(uint32_t tag) const {
  if (tag != PR_SMTP_ADDRESS_W)
    throw com::EOleError(com::MAPI_E_NO_SUPPORT, "AddressEntry.Fields: property " + std::to_string(tag) + " is not supported");
  // An SMTP address is its own SMTP address; an X.500 one is looked up.
  if (Address.find('@') != std::string::npos && Address.rfind("/o=", 0) != 0 && Address.rfind("/O=", 0) != 0)
    return com::TVariant(Address);
  // Reached for text without '@' or starting with /o= or /O=. The first directory entry equal to
  // it, ignoring case, gives the SMTP address.
  for (const auto& [x500, smtp] : FContext->Profile.ExchangeDirectory)
    if (ascii::EqualsNoCase(x500, Address)) return com::TVariant(smtp);
  return com::TVariant(std::string());
}

void* TRecipient::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TRecipient*>(this) : TComClass::FindInterface(iid);
}

void* TRDOSession::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TRDOSession*>(this) : TComClass::FindInterface(iid);
}

// The context is assigned only after OpenProfileContext returns, so a failed logon leaves any
// earlier session in place.
void TRDOSession::Logon(const std::string& profileName) { FContext = OpenProfileContext(profileName); }

const TContextPtr& TRDOSession::Context() const {
  // Every session member goes through here, so any call before Logon raises E_UNEXPECTED.
  if (!FContext) throw com::EOleError(com::E_UNEXPECTED, "RDOSession: not logged on");
  return FContext;
}

TComPtr<TAddressEntry> TRDOSession::CurrentUser() const {
  const auto& p = Context()->Profile;
  return com::MakeComObject<TAddressEntry>(Context(), p.DisplayName, p.Address, p.AddressType);
}

TComPtr<TRDOMail> TRDOSession::GetMessageFromID(const std::string& entryId) const {
  // Existence is checked here, so a stale ID fails at the lookup rather than at the message's
  // first member.
  if (!Context()->Store->FindMessage(entryId)) RaiseNotFound("message " + entryId);
  return com::MakeComObject<TRDOMail>(Context(), entryId);
}

TComPtr<TRDOFolder> TRDOSession::GetFolderFromID(const std::string& entryId) const {
  auto folder = Context()->Store->FindFolder(entryId);
  if (!folder) RaiseNotFound("folder " + entryId);
  return com::MakeComObject<TRDOFolder>(Context(), *folder);
}

// Opens the default profile; raises as OpenProfileContext does.
TMAPIUtils::TMAPIUtils() : FContext(OpenProfileContext({})) {}
TMAPIUtils::TMAPIUtils(TContextPtr context) : FContext(std::move(context)) {}
// The watch is dropped first, while the object is still whole, because its handler captures this.
TMAPIUtils::~TMAPIUtils() { FWatch.reset(); }

void* TMAPIUtils::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TMAPIUtils*>(this) : TComClass::FindInterface(iid);
}

std::string TMAPIUtils::CurrentProfileName() const { return FContext->Profile.Name; }

TComPtr<TRecipient> TMAPIUtils::CreateRecipient(const std::string& address, bool, int64_t) const {
  std::string type = "SMTP";
  // Only the /o= or /O= prefix makes an address EX; anything else is SMTP, even without '@'. The
  // entry's name is left empty.
  if (address.rfind("/o=", 0) == 0 || address.rfind("/O=", 0) == 0) type = "EX";
  return com::MakeComObject<TRecipient>(com::MakeComObject<TAddressEntry>(FContext, std::string(), address, type));
}

// Also done by the destructor; resetting an empty watch does nothing, so calling this twice is
// harmless.
void TMAPIUtils::Cleanup() { FWatch.reset(); }

void TMAPIUtils::StartNewMailWatch(TPoster poster) {
  // Without a poster, NewMail runs on whatever thread the store calls the watch handler.
  if (!poster) poster = [](std::function<void()> call) { call(); };
  // The watch ends before this object does (destructor and Cleanup), so the
  // handler may use `this`.
  FWatch = FContext->Store->WatchNewMail([this, poster](const std::string& id) {
    // The ID is copied into the posted call so it outlives the handler's argument.
    poster([this, id] { FireNewMail(id); });
  });
}

void TMAPIUtils::FireNewMail(const std::string& messageId) {
  // A message removed before it was announced raises no event.
  if (!FContext->Store->FindMessage(messageId)) return;  // gone before it was announced
  // Handlers get a fresh TRDOMail as IUnknown and can ask it for TRDOMail or TStoredItem.
  TComPtr<com::IUnknown> item = com::MakeComObject<TRDOMail>(FContext, messageId).QueryInterface<com::IUnknown>();
  OnNewMail.Fire(item);
}

void* TSafeRecipient::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TSafeRecipient*>(this) : TComClass::FindInterface(iid);
}

void* TSafeRecipients::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TSafeRecipients*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TSafeRecipient> TSafeRecipients::Item(int32_t index) const {
  // Indexes run from 1: with Count 2, index 1 reads FList[0] and index 3 raises DISP_E_BADINDEX.
  if (index < 1 || index > Count())
    throw com::EOleError(com::DISP_E_BADINDEX, "Recipients.Item(" + std::to_string(index) + ")");
  return com::MakeComObject<TSafeRecipient>(FList[static_cast<size_t>(index - 1)]);
}

void* TSafeMailItem::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TSafeMailItem*>(this) : TComClass::FindInterface(iid);
}

void TSafeMailItem::SetItem(const TComPtr<com::IUnknown>& item) {
  // Any object answering TStoredItem is accepted (mail items, post items, Redemption messages); a
  // later call replaces the item.
  auto stored = item.QueryInterface<TStoredItem>();
  if (!stored) throw com::EOleError(com::E_INVALIDARG, "SafeMailItem.Item: the object is not a message");
  FItem = stored;
}

TComPtr<TStoredItem> TSafeMailItem::Required() const {
  if (!FItem) throw com::EOleError(com::E_UNEXPECTED, "SafeMailItem: no item set");
  return FItem;
}

std::string TSafeMailItem::SenderEmailAddress() const {
  auto item = Required();
  auto addresses = item->Context()->Store->GetAddresses(item->EntryID());
  if (!addresses) RaiseNotFound("message " + item->EntryID());
  // A From address wins over Sender; within a kind, the first address in the store's order is
  // taken.
  for (const auto& a : *addresses)
    if (a.Kind == "From") return a.Address;
  for (const auto& a : *addresses)
    if (a.Kind == "Sender") return a.Address;
  // Neither From nor Sender present: empty, not an error.
  return {};
}

TComPtr<TSafeRecipients> TSafeMailItem::Recipients() const {
  auto item = Required();
  auto addresses = item->Context()->Store->GetAddresses(item->EntryID());
  if (!addresses) RaiseNotFound("message " + item->EntryID());
  std::vector<platform::TMailAddress> list;
  for (const auto& a : *addresses)
    if (a.Kind == "To" || a.Kind == "Cc" || a.Kind == "Bcc") list.push_back(a);
  return com::MakeComObject<TSafeRecipients>(std::move(list));
}

com::TVariant TSafeMailItem::Fields(uint32_t tag) const {
  if (tag != PR_TRANSPORT_MESSAGE_HEADERS)
    throw com::EOleError(com::MAPI_E_NO_SUPPORT, "SafeMailItem.Fields: property " + std::to_string(tag) + " is not supported");
  // HeaderBlock includes a block set through SetFields that Save has not stored yet.
  return com::TVariant(Required()->HeaderBlock());
}

void TSafeMailItem::SetFields(uint32_t tag, const com::TVariant& value) {
  if (tag != PR_TRANSPORT_MESSAGE_HEADERS)
    throw com::EOleError(com::MAPI_E_NO_SUPPORT, "SafeMailItem.Fields: property " + std::to_string(tag) + " is not supported");
  // Only recorded on the item; it reaches the message at the item's Save.
  Required()->SetHeaderBlock(value.AsString());
}

TComPtr<TAttachments> TSafeMailItem::Attachments() const { return Required()->Attachments(); }

void* TSafeContactItem::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TSafeContactItem*>(this) : TComClass::FindInterface(iid);
}

void TSafeContactItem::SetItem(const TComPtr<com::IUnknown>& item) {
  // Contact items and distribution lists both pass.
  auto contact = item.QueryInterface<TContactItem>();
  if (!contact) throw com::EOleError(com::E_INVALIDARG, "SafeContactItem.Item: the object is not a contact");
  FItem = contact;
}

std::string TSafeContactItem::EmailAddress(int slot) const {
  if (!FItem) throw com::EOleError(com::E_UNEXPECTED, "SafeContactItem: no item set");
  const auto& list = FItem->Contact().Addresses;
  // Slots run from 1: with two addresses, slot 2 reads list[1], while slot 0 or 3 gives an empty
  // string.
  return slot >= 1 && static_cast<size_t>(slot) <= list.size() ? list[static_cast<size_t>(slot - 1)].Address : std::string();
}

std::string TSafeContactItem::EmailAddressType(int slot) const {
  if (!FItem) throw com::EOleError(com::E_UNEXPECTED, "SafeContactItem: no item set");
  const auto& list = FItem->Contact().Addresses;
  return slot >= 1 && static_cast<size_t>(slot) <= list.size() ? list[static_cast<size_t>(slot - 1)].AddressType
                                                                : std::string();
}

// Opens the default profile; raises as OpenProfileContext does.
TSafeCurrentUser::TSafeCurrentUser() : FContext(OpenProfileContext({})) {}

void* TSafeCurrentUser::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TSafeCurrentUser*>(this) : TComClass::FindInterface(iid);
}

}  // namespace outlook
