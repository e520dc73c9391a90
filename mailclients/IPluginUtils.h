// IPluginUtils: the one seam between the add-in and the mail client that
// hosts it.
//
// Everything the add-in does to a mail, a folder, a toolbar button or the
// user's profile goes through this interface. The Outlook adapter (TOLUtils,
// mailclients/outlook) and the Outlook Express adapter implement it. The add-in
// holds the adapter through a reference (TComPtr<IPluginUtils>); scan work
// items keep their own reference, so the adapter outlives any worker that
// still uses it.
//
// Types:
//   - A mail item (TMailItem) and a folder (TFolder) are references to the
//     host's objects; an empty reference means "no mail" / "no folder".
//     Operations that may replace the object (Outlook Express re-creates a
//     message when it changes) take the mail by reference and write the new
//     object back: callers use the value they get back.
//   - Message IDs and folder IDs are text issued by the adapter (Outlook:
//     the entry ID as hexadecimal text, compared without regard to case;
//     Outlook Express: folder and message number in decimal joined by "#").
//   - Command-bar objects (toolbar, popup, button) travel as variants; an
//     empty or null variant means "none".
//   - String lists (TStringList) belong to the caller; a null list is "no
//     list", which some operations answer instead of an empty one.
//   - Message content is bytes, exactly as the store holds them.
//   - Header blocks cross this interface with CR LF line ends.
//
// Threads: the operations marked [W] are called from scan worker threads,
// several at a time; the others on the host's user-interface thread.
// Failures are exceptions unless the operation says otherwise; operations an
// adapter cannot support raise an error whose text ends "not implemented".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Com.h"
#include "Variant.h"

namespace mailclients {

using TMailItem = com::TComPtr<com::IUnknown>;
using TFolder = com::TComPtr<com::IUnknown>;
using TMessageID = std::string;
using TFolderID = std::string;
using TStringList = std::unique_ptr<std::vector<std::string>>;
using TDateTime = com::TVariantDate;

// The product name with one blank on each side, as captions and log texts
// use it; trimmed where it forms an identifier.
inline constexpr const char* kProductName = " Mailvane ";
// The per-mail property that marks a mail as scanned ("X-" and the product
// name): the score times ten in decimal, "#", and the report (or the virus
// tag). Any non-empty value means "scanned". Adapters keep it in the store's
// index, never in the message's header (a sender could forge that).
inline constexpr const char* kScannedMarkName = "X-Mailvane";

// Where a toolbar sits: the Office docking position code (-1 unknown), top,
// left and row index, in this order.
struct ToolbarPosition {
  int32_t Position = -1;
  int32_t Top = 0;
  int32_t Left = 0;
  int32_t RowIndex = 0;
  friend bool operator==(const ToolbarPosition&, const ToolbarPosition&) = default;
};

// OnNewMail / OnItemSend: (sender, mail item).
using TMailEvent = std::function<void(const com::TComPtr<com::IUnknown>& sender, TMailItem& mail)>;
// A button's click: a parameterless command of the add-in.
using TClickHandler = std::function<void()>;
// IterateThroughFolders' handler: (subfolder, true).
using TFolderHandler = std::function<void(const TFolder& folder, bool isSubFolder)>;
// IterateThroughMails' filter (false stops the item walk) and collector.
using TMailFilter = std::function<bool(const TMailItem& mail)>;
using TMailCollector = std::function<void(const TMessageID& id)>;

class IPluginUtils : public com::IUnknown {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{A538CA07-056D-4137-BFCE-007AD5B5C5EA}");

