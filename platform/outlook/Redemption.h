// Redemption-style objects over the mail store: the RDO session (current
// user, messages and folders by entry ID, a folder's MAPI table with its one
// SQL query), MAPIUtils (new-mail event, profile name, recipient -> SMTP
// address), the safe items (sender, recipients, the transport header block,
// attachments; contact addresses; the current user's address type) and the
// MIME export of a message.
//
// Errors are EOleError: MAPI_E_NOT_FOUND for a message, folder or profile
// that does not exist, MAPI_E_NO_SUPPORT for a query or property this
// stand-in does not answer, E_INVALIDARG for a wrong kind of object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Outlook.h"

namespace outlook {

// Class identifiers by which the adapter creates the objects.
inline constexpr com::TGUID CLSID_MAPIUtils = com::TGUID::Parse("{4A5E947E-C407-4DCC-A0B5-5658E457153B}");
inline constexpr com::TGUID CLSID_RDOSession = com::TGUID::Parse("{29AB7A12-B531-450E-8F7A-EA94C2F3C05F}");
inline constexpr com::TGUID CLSID_SafeMailItem = com::TGUID::Parse("{741BEEFD-AEC0-4AFF-84AF-4F61D15F5526}");
inline constexpr com::TGUID CLSID_SafeContactItem = com::TGUID::Parse("{4FD5C4D3-6C15-4EA0-9EB9-EEE8FC74A91B}");
inline constexpr com::TGUID CLSID_SafeCurrentUser = com::TGUID::Parse("{7ED1E9B1-CB57-4FA0-84E8-FAE653FE8E6B}");

// MAPI property tags used.
inline constexpr uint32_t PR_TRANSPORT_MESSAGE_HEADERS = 0x007D001E;
inline constexpr uint32_t PR_LONGTERM_ENTRYID_FROM_TABLE = 0x66700102;
inline constexpr uint32_t PR_MESSAGE_CLASS = 0x001A001E;
inline constexpr uint32_t PR_SMTP_ADDRESS_W = 0x39FE001F;

// The schema prefix of MAPI DASL property names.
inline constexpr const char* kDaslSchema = "http://schemas.microsoft.com";
// The one table query answered: unread IPM.Note items without the
// "X-Mailvane" property, by their long-term entry IDs.
std::string UnreadUnscannedQuery();

// A Redemption message (IMessageItem): what RDOSession.GetMessageFromID and
// the NewMail event hand over. It is not an Outlook mail item.
class TRDOMail : public TStoredItem {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{C18D120C-B7AB-4499-8BDC-0CD2BD0861FD}");
  using TStoredItem::TStoredItem;
  int32_t Class() const override { return olMail; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;
};

class TRecordset : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{AA441A4F-7FFF-4E83-A9DE-5996AC8B21DC}");
  TRecordset(std::string fieldName, std::vector<std::string> values)
      : FFieldName(std::move(fieldName)), FValues(std::move(values)) {}
  int32_t RecordCount() const { return static_cast<int32_t>(FValues.size()); }
  bool EOF_() const { return FPos >= FValues.size(); }
  void MoveNext() {
    if (FPos < FValues.size()) ++FPos;
  }
  // The current record's field; raises DISP_E_MEMBERNOTFOUND for another
  // name and DISP_E_BADINDEX at the end.
  com::TVariant Fields(const std::string& name) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  std::string FFieldName;
  std::vector<std::string> FValues;
  size_t FPos = 0;
};

class TMAPITable : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{AEF6729E-DF97-4900-BADB-443BC54FCA59}");
  TMAPITable(TContextPtr context, std::string folderId) : FContext(std::move(context)), FFolderId(std::move(folderId)) {}
  // Runs the unread-and-unscanned query (UnreadUnscannedQuery(); blanks
  // between tokens and the case of keywords may differ) from the store's
  // index. Any other query raises MAPI_E_NO_SUPPORT naming it.
  TComPtr<TRecordset> ExecSQL(const std::string& sql) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  std::string FFolderId;
};

class TRDOItems : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{F8D6A133-75F5-436B-8FAB-2067F6E384BB}");
  TRDOItems(TContextPtr context, std::string folderId) : FContext(std::move(context)), FFolderId(std::move(folderId)) {}
  TComPtr<TMAPITable> MAPITable() const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  std::string FFolderId;
};

class TRDOFolder : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{65BCD41D-DE95-4E1F-B477-FBAA7FEA70A9}");
  TRDOFolder(TContextPtr context, platform::TFolderInfo info) : FContext(std::move(context)), FInfo(std::move(info)) {}
  std::string EntryID() const { return FInfo.Id; }
  std::string Name() const { return FInfo.Name; }
  TComPtr<TRDOItems> Items() const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  platform::TFolderInfo FInfo;
};

// An address book entry: the current user, or a resolved recipient.
class TAddressEntry : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{AEF96E41-E022-4C04-8790-0958500D3D9A}");
  TAddressEntry(TContextPtr context, std::string name, std::string address, std::string type)
      : FContext(std::move(context)), Name(std::move(name)), Address(std::move(address)), Type(std::move(type)) {}
  // PR_SMTP_ADDRESS_W: the SMTP address (an X.500 address through the
  // profile's Exchange directory; empty when it is not listed there). Other
  // tags raise MAPI_E_NO_SUPPORT.
  com::TVariant Fields(uint32_t tag) const;

  TContextPtr FContext;
  std::string Name;
  std::string Address;
  std::string Type;

 protected:
  void* FindInterface(const com::TGUID& iid) override;
};

