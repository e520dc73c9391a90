// The Outlook object model over the mail store.
#include "Outlook.h"

#include <algorithm>
#include <map>

#include "AsciiText.h"
#include "UserInterface.h"

namespace outlook {

using platform::TMessageInfo;

// Every not-found error in this file is raised here, as an EOleError with MAPI_E_NOT_FOUND and the
// text "<what>: not found".
void RaiseNotFound(const std::string& what) { throw com::EOleError(com::MAPI_E_NOT_FOUND, what + ": not found"); }

namespace {

// Each byte becomes two uppercase hex digits, high nibble first, so "A" (0x41) gives "41" and the
// output is twice the input's length.
std::string HexOf(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Sessions on the same profile and Maildir share one context, and so one open store, while any of
// them holds it; the cache keeps only weak references, so once the last holder lets go the next
// call opens the store again.
TContextPtr OpenProfileContext(const std::string& profileName) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<const TOutlookContext>> open;
  // An empty name means the default profile from the registry.
  const std::string name = profileName.empty() ? DefaultProfileName() : profileName;
  // Loaded before the lock is taken; raises when neither the registry nor a per-process Maildir
  // knows the profile.
  auto profile = LoadMailProfileThisProcess(name);
  if (!profile) RaiseNotFound("mail profile \"" + name + "\"");
  std::lock_guard lock(mutex);
  // The Maildir root is part of the key, so after UseMaildirThisProcess points the profile
  // elsewhere a new context opens while open sessions keep theirs; the newline separates name from
  // root.
  const std::string key = name + "\n" + profile->MaildirRoot;
  // operator[] inserts an empty weak_ptr for a new key, whose lock() yields null and falls through
  // to opening the store.
  if (auto existing = open[key].lock()) return existing;
  auto context = std::make_shared<TOutlookContext>();
  context->Profile = *profile;
  context->Store = platform::TMailStore::Open(profile->StoreConfig());
  open[key] = context;
  return context;
}

// The contacts folder's ID is the hex of "vcard:" followed by the profile's contacts path, so it
// changes when the path does.
std::string ContactsFolderEntryID(const TMailProfile& profile) { return HexOf("vcard:" + profile.ContactsFolder); }

// ---------------------------------------------------------------------------
// Items

void* TOlItem::FindInterface(const com::TGUID& iid) {
  // Each FindInterface returns this object cast to its own class for its IID and otherwise asks
  // its base, so a mail item answers for TMailItem, TStoredItem and TOlItem.
  return iid == IID ? static_cast<TOlItem*>(this) : TComClass::FindInterface(iid);
}

void* TStoredItem::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TStoredItem*>(this) : TOlItem::FindInterface(iid);
}

com::HRESULT TStoredItem::QueryInterface(const com::TGUID& iid, void** out) {
  // The MIME exporter is a separate object, made anew on each request around this item; the AddRef
  // leaves the caller one reference after the local smart pointer drops its own.
  if (out && iid == TMimeExport::IID) {
    auto exporter = com::MakeComObject<TMimeExport>(TComPtr<TStoredItem>(this));
    exporter->AddRef();  // the caller's reference
    *out = exporter.Get();
    return com::S_OK;
  }
  return TOlItem::QueryInterface(iid, out);
}

TMimeExport::TMimeExport(TComPtr<TStoredItem> item) : FItem(std::move(item)) {}
TMimeExport::~TMimeExport() = default;

void* TMimeExport::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TMimeExport*>(this) : TComClass::FindInterface(iid);
}

// Appends the message as the store holds it, so changes still pending on the item are not
// included; the flags argument is ignored, and a message gone from the store yields
// MAPI_E_NOT_FOUND rather than an exception.
com::HRESULT TMimeExport::Save(std::string& stream, uint32_t) {
  auto bytes = FItem->Context()->Store->ReadMessage(FItem->EntryID());
  if (!bytes) return com::MAPI_E_NOT_FOUND;
  stream += *bytes;
  return com::S_OK;
}

