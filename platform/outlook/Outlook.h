// The Outlook object model over the mail store: application, namespace,
// explorers, folders, items, mail and contact items, user properties and
// attachments, with the members the Outlook adapter calls.
//
// Objects are reference-counted and asked for by identity (QueryInterface
// with Outlook's interface identifiers where the adapter tests them: a mail
// item answers _MailItem, a folder MAPIFolder). Mail folders are folders of
// the profile's Maildir; the contacts folder (GetDefaultFolder(10)) is the
// profile's vCard vdir. Entry IDs are the store's IDs (hex text, compared
// without regard to case).
//
// Items are views of a stored message: reads go to the store each time (so
// a message changed by another thread or program is seen as it is now);
// writes (Subject, UnRead, user property values, header block, removed
// attachments) are kept on the item object until Save, which stores them all
// at once: one rewrite for content, one rename for the read state, nothing
// but the index for properties. Writing an unchanged subject records
// nothing. An item whose message no longer exists raises
// EOleError(MAPI_E_NOT_FOUND) on every member that needs the message.
//
// The host program drives the windows: it creates explorers, sets their
// folder and selection, activates and closes them, raises ItemSend and clicks
// their command bars. Explorer and application members are for the host's
// thread; item and folder members may be used from any thread (the store is
// thread-safe; one item object is not shared by two threads at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Com.h"
#include "EventSink.h"
#include "MailProfile.h"
#include "MailStore.h"
#include "OfficeBars.h"
#include "Variant.h"

namespace outlook {

using com::TComPtr;

enum TOlDefaultFolders : int32_t {
  olFolderDeletedItems = 3,
  olFolderOutbox = 4,
  olFolderSentMail = 5,
  olFolderInbox = 6,
  olFolderContacts = 10,
  olFolderDrafts = 16,
  olFolderJunk = 23,
};
enum TOlObjectClass : int32_t { olFolder = 2, olContact = 40, olMail = 43, olPost = 45, olDistributionList = 69 };
enum TOlUserPropertyType : int32_t { olText = 1 };

// What every object of one session shares: the profile and its store.
struct TOutlookContext {
  TMailProfile Profile;
  std::shared_ptr<platform::TMailStore> Store;
};
using TContextPtr = std::shared_ptr<const TOutlookContext>;

// The context of a profile, opened once per process and shared (the
// application and the Redemption session of one profile see one store).
// Raises EOleError(MAPI_E_NOT_FOUND) for an unknown profile and passes on the
// store's error when the Maildir cannot be opened.
TContextPtr OpenProfileContext(const std::string& profileName);

class TMAPIFolder;
class TItems;
class TFolders;

// Any item of a folder.
class TOlItem : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{8A237969-AD0C-4F5B-B480-FD4AE73537E2}");
  virtual int32_t Class() const = 0;
  virtual std::string EntryID() const = 0;

 protected:
  void* FindInterface(const com::TGUID& iid) override;
};

class TUserProperty;
class TUserProperties;
class TAttachments;
class TStoredItem;

// The MIME export of a message ({3B23E05F-7999-4888-B15C-5AADA0BA0649}),
// asked for through a stored item's QueryInterface.
class TMimeExport : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{3B23E05F-7999-4888-B15C-5AADA0BA0649}");
  static constexpr uint32_t kFlagInternetFormat = 1024;
  explicit TMimeExport(TComPtr<TStoredItem> item);
  ~TMimeExport() override;
  // Appends the message's bytes, exactly as stored, to stream. S_OK;
  // MAPI_E_NOT_FOUND when the message no longer exists.
  com::HRESULT Save(std::string& stream, uint32_t flags);

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TStoredItem> FItem;
};

// An item backed by a stored message (mail items and Redemption messages).
class TStoredItem : public TOlItem {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{36A23488-5F45-4C7D-842A-2820488EBEBD}");
  TStoredItem(TContextPtr context, std::string id) : FContext(std::move(context)), FId(std::move(id)) {}
  // Also answers TMimeExport::IID with a new export object for the message.
  com::HRESULT QueryInterface(const com::TGUID& iid, void** out) override;

