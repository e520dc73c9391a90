// TCountingAdapter: the mail-client adapter as mailvane-scan hands it to the scanning, counting what happens.
//
// Every call goes to the real adapter unchanged. On the way it counts, for
// the progress lines: mails a folder walk collected (queued), mails that got
// the scanned mark (done; spam when the mark's score is above the threshold,
// a virus when the mark is the virus tag) and mails deleted by the virus
// reaction. The counters are atomics: workers write them, the host's thread
// reads them.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "IPluginUtils.h"

namespace hosts {

// A plain copy of the four counters as Counts() read them, with no atomics, so the host's thread
// can print it and compare it freely.
struct TScanCounts {
  int Queued = 0;
  int Done = 0;
  int Spam = 0;
  int Viruses = 0;
};

// Each counting step runs after the call to FInner returns, so an inner call that throws counts
// nothing. All other overrides only forward.
class TCountingAdapter : public com::TComObject<mailclients::IPluginUtils> {
 public:
  using TMailItem = mailclients::TMailItem;
  using TFolder = mailclients::TFolder;
  using TFolderID = mailclients::TFolderID;
  using TMessageID = mailclients::TMessageID;
  using TMailEvent = mailclients::TMailEvent;
  using TStringList = mailclients::TStringList;
  using TDateTime = mailclients::TDateTime;
  using TClickHandler = mailclients::TClickHandler;
  using TFolderHandler = mailclients::TFolderHandler;
  using TMailFilter = mailclients::TMailFilter;
  using TMailCollector = mailclients::TMailCollector;
  using ToolbarPosition = mailclients::ToolbarPosition;

  // `threshold`: tenths of points above which a mark's score is spam.
  TCountingAdapter(com::TComPtr<mailclients::IPluginUtils> inner, int threshold)
      : FInner(std::move(inner)), FThreshold(threshold) {}

  // Each atomic is loaded on its own, so the four values are not one consistent instant. A worker
  // may bump FDone and then FSpam between two loads, and the snapshot then shows the mail as done
  // but not yet as spam.
  TScanCounts Counts() const {
    return {FQueued.load(), FDone.load(), FSpam.load(), FViruses.load()};
  }
  // A mail queued outside a folder walk (the new-mail path).
  void CountQueued() { ++FQueued; }

  void SetUserProperty(TMailItem& mail, const std::string& name, const std::string& value) override {
    FInner->SetUserProperty(mail, name, value);
    // Only the scanned mark counts, and only with a non-empty value. Any other property, or
    // clearing the mark with an empty value, leaves the counters alone. Each such call adds one
    // done, so setting the mark twice on one mail counts it twice.
    if (name != mailclients::kScannedMarkName || value.empty()) return;
    ++FDone;
    // rfind at position 0 is a prefix test: it is true only when the value begins with "[ VIRUS".
    // Such a mark counts as a virus and never reaches the spam comparison.
    if (value.rfind("[ VIRUS", 0) == 0) {
      ++FViruses;
    } else if (std::atoi(value.c_str()) > FThreshold) {
      ++FSpam;
    }
  }
  // The scanning deletes a mail only as the virus reaction "delete the mail".
  void DeleteMail(const TMailItem& mail) override {
    // The delete is forwarded first. Each delete that returns then counts as one done and one
    // virus, whatever the mail, because virus deletion is the only reason the scanning deletes.
    FInner->DeleteMail(mail);
    ++FDone;
    ++FViruses;
  }
  void IterateThroughMails(const TFolder& folder, int32_t count, TMailFilter filter,
                           TMailCollector collector) override {
    // The filter passes through unchanged, and only the collector is wrapped. Each id the inner
    // walk hands over bumps FQueued before the original collector sees it. The lambda holds this
    // by raw pointer and collector by copy, so the adapter must outlive any later call of the
    // wrapper.
    FInner->IterateThroughMails(folder, count, std::move(filter), [this, collector](const TMessageID& id) {
      ++FQueued;
      collector(id);
    });
  }

