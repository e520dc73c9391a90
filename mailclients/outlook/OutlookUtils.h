// TOLUtils: the Outlook adapter of IPluginUtils over the Outlook object model
// and the Redemption-style objects (platform/outlook), which work on the
// user's Maildir.
//
// It attaches to the host's application (or starts one on the default
// profile), follows one explorer window at a time, turns the application's
// ItemSend and MAPIUtils' NewMail into the interface events, builds toolbars,
// popups, buttons and context-menu entries, and implements every mail and
// folder operation of the interface with the log texts the diagnostic log
// has always shown.
//
// The add-in and every scan work item hold the adapter by reference
// (TComPtr<IPluginUtils>), so a worker that is still running keeps it alive.
// Operations marked [W] in IPluginUtils may run on several worker threads at
// once; they share no mutable state of the adapter. Everything else runs on
// the host's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IPluginUtils.h"
#include "OfficeUtils.h"
#include "Outlook.h"
#include "Redemption.h"

namespace mailclients {

// A dotted version text ("12.0.4518.1014"): at most four numbers, 0 where a
// part is missing or not a number. Only Major is used.
struct TVersion {
  explicit TVersion(const std::string& text);
  int Numbers[4] = {0, 0, 0, 0};
  int Major() const { return Numbers[0]; }
};

class TOLUtils : public com::TComObject<IPluginUtils>, public TOfficeAppServer {
 public:
  // Attaches to the host's application (null: starts one on the default
  // profile). Failures other than the MAPIUtils connection are logged and
  // leave the adapter usable without the failed part.
  static com::TComPtr<TOLUtils> Create(com::TComPtr<outlook::TApplication> hostApplication);

  // --- class events (the add-in assigns them after creating the adapter) ---
  std::function<void(TOLUtils* sender)> OnActivate;
  std::function<void(TOLUtils* sender)> OnExplorerClose;
  std::function<void(const com::TVariant& contextMenu)> OnContextMenuUpdate;

  // True when the user's mailbox plays an Exchange mailbox (address type "EX").
  bool IsConnectedToExchangeServer();
  // Pause between the IDs that the unread-mail query hands out.
  std::chrono::milliseconds QueryPacing{500};

  // --- IPluginUtils ----------------------------------------------------------
  bool IsOutlookExpress() override { return false; }
  com::TVariant AddToolBar(const std::string& name, const ToolbarPosition& position) override;
  void GetToolBarPosition(const com::TVariant& toolbar, ToolbarPosition& position) override;
  com::TVariant AddPopupMenu(const com::TVariant& explorer, const std::string& barName,
                             const std::string& caption) override;
  com::TVariant AddButton(const com::TVariant& bar, const std::string& caption, TClickHandler onClick,
                          const std::string& imageName, bool beginGroup) override;
  void AddContextMenuButton(const com::TVariant& bar, const std::string& caption, TClickHandler onClick,
                            const std::string& imageName, bool beginGroup) override;
  void ClearContextMenuButtons() override;
  void SetButtonVisible(const com::TVariant& button, bool visible) override;
  void MoveMail(const TMailItem& mail, const TFolder& target) override;
  TFolderID GetFolderIDOfMail(const TMailItem& mail) override;
  TFolder PickFolder() override;
  void DeleteMail(const TMailItem& mail) override;
  void DeleteAttachments(TMailItem& mail) override;
  TFolder GetCurrentFolder() override;
  std::string GetOwnMailAddress() override;
  TFolder GetDefaultInboxFolder() override;
  TFolder GetDefaultDeletedItemsFolder() override;
  TFolder GetDefaultJunkFolder() override;
  TFolderID GetIDFromFolder(const TFolder& folder) override;
  TFolder GetFolderFromID(const TFolderID& id) override;
  int32_t GetFolderItemCount(const TFolder& folder) override;
  int32_t GetFolderUnreadItemCount(const TFolder& folder) override;
  int32_t GetSubFolderCount(const TFolder& folder) override;
  void IterateThroughFolders(const TFolder& folder, TFolderHandler handler) override;
  bool IsMailRead(const TMailItem& mail) override;
  int32_t GetMailSize(const TMailItem& mail) override;
  void SetMailRead(TMailItem& mail, bool read) override;
  std::string GetMailHeader(const TMailItem& mail) override;
  void SetMailHeader(TMailItem& mail, const std::string& header) override;
  TMailItem GetMailFromID(const TMessageID& id) override;
  TMessageID GetIDFromMail(const TMailItem& mail) override;
  std::string GetMailContent(const TMailItem& mail) override;
  std::string GetMailContent(const TMessageID& id) override;
  void IterateThroughMails(const TFolder& folder, int32_t count, TMailFilter filter,
                           TMailCollector collector) override;
  std::string GetAttachmentsContent(const TMailItem& mail) override;
  void SaveMailAsEML(const TMailItem& mail, const std::string& fileName) override;
  std::string GetMailSubject(const TMailItem& mail) override;
  void SetMailSubject(TMailItem& mail, const std::string& subject) override;
  bool IsMailItem(const TMailItem& item) override;
  TStringList GetMailAddressesFromContacts() override;
  std::string GetSender(const TMailItem& mail) override;
  TDateTime GetReceivedTime(const TMailItem& mail) override;
  TStringList GetRecipients(const TMailItem& mail) override;
  TStringList GetSelectedMails() override;
  std::string GetUserProperty(const TMailItem& mail, const std::string& name) override;
  void SetUserProperty(TMailItem& mail, const std::string& name, const std::string& value) override;
  TMailEvent GetOnNewMail() override { return FOnNewMail; }
  void SetOnNewMail(TMailEvent handler) override { FOnNewMail = std::move(handler); }
  TMailEvent GetOnItemSend() override { return FOnItemSend; }
  void SetOnItemSend(TMailEvent handler) override { FOnItemSend = std::move(handler); }
  std::string GetProfileName() override;
  com::TComPtr<com::IUnknown> GetOutlookApplication() override;
  com::TVariant GetApplication() override;
  com::TComPtr<com::IUnknown> GetIActiveExplorer() override;
  void AddSpamHeaders(TMailItem& mail, const std::string& processedText, bool rename) override;