  std::string EntryID() const override { return FId; }
  const TContextPtr& Context() const { return FContext; }
  std::string MessageClass() const;
  std::string Subject() const;
  // Records a new subject; nothing when it equals the current one.
  void SetSubject(const std::string& subject);
  bool UnRead() const;
  void SetUnRead(bool unread);
  int64_t Size() const;
  com::TVariantDate ReceivedTime() const;
  // The folder that holds the message.
  TComPtr<TMAPIFolder> Parent() const;
  // The header block with CR LF line ends (pending change included).
  std::string HeaderBlock() const;
  void SetHeaderBlock(const std::string& block);
  // A property: pending value first, then the index; std::nullopt when absent.
  std::optional<std::string> Property(const std::string& name) const;
  void SetProperty(const std::string& name, const std::string& value);
  TComPtr<TUserProperties> UserProperties();
  TComPtr<TAttachments> Attachments();
  // Stores every recorded change at once (see the file comment).
  void Save();
  // The attachment indexes recorded as removed.
  void MarkAttachmentRemoved(int index);
  // True when a change is waiting for Save.
  bool Dirty() const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;
  platform::TMessageInfo Info() const;  // raises MAPI_E_NOT_FOUND

  TContextPtr FContext;
  std::string FId;
  mutable std::mutex FMutex;
  platform::TMessageChange FPending;
  std::set<int> FRemovedAttachments;
};

// An Outlook mail item (message class IPM.Note).
class TMailItem : public TStoredItem {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{00063034-0000-0000-C000-000000000046}");
  using TStoredItem::TStoredItem;
  int32_t Class() const override { return olMail; }
  // Moves the mail and answers it in its new place (same entry ID).
  TComPtr<TMailItem> Move(const TComPtr<TMAPIFolder>& target);
  // Moves the mail to Deleted Items (removes it for good from there).
  void Delete();

 protected:
  void* FindInterface(const com::TGUID& iid) override;
};

// A stored message of another class (a post, a meeting request, ...).
class TPostItem : public TStoredItem {
 public:
  using TStoredItem::TStoredItem;
  int32_t Class() const override { return olPost; }
};

class TUserProperty : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{A0BAEA9A-9FA3-40C7-8EBB-A692761FE3B9}");
  TUserProperty(TComPtr<TStoredItem> item, std::string name) : FItem(std::move(item)), FName(std::move(name)) {}
  const std::string& Name() const { return FName; }
  com::TVariant Value() const;
  void SetValue(const com::TVariant& value);

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TStoredItem> FItem;
  std::string FName;
};

class TUserProperties : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{09EE8747-F682-48DA-AB98-6948954615C2}");
  explicit TUserProperties(TComPtr<TStoredItem> item) : FItem(std::move(item)) {}
  // The property of that name, or null when the item has none (Outlook's
  // Find answers Nothing).
  TComPtr<TUserProperty> Item(const std::string& name) const;
  // Creates the property (type olText only; others raise E_INVALIDARG) with
  // an empty value, or answers the existing one.
  TComPtr<TUserProperty> Add(const std::string& name, int32_t type, bool addToFolderFields = false,
                             int32_t displayFormat = 0);

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TStoredItem> FItem;
};

class TAttachment : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{28453B53-1091-4FE0-8244-B30890B252A8}");
  TAttachment(TComPtr<TStoredItem> item, platform::TAttachmentInfo info) : FItem(std::move(item)), FInfo(std::move(info)) {}
  int Index() const { return FInfo.Index; }
  const std::string& FileName() const { return FInfo.FileName; }
  int64_t Size() const { return FInfo.Size; }
  // The decoded content; raises MAPI_E_NOT_FOUND when it is gone.
  std::string Content() const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TStoredItem> FItem;
  platform::TAttachmentInfo FInfo;
};

// The attachments of a message as they were when asked; Remove records the
// removal for Save (all attachments at once: removing only some raises
// E_NOTIMPL at Save, since the store drops attachments as a whole).
class TAttachments : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{4C5BB11B-A12E-4C6D-805F-56EA243FA973}");
  TAttachments(TComPtr<TStoredItem> item, std::vector<platform::TAttachmentInfo> list)
      : FItem(std::move(item)), FList(std::move(list)) {}
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  TComPtr<TAttachment> Item(int32_t index) const;
  void Remove(int32_t index);

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TStoredItem> FItem;
  std::vector<platform::TAttachmentInfo> FList;
};