class TRecipient : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{83525AEE-A405-489F-8199-AE1382F05651}");
  explicit TRecipient(TComPtr<TAddressEntry> entry) : FEntry(std::move(entry)) {}
  std::string Address() const { return FEntry->Address; }
  TComPtr<TAddressEntry> AddressEntry() const { return FEntry; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TAddressEntry> FEntry;
};

class TRDOSession : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{FD4F03FF-7104-41A5-B49C-7DD3101AB970}");
  // Logs on to a profile ("" = the default profile). Raises as
  // OpenProfileContext.
  void Logon(const std::string& profileName = {});
  bool LoggedOn() const { return static_cast<bool>(FContext); }
  // The user of the profile (name, address, address type).
  TComPtr<TAddressEntry> CurrentUser() const;
  // Raise MAPI_E_NOT_FOUND when the ID names nothing (any more).
  TComPtr<TRDOMail> GetMessageFromID(const std::string& entryId) const;
  TComPtr<TRDOFolder> GetFolderFromID(const std::string& entryId) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  const TContextPtr& Context() const;
  TContextPtr FContext;
};

// MAPIUtils: the NewMail event, the profile name, and address resolution.
class TMAPIUtils : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{301A5D92-70B2-4D1D-8A65-033CE93ECE46}");
  // Runs a call on the host's thread (the host's dispatcher); by default the
  // call runs at once on the calling thread.
  using TPoster = std::function<void(std::function<void()>)>;

  TMAPIUtils();  // on the default profile
  explicit TMAPIUtils(TContextPtr context);
  ~TMAPIUtils() override;

  std::string CurrentProfileName() const;
  // A recipient for an address text (no dialog; the window is ignored).
  TComPtr<TRecipient> CreateRecipient(const std::string& address, bool showDialog = false, int64_t parentWindow = 0) const;
  // Stops the new-mail watch and forgets the event's handlers.
  void Cleanup();

  // Raised with a TRDOMail for each new message of the Inbox.
  com::TEventSource<const TComPtr<com::IUnknown>&> OnNewMail;
  // Host: starts watching the Inbox; each new message is raised on the
  // poster's thread. Raises when the store cannot watch.
  void StartNewMailWatch(TPoster poster = {});
  // Raises NewMail for a stored message (the watch and tests call it).
  void FireNewMail(const std::string& messageId);

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
  std::unique_ptr<platform::TNewMailWatch> FWatch;
};

class TSafeRecipient : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{6CBE1AC5-6670-4446-BFD7-E6FD400CCDDB}");
  explicit TSafeRecipient(platform::TMailAddress a) : FAddress(std::move(a)) {}
  std::string Name() const { return FAddress.Name; }
  std::string Address() const { return FAddress.Address; }
  std::string Kind() const { return FAddress.Kind; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  platform::TMailAddress FAddress;
};

class TSafeRecipients : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{10CF4E2A-BDA9-405E-885D-389E428D8559}");
  explicit TSafeRecipients(std::vector<platform::TMailAddress> list) : FList(std::move(list)) {}
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  TComPtr<TSafeRecipient> Item(int32_t index) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  std::vector<platform::TMailAddress> FList;
};

// SafeMailItem: the parts of a mail Outlook's object model guards.
class TSafeMailItem : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{F66887E5-5749-424A-A8D6-4DAFB27BE830}");
  // The item must be a stored message (mail item or Redemption message);
  // others raise E_INVALIDARG.
  void SetItem(const TComPtr<com::IUnknown>& item);
  TComPtr<TStoredItem> Item() const { return FItem; }
  // The From address as written (empty when there is none).
  std::string SenderEmailAddress() const;
  // To, Cc and Bcc in header order.
  TComPtr<TSafeRecipients> Recipients() const;
  // PR_TRANSPORT_MESSAGE_HEADERS: the header block (CR LF). Other tags
  // raise MAPI_E_NO_SUPPORT.
  com::TVariant Fields(uint32_t tag) const;
  // Sets the header block on the item (stored by the item's Save).
  void SetFields(uint32_t tag, const com::TVariant& value);
  TComPtr<TAttachments> Attachments() const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TStoredItem> Required() const;
  TComPtr<TStoredItem> FItem;
};

class TSafeContactItem : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{8A7B0E5F-3E0C-4C1B-9A7E-2E51C0D3B6A1}");
  // The item must be a contact item; others raise E_INVALIDARG.
  void SetItem(const TComPtr<com::IUnknown>& item);
  // Address slot 1 to 3 (Email1..Email3): the address and its type ("SMTP"
  // or "EX"); empty for an unused slot.
  std::string EmailAddress(int slot) const;
  std::string EmailAddressType(int slot) const;

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TContactItem> FItem;
};

class TSafeCurrentUser : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{5D0E7C43-9B1F-4E2B-8F6A-7C3D2B1A0E94}");
  TSafeCurrentUser();  // the default profile's user
  explicit TSafeCurrentUser(TContextPtr context) : FContext(std::move(context)) {}
  std::string Name() const { return FContext->Profile.DisplayName; }
  std::string Address() const { return FContext->Profile.Address; }
  std::string AddressType() const { return FContext->Profile.AddressType; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TContextPtr FContext;
};

}  // namespace outlook