// Read from the store on each call; raises once the message has been deleted.
TMessageInfo TStoredItem::Info() const {
  auto info = FContext->Store->FindMessage(FId);
  if (!info) RaiseNotFound("message " + FId);
  return *info;
}

std::string TStoredItem::MessageClass() const {
  {
    std::lock_guard lock(FMutex);
    // A value set but not yet saved wins over the stored one; the lock is released before asking
    // the store.
    if (FPending.MessageClass) return *FPending.MessageClass;
  }
  return Info().MessageClass;
}

std::string TStoredItem::Subject() const {
  {
    std::lock_guard lock(FMutex);
    if (FPending.Subject) return *FPending.Subject;
  }
  auto subject = FContext->Store->GetSubject(FId);
  if (!subject) RaiseNotFound("message " + FId);
  return *subject;
}

void TStoredItem::SetSubject(const std::string& subject) {
  // Writing back the subject it has records nothing, so "Subject := Subject;
  // Save" costs no rewrite.
  if (Subject() == subject) return;
  std::lock_guard lock(FMutex);
  FPending.Subject = subject;
}

bool TStoredItem::UnRead() const {
  {
    std::lock_guard lock(FMutex);
    // FPending.Read holds the read flag, the inverse of UnRead.
    if (FPending.Read) return !*FPending.Read;
  }
  return !Info().Read;
}

void TStoredItem::SetUnRead(bool unread) {
  // The stored flag is read outside the lock and raises if the message is gone.
  const bool stored = !Info().Read;
  std::lock_guard lock(FMutex);
  // Setting the flag back to the stored value clears the pending change, so it no longer makes the
  // item dirty.
  if (stored == unread)
    FPending.Read.reset();
  else
    FPending.Read = !unread;
}

// Size, received time and parent always come from the store.
int64_t TStoredItem::Size() const { return Info().Size; }

com::TVariantDate TStoredItem::ReceivedTime() const {
  // The store keeps the received time as whole seconds since the system clock's epoch.
  return std::chrono::system_clock::time_point(std::chrono::seconds(Info().ReceivedTime));
}

TComPtr<TMAPIFolder> TStoredItem::Parent() const {
  const TMessageInfo info = Info();
  auto folder = FContext->Store->FindFolder(info.FolderId);
  if (!folder) RaiseNotFound("folder " + info.FolderId);
  // Each call builds a new folder object from the folder's current info.
  return com::MakeComObject<TMAPIFolder>(FContext, *folder);
}

std::string TStoredItem::HeaderBlock() const {
  {
    std::lock_guard lock(FMutex);
    if (FPending.HeaderBlock) return *FPending.HeaderBlock;
  }
  auto block = FContext->Store->GetHeaderBlock(FId);
  if (!block) RaiseNotFound("message " + FId);
  return *block;
}

void TStoredItem::SetHeaderBlock(const std::string& block) {
  std::lock_guard lock(FMutex);
  // Unlike the subject, the header block is recorded even when it equals the stored one.
  FPending.HeaderBlock = block;
}

std::optional<std::string> TStoredItem::Property(const std::string& name) const {
  {
    std::lock_guard lock(FMutex);
    for (const auto& [n, v] : FPending.Properties)
      if (n.size() == name.size() && ascii::StartsWithNoCase(n, name)) return v;
  }
  // The existence check makes a deleted message raise rather than read as a missing property.
  if (!FContext->Store->FindMessage(FId)) RaiseNotFound("message " + FId);
  return FContext->Store->GetProperty(FId, name);
}

void TStoredItem::SetProperty(const std::string& name, const std::string& value) {
  std::lock_guard lock(FMutex);
  FPending.Properties[name] = value;
}