// A contact of the profile's vCard folder, or a distribution list (Class 69).
class TContactItem : public TOlItem {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{00063021-0000-0000-C000-000000000046}");
  explicit TContactItem(platform::TContact contact) : FContact(std::move(contact)) {}
  int32_t Class() const override { return FContact.IsGroup ? olDistributionList : olContact; }
  std::string EntryID() const override;
  const std::string& FullName() const { return FContact.DisplayName; }
  const platform::TContact& Contact() const { return FContact; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  platform::TContact FContact;
};

// A folder: a Maildir folder, or the contacts vdir.
class TMAPIFolder : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{00063006-0000-0000-C000-000000000046}");
  // A mail folder.
  TMAPIFolder(TContextPtr context, platform::TFolderInfo info);
  // The contacts folder of the profile.
  explicit TMAPIFolder(TContextPtr context);

  bool IsContactsFolder() const { return FContacts; }
  std::string EntryID() const;
  std::string Name() const;
  std::string FullName() const;
  // The items as they are now (mail folders: oldest received first).
  TComPtr<TItems> Items() const;
  // The direct subfolders as they are now.
  TComPtr<TFolders> Folders() const;
  // Unread messages now; raises MAPI_E_NOT_FOUND when the folder is gone.
  int32_t UnReadItemCount() const;
  const TContextPtr& Context() const { return FContext; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  platform::TFolderInfo FInfo;
  bool FContacts = false;
};

// The entry ID the contacts folder carries.
std::string ContactsFolderEntryID(const TMailProfile& profile);

class TItems : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{8C3F1541-FE74-43A2-9329-CAAA7C7942E6}");
  TItems(TContextPtr context, std::vector<platform::TMessageInfo> messages);
  TItems(TContextPtr context, std::vector<platform::TContact> contacts);
  int32_t Count() const;
  // Item `index` (1 to Count): a TMailItem for IPM.Note messages, a TPostItem
  // for other classes, a TContactItem in the contacts folder. Raises
  // DISP_E_BADINDEX out of range and MAPI_E_NOT_FOUND for a message that no
  // longer exists or has left the folder since the collection was made.
  TComPtr<TOlItem> Item(int32_t index) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  std::vector<platform::TMessageInfo> FMessages;
  std::vector<platform::TContact> FContacts;
};

// Makes the item object for a stored message (by its class).
TComPtr<TOlItem> MakeItem(const TContextPtr& context, const platform::TMessageInfo& info);

class TFolders : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{0BA74CCD-80BC-42D8-832D-B88289215C75}");
  TFolders(TContextPtr context, std::vector<platform::TFolderInfo> folders)
      : FContext(std::move(context)), FFolders(std::move(folders)) {}
  int32_t Count() const { return static_cast<int32_t>(FFolders.size()); }
  // Folder `index` (1 to Count); raises MAPI_E_NOT_FOUND when it was deleted
  // since the collection was made.
  TComPtr<TMAPIFolder> Item(int32_t index) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  std::vector<platform::TFolderInfo> FFolders;
};

// The items selected in an explorer.
class TSelection : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{C791DEE9-7677-4EBC-A885-A1EFA2D94FE6}");
  explicit TSelection(std::vector<TComPtr<com::IUnknown>> items) : FItems(std::move(items)) {}
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TComPtr<com::IUnknown> Item(int32_t index) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  std::vector<TComPtr<com::IUnknown>> FItems;
};

class TExplorers;

// A main window showing one folder, with its command bars.
class TExplorer : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{00063003-0000-0000-C000-000000000046}");
  explicit TExplorer(TComPtr<TMAPIFolder> folder);
  ~TExplorer() override;

  TComPtr<TMAPIFolder> CurrentFolder() const { return FCurrentFolder; }
  TComPtr<TSelection> Selection() const;
  TComPtr<officebars::TCommandBars> CommandBars() const { return FCommandBars; }
  bool Closed() const { return FClosed; }

  // Host: what the window shows and what the user selected.
  void SetCurrentFolder(TComPtr<TMAPIFolder> folder);
  void SetSelection(std::vector<TComPtr<com::IUnknown>> items);
  // Brings the window to the front: it becomes the application's active
  // explorer, then Activate is raised.
  void Activate();
  // Raises Close, drops the temporary command bars and leaves the
  // application's explorers. Nothing the second time.
  void Close();

  com::TEventSource<> OnActivate;
  com::TEventSource<> OnClose;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  friend class TExplorers;
  TComPtr<TMAPIFolder> FCurrentFolder;
  std::vector<TComPtr<com::IUnknown>> FSelection;
  TComPtr<officebars::TCommandBars> FCommandBars;
  TExplorers* FOwner = nullptr;  // cleared when the collection goes
  bool FClosed = false;
};