  // 3: false for Outlook, true for Outlook Express.
  virtual bool IsOutlookExpress() = 0;
  // 4: creates the add-in's toolbar and shows it; an empty or null variant
  // when the host is not ready (or a toolbar exists already on this window).
  virtual com::TVariant AddToolBar(const std::string& name, const ToolbarPosition& position) = 0;
  // 5: reads the toolbar's place into position; Position -1 when it could
  // not be read; position unchanged when there is no toolbar.
  virtual void GetToolBarPosition(const com::TVariant& toolbar, ToolbarPosition& position) = 0;
  // 6: the popup with that caption on the named bar of the explorer, added
  // when absent; empty/null when the bar is missing.
  virtual com::TVariant AddPopupMenu(const com::TVariant& explorer, const std::string& barName,
                                     const std::string& caption) = 0;
  // 7: adds a button to a bar or popup and binds the click handler; nothing
  // (an empty variant) when the bar holds a control with that caption already.
  virtual com::TVariant AddButton(const com::TVariant& bar, const std::string& caption, TClickHandler onClick,
                                  const std::string& imageName, bool beginGroup) = 0;
  // 8: as AddButton, for the item context menu (kept apart for slot 9).
  virtual void AddContextMenuButton(const com::TVariant& bar, const std::string& caption, TClickHandler onClick,
                                    const std::string& imageName, bool beginGroup) = 0;
  // 9: releases the buttons of slot 8 (they stop delivering clicks).
  virtual void ClearContextMenuButtons() = 0;
  // 10: shows or hides a button.
  virtual void SetButtonVisible(const com::TVariant& button, bool visible) = 0;
  // 11 [W]: moves the mail into the folder; nothing when it is there already.
  virtual void MoveMail(const TMailItem& mail, const TFolder& target) = 0;
  // 12 [W]: ID of the folder that holds the mail; empty for other items.
  virtual TFolderID GetFolderIDOfMail(const TMailItem& mail) = 0;
  // 13: a folder the user picks; empty when cancelled.
  virtual TFolder PickFolder() = 0;
  // 14 [W]: deletes the mail.
  virtual void DeleteMail(const TMailItem& mail) = 0;
  // 15 [W]: removes every attachment and stores the mail.
  virtual void DeleteAttachments(TMailItem& mail) = 0;
  // 16: the folder shown in the active window.
  virtual TFolder GetCurrentFolder() = 0;
  // 17: "\"name\" <address>" of the user; computed once.
  virtual std::string GetOwnMailAddress() = 0;
  // 18 [W], 19, 20: the Inbox; Deleted Items; the folder for spam (Junk, or
  // Deleted Items where the host has none).
  virtual TFolder GetDefaultInboxFolder() = 0;
  virtual TFolder GetDefaultDeletedItemsFolder() = 0;
  virtual TFolder GetDefaultJunkFolder() = 0;
  // 21: ID of the folder; empty for no folder.
  virtual TFolderID GetIDFromFolder(const TFolder& folder) = 0;
  // 22: the folder of that ID; raises when it does not exist (any more).
  virtual TFolder GetFolderFromID(const TFolderID& id) = 0;
  // 23, 24 [W], 25: item count, unread count, and the adapter's answer for
  // slot 25 (Outlook: the unread count); 0 for no folder.
  virtual int32_t GetFolderItemCount(const TFolder& folder) = 0;
  virtual int32_t GetFolderUnreadItemCount(const TFolder& folder) = 0;
  virtual int32_t GetSubFolderCount(const TFolder& folder) = 0;
  // 26 [W]: handler(subfolder, true) for each direct subfolder; stops at the
  // first subfolder that can no longer be read.
  virtual void IterateThroughFolders(const TFolder& folder, TFolderHandler handler) = 0;
  // 27 [W]: true when read (and for items that are not mails).
  virtual bool IsMailRead(const TMailItem& mail) = 0;
  // 28: size in KB (bytes div 1024); -1 for other items.
  virtual int32_t GetMailSize(const TMailItem& mail) = 0;
  // 29 [W]: marks read or unread and stores; nothing when it has that state.
  virtual void SetMailRead(TMailItem& mail, bool read) = 0;
  // 30: the header block as received (CR LF line ends).
  virtual std::string GetMailHeader(const TMailItem& mail) = 0;
  // 31: replaces the header block and stores the mail.
  virtual void SetMailHeader(TMailItem& mail, const std::string& header) = 0;
  // 32 [W]: the mail of that ID; empty when not found (never raises).
  virtual TMailItem GetMailFromID(const TMessageID& id) = 0;
  // 33: the mail's ID; empty for other items.
  virtual TMessageID GetIDFromMail(const TMailItem& mail) = 0;
  // 34, 35 [W]: the whole message as bytes; empty when it cannot be produced.
  virtual std::string GetMailContent(const TMailItem& mail) = 0;
  virtual std::string GetMailContent(const TMessageID& id) = 0;
  // 36 [W]: hands the IDs of mails that need scanning to the collector.
  virtual void IterateThroughMails(const TFolder& folder, int32_t count, TMailFilter filter,
                                   TMailCollector collector) = 0;
  // 37: the texts of all attachments, concatenated.
  virtual std::string GetAttachmentsContent(const TMailItem& mail) = 0;
  // 38: writes the message's bytes to the file, replacing it.
  virtual void SaveMailAsEML(const TMailItem& mail, const std::string& fileName) = 0;
  // 39 [W], 40 [W]: subject (empty for other items); set and store.
  virtual std::string GetMailSubject(const TMailItem& mail) = 0;
  virtual void SetMailSubject(TMailItem& mail, const std::string& subject) = 0;
  // 41 [W]: true when the item is a mail the adapter can treat.
  virtual bool IsMailItem(const TMailItem& item) = 0;
  // 42: every e-mail address of the user's contacts.
  virtual TStringList GetMailAddressesFromContacts() = 0;
  // 43: the sender's SMTP address (not necessarily a valid address).
  virtual std::string GetSender(const TMailItem& mail) = 0;
  // 44: when the mail was received.
  virtual TDateTime GetReceivedTime(const TMailItem& mail) = 0;
  // 45: the recipients' SMTP addresses; no list for items that are not mails.
  virtual TStringList GetRecipients(const TMailItem& mail) = 0;
  // 46: IDs of the selected mails; Outlook: no list when none is selected.
  virtual TStringList GetSelectedMails() = 0;
  // 47: the named per-mail property; empty when absent.
  virtual std::string GetUserProperty(const TMailItem& mail, const std::string& name) = 0;
  // 48 [W]: creates or overwrites the named per-mail property and stores it.
  virtual void SetUserProperty(TMailItem& mail, const std::string& name, const std::string& value) = 0;
  // 49-52: the two interface events.
  virtual TMailEvent GetOnNewMail() = 0;
  virtual void SetOnNewMail(TMailEvent handler) = 0;
  virtual TMailEvent GetOnItemSend() = 0;
  virtual void SetOnItemSend(TMailEvent handler) = 0;
  // 53: the mail profile's name (upper case); empty for the default profile.
  virtual std::string GetProfileName() = 0;
  // 54: the adapter's application wrapper; 55: the host's application.
  virtual com::TComPtr<com::IUnknown> GetOutlookApplication() = 0;
  virtual com::TVariant GetApplication() = 0;
  // 56: the active explorer window object.
  virtual com::TComPtr<com::IUnknown> GetIActiveExplorer() = 0;
  // 57 [W]: copies SpamAssassin's result headers from the processed message
  // into the mail (renamed with "Mailvane" in place of "Spam" when asked).
  virtual void AddSpamHeaders(TMailItem& mail, const std::string& processedText, bool rename) = 0;
};

}  // namespace mailclients