TComPtr<TUserProperties> TStoredItem::UserProperties() {
  // The collection reads and writes through this item, so its values join the item's pending
  // changes and its Save.
  return com::MakeComObject<TUserProperties>(TComPtr<TStoredItem>(this));
}

TComPtr<TAttachments> TStoredItem::Attachments() {
  // The list comes from the store now; removals through the collection are only recorded on the
  // item until Save.
  auto list = FContext->Store->ListAttachments(FId);
  if (!list) RaiseNotFound("message " + FId);
  return com::MakeComObject<TAttachments>(TComPtr<TStoredItem>(this), std::move(*list));
}

void TStoredItem::MarkAttachmentRemoved(int index) {
  std::lock_guard lock(FMutex);
  // Kept by the attachment's stored index in a set, so marking one twice counts once.
  FRemovedAttachments.insert(index);
}

bool TStoredItem::Dirty() const {
  std::lock_guard lock(FMutex);
  return !FPending.Empty() || !FRemovedAttachments.empty();
}

void TStoredItem::Save() {
  platform::TMessageChange change;
  std::set<int> removed;
  {
    std::lock_guard lock(FMutex);
    // Copies the pending state so the store work below runs without holding the lock.
    change = FPending;
    removed = FRemovedAttachments;
  }
  if (!removed.empty()) {
    auto list = FContext->Store->ListAttachments(FId);
    if (!list) RaiseNotFound("message " + FId);
    // Only removing every attachment is supported: with three stored and two marked, Save raises
    // E_NOTIMPL and everything stays pending.
    if (removed.size() < list->size())
      throw com::EOleError(com::E_NOTIMPL, "message " + FId + ": removing some of its attachments is not implemented");
    change.RemoveAttachments = true;
  }
  // With nothing to write it still raises when the message no longer exists, so Save on a deleted
  // item never succeeds quietly.
  if (change.Empty()) {
    if (!FContext->Store->FindMessage(FId)) RaiseNotFound("message " + FId);
    return;
  }
  // A failed commit keeps the pending changes for another Save; they are cleared only after the
  // store accepts them.
  if (!FContext->Store->Commit(FId, change)) RaiseNotFound("message " + FId);
  std::lock_guard lock(FMutex);
  FPending = {};
  FRemovedAttachments.clear();
}

void* TMailItem::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TMailItem*>(this) : TStoredItem::FindInterface(iid);
}

TComPtr<TMailItem> TMailItem::Move(const TComPtr<TMAPIFolder>& target) {
  // A null target or the contacts folder, which has no store folder behind it, is refused before
  // the store is asked.
  if (!target || target->IsContactsFolder())
    throw com::EOleError(com::E_INVALIDARG, "MailItem.Move: the target is not a mail folder");
  if (!FContext->Store->MoveMessage(FId, target->EntryID())) RaiseNotFound("message " + FId + " or its target folder");
  // Returns this same item object rather than a new one.
  return TComPtr<TMailItem>(this);
}

void TMailItem::Delete() {
  if (!FContext->Store->DeleteMessage(FId)) RaiseNotFound("message " + FId);
}

// ---------------------------------------------------------------------------
// User properties and attachments

void* TUserProperty::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TUserProperty*>(this) : TComClass::FindInterface(iid);
}

// A property that does not exist reads as an empty string.
com::TVariant TUserProperty::Value() const {
  auto v = FItem->Property(FName);
  return com::TVariant(v.value_or(std::string()));
}

// Every value is stored as text through AsString.
void TUserProperty::SetValue(const com::TVariant& value) { FItem->SetProperty(FName, value.AsString()); }

void* TUserProperties::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TUserProperties*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TUserProperty> TUserProperties::Item(const std::string& name) const {
  // Gives a null pointer, not an error, when no property has this name.
  if (!FItem->Property(name)) return {};
  return com::MakeComObject<TUserProperty>(FItem, name);
}