class TExplorers : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{0006300A-0000-0000-C000-000000000046}");
  ~TExplorers() override;
  int32_t Count() const { return static_cast<int32_t>(FExplorers.size()); }
  TComPtr<TExplorer> Item(int32_t index) const;
  // Host: opens a new window on the folder, raises NewExplorer with it and
  // activates it.
  TComPtr<TExplorer> Add(TComPtr<TMAPIFolder> folder);
  // The most recently activated open window, or null.
  TComPtr<TExplorer> Active() const;

  com::TEventSource<const TComPtr<TExplorer>&> OnNewExplorer;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  friend class TExplorer;
  void Activated(TExplorer* explorer);
  void Closed(TExplorer* explorer);
  std::vector<TComPtr<TExplorer>> FExplorers;
  TExplorer* FActive = nullptr;
};

class TNameSpace : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{00063002-0000-0000-C000-000000000046}");
  explicit TNameSpace(TContextPtr context) : FContext(std::move(context)) {}
  // Inbox (6), Deleted Items (3, made when missing), Junk E-mail (23),
  // Contacts (10), Sent Items (5), Drafts (16). Raises MAPI_E_NOT_FOUND for
  // a Junk folder that does not exist and a profile without contacts;
  // E_INVALIDARG for other numbers.
  TComPtr<TMAPIFolder> GetDefaultFolder(int32_t kind) const;
  // Raise MAPI_E_NOT_FOUND for an ID that names nothing (any more).
  TComPtr<TMAPIFolder> GetFolderFromID(const std::string& entryId) const;
  TComPtr<TOlItem> GetItemFromID(const std::string& entryId) const;
  // Asks the user (platform user interface) to choose a mail folder; null
  // when cancelled.
  TComPtr<TMAPIFolder> PickFolder() const;
  std::string CurrentProfileName() const { return FContext->Profile.Name; }
  const TContextPtr& Context() const { return FContext; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
};

class TApplication : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{00063001-0000-0000-C000-000000000046}");
  // Starts the application on a profile ("" = the default profile) with one
  // explorer on the Inbox, active. Raises as OpenProfileContext.
  static TComPtr<TApplication> Create(const std::string& profileName = {});

  explicit TApplication(TContextPtr context);
  // "MAPI" only; other names raise E_INVALIDARG.
  TComPtr<TNameSpace> GetNamespace(const std::string& type) const;
  TComPtr<TExplorers> Explorers() const { return FExplorers; }
  // The active explorer, or null when no window is open.
  TComPtr<TExplorer> ActiveExplorer() const { return FExplorers->Active(); }
  std::string Version = "12.0.4518.1014";

  // Raised with (item, cancel) before a mail is sent.
  com::TEventSource<const TComPtr<com::IUnknown>&, bool&> OnItemSend;
  // Host: the user sends the stored message `messageId`: raises ItemSend and,
  // unless a handler cancelled, files it in Sent (made when missing).
  // Answers false when cancelled.
  bool SendMail(const std::string& messageId);
  // Raised when an add-in has dealt with new mail (moved, deleted, read), so
  // that the host drops its new-mail indicator. ClearNewMailIndicator raises
  // it and answers whether the host listens.
  com::TEventSource<> OnNewMailIndicatorCleared;
  bool ClearNewMailIndicator() {
    const bool listening = OnNewMailIndicatorCleared.HasHandlers();
    OnNewMailIndicatorCleared.Fire();
    return listening;
  }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  TComPtr<TNameSpace> FNameSpace;
  TComPtr<TExplorers> FExplorers;
};

// Raises EOleError(MAPI_E_NOT_FOUND) naming the subject.
[[noreturn]] void RaiseNotFound(const std::string& what);

}  // namespace outlook