  // Every override from here to the end only forwards to FInner and counts nothing.
  bool IsOutlookExpress() override {
    return FInner->IsOutlookExpress();
  }
  com::TVariant AddToolBar(const std::string& name, const ToolbarPosition& position) override {
    return FInner->AddToolBar(name, position);
  }
  void GetToolBarPosition(const com::TVariant& toolbar, ToolbarPosition& position) override {
    FInner->GetToolBarPosition(toolbar, position);
  }
  com::TVariant AddPopupMenu(const com::TVariant& explorer, const std::string& barName, const std::string& caption) override {
    return FInner->AddPopupMenu(explorer, barName, caption);
  }
  com::TVariant AddButton(const com::TVariant& bar, const std::string& caption, TClickHandler onClick, const std::string& imageName, bool beginGroup) override {
    return FInner->AddButton(bar, caption, onClick, imageName, beginGroup);
  }
  void AddContextMenuButton(const com::TVariant& bar, const std::string& caption, TClickHandler onClick, const std::string& imageName, bool beginGroup) override {
    FInner->AddContextMenuButton(bar, caption, onClick, imageName, beginGroup);
  }
  void ClearContextMenuButtons() override {
    FInner->ClearContextMenuButtons();
  }
  void SetButtonVisible(const com::TVariant& button, bool visible) override {
    FInner->SetButtonVisible(button, visible);
  }
  void MoveMail(const TMailItem& mail, const TFolder& target) override {
    FInner->MoveMail(mail, target);
  }
  TFolderID GetFolderIDOfMail(const TMailItem& mail) override {
    return FInner->GetFolderIDOfMail(mail);
  }
  TFolder PickFolder() override {
    return FInner->PickFolder();
  }
  void DeleteAttachments(TMailItem& mail) override {
    FInner->DeleteAttachments(mail);
  }
  TFolder GetCurrentFolder() override {
    return FInner->GetCurrentFolder();
  }
  std::string GetOwnMailAddress() override {
    return FInner->GetOwnMailAddress();
  }
  TFolder GetDefaultInboxFolder() override {
    return FInner->GetDefaultInboxFolder();
  }
  TFolder GetDefaultDeletedItemsFolder() override {
    return FInner->GetDefaultDeletedItemsFolder();
  }
  TFolder GetDefaultJunkFolder() override {
    return FInner->GetDefaultJunkFolder();
  }
  TFolderID GetIDFromFolder(const TFolder& folder) override {
    return FInner->GetIDFromFolder(folder);
  }
  TFolder GetFolderFromID(const TFolderID& id) override {
    return FInner->GetFolderFromID(id);
  }
  int32_t GetFolderItemCount(const TFolder& folder) override {
    return FInner->GetFolderItemCount(folder);
  }
  int32_t GetFolderUnreadItemCount(const TFolder& folder) override {
    return FInner->GetFolderUnreadItemCount(folder);
  }
  int32_t GetSubFolderCount(const TFolder& folder) override {
    return FInner->GetSubFolderCount(folder);
  }
  void IterateThroughFolders(const TFolder& folder, TFolderHandler handler) override {
    FInner->IterateThroughFolders(folder, handler);
  }
  bool IsMailRead(const TMailItem& mail) override {
    return FInner->IsMailRead(mail);
  }
  int32_t GetMailSize(const TMailItem& mail) override {
    return FInner->GetMailSize(mail);
  }
  void SetMailRead(TMailItem& mail, bool read) override {
    FInner->SetMailRead(mail, read);
  }
  std::string GetMailHeader(const TMailItem& mail) override {
    return FInner->GetMailHeader(mail);
  }
  void SetMailHeader(TMailItem& mail, const std::string& header) override {
    FInner->SetMailHeader(mail, header);
  }
  TMailItem GetMailFromID(const TMessageID& id) override {
    return FInner->GetMailFromID(id);
  }
  TMessageID GetIDFromMail(const TMailItem& mail) override {
    return FInner->GetIDFromMail(mail);
  }
  std::string GetMailContent(const TMailItem& mail) override {
    return FInner->GetMailContent(mail);
  }
  std::string GetMailContent(const TMessageID& id) override {
    return FInner->GetMailContent(id);
  }
  std::string GetAttachmentsContent(const TMailItem& mail) override {
    return FInner->GetAttachmentsContent(mail);
  }
  void SaveMailAsEML(const TMailItem& mail, const std::string& fileName) override {
    FInner->SaveMailAsEML(mail, fileName);
  }
  std::string GetMailSubject(const TMailItem& mail) override {
    return FInner->GetMailSubject(mail);
  }
  void SetMailSubject(TMailItem& mail, const std::string& subject) override {
    FInner->SetMailSubject(mail, subject);
  }
  bool IsMailItem(const TMailItem& item) override {
    return FInner->IsMailItem(item);
  }
  TStringList GetMailAddressesFromContacts() override {
    return FInner->GetMailAddressesFromContacts();
  }
  std::string GetSender(const TMailItem& mail) override {
    return FInner->GetSender(mail);
  }
  TDateTime GetReceivedTime(const TMailItem& mail) override {
    return FInner->GetReceivedTime(mail);
  }
  TStringList GetRecipients(const TMailItem& mail) override {
    return FInner->GetRecipients(mail);
  }
  TStringList GetSelectedMails() override {
    return FInner->GetSelectedMails();
  }
  std::string GetUserProperty(const TMailItem& mail, const std::string& name) override {
    return FInner->GetUserProperty(mail, name);
  }
  TMailEvent GetOnNewMail() override {
    return FInner->GetOnNewMail();
  }
  void SetOnNewMail(TMailEvent handler) override {
    FInner->SetOnNewMail(handler);
  }
  TMailEvent GetOnItemSend() override {
    return FInner->GetOnItemSend();
  }
  void SetOnItemSend(TMailEvent handler) override {
    FInner->SetOnItemSend(handler);
  }
  std::string GetProfileName() override {
    return FInner->GetProfileName();
  }
  com::TComPtr<com::IUnknown> GetOutlookApplication() override {
    return FInner->GetOutlookApplication();
  }
  com::TVariant GetApplication() override {
    return FInner->GetApplication();
  }
  com::TComPtr<com::IUnknown> GetIActiveExplorer() override {
    return FInner->GetIActiveExplorer();
  }
  // The processed text passes through uncounted. A verdict is counted only when the scanned mark
  // is set through SetUserProperty.
  void AddSpamHeaders(TMailItem& mail, const std::string& processedText, bool rename) override {
    FInner->AddSpamHeaders(mail, processedText, rename);
  }

 private:
  // The real adapter; every interface call ends up here.
  com::TComPtr<mailclients::IPluginUtils> FInner;
  // Fixed at construction and compared with the mark's leading integer in SetUserProperty.
  int FThreshold;
  // Bumped by the folder-walk wrapper and by CountQueued, both from new-mail and from folder
  // scans.
  std::atomic<int> FQueued{0};
  // Bumped once for each scanned mark set and each virus deletion. Queued minus done is the number
  // of mails collected but not handled.
  std::atomic<int> FDone{0};
  std::atomic<int> FSpam{0};
  std::atomic<int> FViruses{0};
};

}  // namespace hosts