TComPtr<TUserProperty> TUserProperties::Add(const std::string& name, int32_t type, bool, int32_t) {
  // Only olText is accepted; the two trailing arguments are ignored.
  if (type != olText)
    throw com::EOleError(com::E_INVALIDARG, "UserProperties.Add(\"" + name + "\"): only text properties are supported");
  if (name.empty()) throw com::EOleError(com::E_INVALIDARG, "UserProperties.Add: empty name");
  // An existing value is kept; a new property starts as a pending empty string, so the next Save
  // writes it.
  if (!FItem->Property(name)) FItem->SetProperty(name, "");
  return com::MakeComObject<TUserProperty>(FItem, name);
}

void* TAttachment::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TAttachment*>(this) : TComClass::FindInterface(iid);
}

std::string TAttachment::Content() const {
  // Read by the attachment's index in the store, not by its position in the collection.
  auto bytes = FItem->Context()->Store->ReadAttachment(FItem->EntryID(), FInfo.Index);
  if (!bytes) RaiseNotFound("attachment " + std::to_string(FInfo.Index) + " of message " + FItem->EntryID());
  return *bytes;
}

void* TAttachments::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TAttachments*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TAttachment> TAttachments::Item(int32_t index) const {
  // Positions run from 1 to Count.
  if (index < 1 || index > Count())
    throw com::EOleError(com::DISP_E_BADINDEX, "Attachments.Item(" + std::to_string(index) + ")");
  return com::MakeComObject<TAttachment>(FItem, FList[static_cast<size_t>(index - 1)]);
}

void TAttachments::Remove(int32_t index) {
  if (index < 1 || index > Count())
    throw com::EOleError(com::DISP_E_BADINDEX, "Attachments.Remove(" + std::to_string(index) + ")");
  FItem->MarkAttachmentRemoved(FList[static_cast<size_t>(index - 1)].Index);
  // The entry leaves this list too, so later positions shift down: with three attachments,
  // Remove(1) twice marks the first and the second.
  FList.erase(FList.begin() + (index - 1));
}

void* TContactItem::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TContactItem*>(this) : TOlItem::FindInterface(iid);
}

// Built from the vCard's file name, like the contacts folder ID from its path.
std::string TContactItem::EntryID() const { return HexOf("vcard-item:" + FContact.FileName); }

// ---------------------------------------------------------------------------
// Folders and collections

TMAPIFolder::TMAPIFolder(TContextPtr context, platform::TFolderInfo info)
    : FContext(std::move(context)), FInfo(std::move(info)) {}

// Makes the contacts folder: FContacts is set, the ID is ContactsFolderEntryID, and the path is
// the profile's vCard directory rather than a store folder.
TMAPIFolder::TMAPIFolder(TContextPtr context) : FContext(std::move(context)), FContacts(true) {
  FInfo.Id = ContactsFolderEntryID(FContext->Profile);
  FInfo.Name = FInfo.FullName = "Contacts";
  FInfo.Path = FContext->Profile.ContactsFolder;
}

void* TMAPIFolder::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TMAPIFolder*>(this) : TComClass::FindInterface(iid);
}

std::string TMAPIFolder::EntryID() const { return FInfo.Id; }
std::string TMAPIFolder::Name() const { return FInfo.Name; }
std::string TMAPIFolder::FullName() const { return FInfo.FullName; }

TComPtr<TItems> TMAPIFolder::Items() const {
  // Contacts are read from the directory on each call; a message list reflects the folder at the
  // moment it is made.
  if (FContacts) return com::MakeComObject<TItems>(FContext, platform::ReadContacts(FInfo.Path));
  return com::MakeComObject<TItems>(FContext, FContext->Store->ListMessages(FInfo.Id));
}

TComPtr<TFolders> TMAPIFolder::Folders() const {
  // The contacts folder has no subfolders and, below, no unread count.
  if (FContacts) return com::MakeComObject<TFolders>(FContext, std::vector<platform::TFolderInfo>{});
  return com::MakeComObject<TFolders>(FContext, FContext->Store->ListSubFolders(FInfo.Id));
}