  // Command-bar and explorer events (public for the host's tests).
  void DoNewExplorer(const com::TComPtr<outlook::TExplorer>& explorer);
  void DoActivate();
  void DoExplorerClose();
  void DoContextUpdate();
  void AddOnContextMenuEvent();
  bool IsMessageItem(const TMailItem& item);
  // The MAPIUtils object (the host starts its new-mail watch).
  com::TComPtr<outlook::TMAPIUtils> MAPIUtils() const { return FMAPIUtils; }
  // The host's new-mail indicator is cleared (after a move, delete or read).
  bool ClearNewMailNotification();

  TOLUtils() = default;  // use Create
  ~TOLUtils() override;

 private:
  void Construct(com::TComPtr<outlook::TApplication> hostApplication);
  com::TComPtr<outlook::TApplication> App() const;
  // The Exchange form of an address as SMTP; the address as given when the
  // directory has no SMTP form.
  std::string ExchangeToSmtp(const std::string& address);
  com::TVariant AddButtonTo(std::vector<std::unique_ptr<TOfficeCommandBarButton>>& list, const com::TVariant& bar,
                            const std::string& caption, TClickHandler onClick, const std::string& imageName,
                            bool beginGroup, bool removeOnFree);

  com::TComPtr<outlook::TApplication> FHostApplication;
  com::TComPtr<outlook::TApplication> FOutlookApp;  // the application wrapper
  com::TComPtr<outlook::TExplorers> FExplorers;
  com::TEventSink FNewExplorerSink;
  com::TComPtr<outlook::TExplorer> FExplorer;
  com::TEventSink FExplorerCloseSink;
  com::TEventSink FExplorerActivateSink;
  com::TComPtr<outlook::TNameSpace> FNameSpace;
  TMailEvent FOnNewMail;
  com::TComPtr<outlook::TMAPIUtils> FMAPIUtils;
  com::TEventSink FNewMailSink;
  TMailEvent FOnItemSend;
  com::TEventSink FItemSendSink;
  com::TComPtr<officebars::TCommandBar> FCurrentToolbar;
  std::unique_ptr<TOfficeCommandBars> FCommandBars;
  com::TComPtr<outlook::TRDOSession> FRDOSession;
  com::TComPtr<officebars::TCommandBar> FToolbarCreated;
  std::vector<std::unique_ptr<TOfficeCommandBarButton>> FContextMenuButtons;
  std::vector<std::unique_ptr<TOfficeCommandBarButton>> FToolbarButtons;
  std::string FOwnAddress;
};

// The header names AddSpamHeaders copies, in order.
extern const char* const kSpamHeaderNames[6];

// Header-block editing used by AddSpamHeaders (CR LF lines; a continuation
// line belongs to the field before it). SetHeaderField replaces the first
// field of that name (any case) or appends one; an empty value removes the
// first field of that name.
std::string SetHeaderField(const std::string& block, const std::string& name, const std::string& value);
// The unfolded value of the first field of that name in a message's header
// section (up to the first empty line); "" when absent or blank. The blank
// after the colon is dropped; every fold (line break and blanks) becomes one
// blank, so a value that starts on the next line starts with a blank.
std::string GetHeaderField(const std::string& message, const std::string& name);

}  // namespace mailclients