int32_t TMAPIFolder::UnReadItemCount() const {
  if (FContacts) return 0;
  auto counts = FContext->Store->CountMessages(FInfo.Id);
  if (!counts) RaiseNotFound("folder " + FInfo.FullName);
  return static_cast<int32_t>(counts->Unread);
}

TComPtr<TOlItem> MakeItem(const TContextPtr& context, const TMessageInfo& info) {
  // Any class beginning with "IPM.Note" in any case, such as "IPM.Note.SMIME", becomes a mail
  // item; every other class a post item.
  if (ascii::StartsWithNoCase(info.MessageClass, "IPM.Note")) return com::MakeComObject<TMailItem>(context, info.Id);
  return com::MakeComObject<TPostItem>(context, info.Id);
}

TItems::TItems(TContextPtr context, std::vector<TMessageInfo> messages)
    : FContext(std::move(context)), FMessages(std::move(messages)) {}
TItems::TItems(TContextPtr context, std::vector<platform::TContact> contacts)
    : FContext(std::move(context)), FContacts(std::move(contacts)) {}

void* TItems::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TItems*>(this) : TComClass::FindInterface(iid);
}

// The constructor used fills only one of the two lists, so the sum is that list's size.
int32_t TItems::Count() const { return static_cast<int32_t>(FMessages.size() + FContacts.size()); }

TComPtr<TOlItem> TItems::Item(int32_t index) const {
  if (index < 1 || index > Count()) throw com::EOleError(com::DISP_E_BADINDEX, "Items.Item(" + std::to_string(index) + ")");
  const size_t i = static_cast<size_t>(index - 1);
  // A non-empty contacts list marks a contacts folder; contacts are returned from the list without
  // reading the directory again.
  if (!FContacts.empty()) return com::MakeComObject<TContactItem>(FContacts[i]);
  // A message deleted or moved away since the list was made is no longer
  // an item of this folder.
  auto info = FContext->Store->FindMessage(FMessages[i].Id);
  // Folder IDs are compared with the store's SameId rather than by string equality.
  if (!info || !platform::TMailStore::SameId(info->FolderId, FMessages[i].FolderId))
    RaiseNotFound("message " + FMessages[i].Id + " in its folder");
  return MakeItem(FContext, *info);
}

void* TFolders::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TFolders*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TMAPIFolder> TFolders::Item(int32_t index) const {
  if (index < 1 || index > Count())
    throw com::EOleError(com::DISP_E_BADINDEX, "Folders.Item(" + std::to_string(index) + ")");
  const auto& info = FFolders[static_cast<size_t>(index - 1)];
  // The folder is looked up again, so one removed since the list was made raises and one still
  // present comes back with its current info.
  auto now = FContext->Store->FindFolder(info.Id);
  if (!now) RaiseNotFound("folder " + info.FullName);
  return com::MakeComObject<TMAPIFolder>(FContext, *now);
}

void* TSelection::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TSelection*>(this) : TComClass::FindInterface(iid);
}

TComPtr<com::IUnknown> TSelection::Item(int32_t index) const {
  if (index < 1 || index > Count())
    throw com::EOleError(com::DISP_E_BADINDEX, "Selection.Item(" + std::to_string(index) + ")");
  // Returns the object the selection was given, not a new one.
  return FItems[static_cast<size_t>(index - 1)];
}

// ---------------------------------------------------------------------------
// Explorers

TExplorer::TExplorer(TComPtr<TMAPIFolder> folder)
    : FCurrentFolder(std::move(folder)), FCommandBars(com::MakeComObject<officebars::TCommandBars>()) {}

TExplorer::~TExplorer() = default;

void* TExplorer::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TExplorer*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TSelection> TExplorer::Selection() const { return com::MakeComObject<TSelection>(FSelection); }

void TExplorer::SetCurrentFolder(TComPtr<TMAPIFolder> folder) {
  FCurrentFolder = std::move(folder);
  // Changing folders empties the selection.
  FSelection.clear();
}

void TExplorer::SetSelection(std::vector<TComPtr<com::IUnknown>> items) { FSelection = std::move(items); }

void TExplorer::Activate() {
  // A closed explorer ignores Activate.
  if (FClosed) return;
  // The owner records it as active before OnActivate fires, so handlers already see it as
  // Explorers.Active.
  if (FOwner) FOwner->Activated(this);
  OnActivate.Fire();
}

void TExplorer::Close() {
  if (FClosed) return;
  TComPtr<TExplorer> keep(this);  // the collection may hold the last reference
  // Set before any event, so Close or Activate called from an OnClose handler does nothing.
  FClosed = true;
  OnClose.Fire();
  // Temporary command bars and controls are dropped with the explorer.
  FCommandBars->RemoveTemporary();
  // Last, the collection forgets it; the explorer may then be destroyed when keep goes out of
  // scope.
  if (FOwner) FOwner->Closed(this);
}

TExplorers::~TExplorers() {
  // Explorers that outlive the collection must not call back into it.
  for (auto& e : FExplorers) e->FOwner = nullptr;
}

void* TExplorers::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TExplorers*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TExplorer> TExplorers::Item(int32_t index) const {
  if (index < 1 || index > Count())
    throw com::EOleError(com::DISP_E_BADINDEX, "Explorers.Item(" + std::to_string(index) + ")");
  return FExplorers[static_cast<size_t>(index - 1)];
}

TComPtr<TExplorer> TExplorers::Add(TComPtr<TMAPIFolder> folder) {
  auto explorer = com::MakeComObject<TExplorer>(std::move(folder));
  explorer->FOwner = this;
  FExplorers.push_back(explorer);
  // OnNewExplorer fires before the new explorer is activated, so handlers meet it before its
  // OnActivate.
  OnNewExplorer.Fire(explorer);
  explorer->Activate();
  return explorer;
}

// FActive is a plain pointer; a strong reference is made only here.
TComPtr<TExplorer> TExplorers::Active() const { return FActive ? TComPtr<TExplorer>(FActive) : TComPtr<TExplorer>(); }

void TExplorers::Activated(TExplorer* explorer) { FActive = explorer; }

void TExplorers::Closed(TExplorer* explorer) {
  explorer->FOwner = nullptr;
  std::erase_if(FExplorers, [explorer](const auto& e) { return e.Get() == explorer; });
  // When the active one closes, the most recently added remaining explorer becomes active, or none
  // when the list is empty.
  if (FActive == explorer) FActive = FExplorers.empty() ? nullptr : FExplorers.back().Get();
}

// ---------------------------------------------------------------------------
// Namespace and application

void* TNameSpace::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TNameSpace*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TMAPIFolder> TNameSpace::GetDefaultFolder(int32_t kind) const {
  auto& store = *FContext->Store;
  std::optional<platform::TFolderInfo> folder;
  switch (kind) {
    case olFolderInbox: folder = store.Inbox(); break;
    case olFolderDeletedItems: folder = store.GetSpecialFolder(platform::TSpecialFolder::sfTrash, true); break;
    case olFolderJunk: folder = store.GetSpecialFolder(platform::TSpecialFolder::sfJunk, false); break;
    case olFolderSentMail: folder = store.GetSpecialFolder(platform::TSpecialFolder::sfSent, true); break;
    case olFolderDrafts: folder = store.GetSpecialFolder(platform::TSpecialFolder::sfDrafts, true); break;
    case olFolderContacts:
      // A contacts folder exists only when the profile names a vCard directory.
      if (FContext->Profile.ContactsFolder.empty()) RaiseNotFound("contacts folder of profile " + FContext->Profile.Name);
      return com::MakeComObject<TMAPIFolder>(FContext);
    default:
      // Any other folder kind is rejected with E_INVALIDARG.
      throw com::EOleError(com::E_INVALIDARG, "NameSpace.GetDefaultFolder(" + std::to_string(kind) + "): not supported");
  }
  // A supported kind the store cannot supply raises not found, naming the kind by its number.
  if (!folder) RaiseNotFound("default folder " + std::to_string(kind));
  return com::MakeComObject<TMAPIFolder>(FContext, *folder);
}

TComPtr<TMAPIFolder> TNameSpace::GetFolderFromID(const std::string& entryId) const {
  // The contacts ID is tried first, and only when the profile has a contacts folder; any other ID
  // must name a store folder.
  if (!FContext->Profile.ContactsFolder.empty() &&
      platform::TMailStore::SameId(entryId, ContactsFolderEntryID(FContext->Profile)))
    return com::MakeComObject<TMAPIFolder>(FContext);
  auto folder = FContext->Store->FindFolder(entryId);
  if (!folder) RaiseNotFound("folder " + entryId);
  return com::MakeComObject<TMAPIFolder>(FContext, *folder);
}

TComPtr<TOlItem> TNameSpace::GetItemFromID(const std::string& entryId) const {
  auto info = FContext->Store->FindMessage(entryId);
  if (!info) RaiseNotFound("message " + entryId);
  return MakeItem(FContext, *info);
}

TComPtr<TMAPIFolder> TNameSpace::PickFolder() const {
  const auto folders = FContext->Store->ListAllFolders();
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(f.FullName);
  // The user sees every folder's full name in store order, and the returned index maps back into
  // that same list.
  const int chosen = platform::CurrentUserInterface().PickFolder(names, "Select Folder");
  // A negative or out-of-range answer gives a null folder instead of an error.
  if (chosen < 0 || static_cast<size_t>(chosen) >= folders.size()) return {};
  return com::MakeComObject<TMAPIFolder>(FContext, folders[static_cast<size_t>(chosen)]);
}

TComPtr<TApplication> TApplication::Create(const std::string& profileName) {
  // Raises when the profile is unknown; the application starts with one explorer on the inbox,
  // announced and activated like any added one.
  auto app = com::MakeComObject<TApplication>(OpenProfileContext(profileName));
  app->Explorers()->Add(app->GetNamespace("MAPI")->GetDefaultFolder(olFolderInbox));
  return app;
}

TApplication::TApplication(TContextPtr context)
    : FContext(std::move(context)),
      FNameSpace(com::MakeComObject<TNameSpace>(FContext)),
      FExplorers(com::MakeComObject<TExplorers>()) {}

void* TApplication::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TApplication*>(this) : TComClass::FindInterface(iid);
}

TComPtr<TNameSpace> TApplication::GetNamespace(const std::string& type) const {
  // Only the exact string "MAPI" is accepted, and each call returns the same namespace object.
  if (type != "MAPI") throw com::EOleError(com::E_INVALIDARG, "Application.GetNamespace(\"" + type + "\"): not supported");
  return FNameSpace;
}

bool TApplication::SendMail(const std::string& messageId) {
  auto info = FContext->Store->FindMessage(messageId);
  if (!info) RaiseNotFound("message " + messageId);
  // Handlers receive the item as IUnknown and may set cancel to stop the send.
  TComPtr<com::IUnknown> item = MakeItem(FContext, *info).QueryInterface<com::IUnknown>();
  bool cancel = false;
  OnItemSend.Fire(item, cancel);
  // A cancelled send leaves the message where it is and returns false.
  if (cancel) return false;
  // Otherwise sending is only a move into the Sent special folder.
  auto sent = FContext->Store->GetSpecialFolder(platform::TSpecialFolder::sfSent, true);
  FContext->Store->MoveMessage(messageId, sent->Id);
  return true;
}

}  // namespace outlook
