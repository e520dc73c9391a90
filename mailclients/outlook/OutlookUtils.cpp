// The Outlook adapter: session, explorers, events, folders, messages and
// command bars.
#include "OutlookUtils.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "AsciiText.h"
#include "Registry.h"
#include "UserInterface.h"
#include "ZemUtils.h"

namespace mailclients {

using com::TComPtr;
using com::TVariant;
using OlMail = outlook::TMailItem;
using TMailItem_ = mailclients::TMailItem;

// The six header names that AddSpamHeaders copies, in this order.
const char* const kSpamHeaderNames[6] = {"X-Spam-Checker-Version", "X-Spam-Level", "X-Spam-Status",
                                         "X-Spam-Report",          "X-Spam-Info",  "X-Spam-Summary"};

namespace {

const char* BoolText(bool b) { return b ? "True" : "False"; }

std::string ToUpper(std::string s) { return ascii::UpperCase(s); }

// Scans left to right and ignores case. After a match it skips the matched length, so replacements
// never overlap and inserted text is not scanned again. For example, "aXbx" with from "x" and to
// "yy" gives "ayybyy".
std::string ReplaceNoCase(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (i + from.size() <= text.size() && ascii::EqualsNoCase(std::string_view(text).substr(i, from.size()), from)) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Splits a CR LF (or LF) header block into fields, each with its
// continuation lines, line ends dropped.
std::vector<std::string> SplitFields(std::string_view block) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    // The trailing CR is stripped so that CR LF and bare LF lines are handled alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    // The first empty line ends the header, and nothing after it is read. This is why
    // GetHeaderField can be given a whole message.
    if (line.empty()) break;  // end of the header section
    // A line starting with a space or tab continues the previous field and is joined with CR LF,
    // which keeps the fold. Such a line with no field before it starts a field of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
      fields.back() += "\r\n" + std::string(line);
    else
      fields.emplace_back(line);
  }
  return fields;
}

bool FieldHasName(const std::string& field, const std::string& name) {
  // The name is the text before the first colon with trailing blanks dropped, compared ignoring
  // case, so "x-spam-level :" matches "X-Spam-Level". A line without a colon never matches.
  const size_t colon = field.find(':');
  if (colon == std::string::npos) return false;
  std::string_view n = std::string_view(field).substr(0, colon);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  return ascii::EqualsNoCase(n, name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Header helpers

std::string SetHeaderField(const std::string& block, const std::string& name, const std::string& value) {
  // Only the first field with the name is touched; later duplicates stay. An empty value deletes
  // that field, and a missing field is appended at the end. The block is rebuilt with CR LF after
  // every field, including the last. No closing blank line is added, and nothing after a blank
  // line in the input is carried over.
  auto fields = SplitFields(block);
  auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return FieldHasName(f, name); });
  if (value.empty()) {
    if (it != fields.end()) fields.erase(it);
  } else if (it != fields.end()) {
    *it = name + ": " + value;
  } else {
    fields.push_back(name + ": " + value);
  }
  std::string out;
  for (const auto& f : fields) out += f + "\r\n";
  return out;
}

std::string GetHeaderField(const std::string& message, const std::string& name) {
  for (const auto& field : SplitFields(message)) {
    if (!FieldHasName(field, name)) continue;
    // The colon is present here because FieldHasName succeeded.
    std::string raw = field.substr(field.find(':') + 1);
    // The one blank after the colon is not part of the value.
    if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t')) raw.erase(0, 1);
    // Unfold: a line break and the blanks after it become one blank, so a
    // value that starts on the next line starts with that blank.
    std::string value;
    // Unfolding example: the field "Subject: a\r\n\tb" gives raw "a\r\n\tb" after the first blank
    // is dropped. At the CR the index jumps past LF and the tab to 'b', one blank is appended, and
    // the value becomes "a b".
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
        i += 2;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
        value += ' ';
        // Stepping back offsets the loop's increment, so the first character after the skipped
        // blanks is read next.
        --i;
        continue;
      }
      value += raw[i];
    }
    // Trailing blanks are trimmed; a value made only of blanks gives an empty string.
    const size_t e = value.find_last_not_of(" \t");
    return e == std::string::npos ? std::string() : value.substr(0, e + 1);
  }
  return {};
}

// ---------------------------------------------------------------------------
// TVersion

TVersion::TVersion(const std::string& text) {
  // Surrounding blanks are trimmed, then up to four dot-separated parts are read. A part that is
  // empty, not numeric or has trailing text counts as 0. For example, "12.0b.3" gives 12, 0, 3;
  // the fourth number is not assigned, because after the last part pos passes the end and the loop
  // stops.
  const size_t b = text.find_first_not_of(" \t");
  const size_t e = text.find_last_not_of(" \t");
  const std::string t = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  size_t pos = 0;
  for (int i = 0; i < 4 && pos <= t.size(); ++i) {
    size_t dot = t.find('.', pos);
    if (dot == std::string::npos) dot = t.size();
    const std::string part = t.substr(pos, dot - pos);
    try {
      size_t used = 0;
      const int n = part.empty() ? 0 : std::stoi(part, &used);
      Numbers[i] = used == part.size() ? n : 0;
    } catch (const std::exception&) {
      Numbers[i] = 0;
    }
    pos = dot + 1;
  }
}

// ---------------------------------------------------------------------------
// Construction and destruction

TComPtr<TOLUtils> TOLUtils::Create(TComPtr<outlook::TApplication> hostApplication) {
  // The object is made first and then connected. If Construct throws, the exception leaves Create
  // and the only reference is released.
  auto utils = com::MakeComObject<TOLUtils>();
  utils->Construct(std::move(hostApplication));
  return utils;
}

// The order matters: server, profile, RDO logon, MAPI utilities, application, and only then the
// event sinks. The sinks' lambdas use the members set in the earlier steps.
void TOLUtils::Construct(TComPtr<outlook::TApplication> hostApplication) {
  ConnectTo(hostApplication.QueryInterface<com::IUnknown>());
  WriteDebugLog("TOLUtils.Create");
  std::string profile;
  // Without a host application the profile stays empty, and both sessions use their default
  // profile.
  if (hostApplication) profile = hostApplication->GetNamespace("MAPI")->CurrentProfileName();
  try {
    FRDOSession = com::MakeComObject<outlook::TRDOSession>();
    // Logged on to the profile the running application uses (the default
    // profile when the adapter starts the application itself).
    FRDOSession->Logon(profile);
  } catch (const std::exception& e) {
    // A failed logon is only logged, so FRDOSession may exist without being logged on;
    // IsConnectedToExchangeServer checks LoggedOn.
    WriteDebugLog("TOLUtils.Create: cant log on to the RDO session: ", &e);
  }
  // This setting is written on every construction, whether or not the logon succeeded.
  WriteRegistryInteger("Software\\Redemption\\UseInternalMIMEConversion", 1, platform::HKEY_CURRENT_USER);
  std::exception_ptr mapiUtilsError;
  try {
    // An empty profile takes the default constructor; otherwise the utilities are opened on the
    // host's profile.
    FMAPIUtils = profile.empty() ? com::MakeComObject<outlook::TMAPIUtils>()
                                 : com::MakeComObject<outlook::TMAPIUtils>(outlook::OpenProfileContext(profile));
  } catch (const std::exception&) {
    // The error is held rather than thrown at once, so the host and application pointers are still
    // set and their failures logged before the rethrow below.
    mapiUtilsError = std::current_exception();
    platform::CurrentUserInterface().MessageBox("Failed to initialize components, please reinstall Mailvane!",
                                                " Mailvane ", platform::MB_OK | platform::MB_ICONERROR);
  }
  FHostApplication = hostApplication;
  try {
    // Without a host, an application object is created; its failure is only logged and leaves
    // FOutlookApp null.
    FOutlookApp = hostApplication ? hostApplication : outlook::TApplication::Create();
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.Create: cant connect to outlook:", &e);
  }
  // The MAPIUtils connection is the one failure the caller must see.
  if (mapiUtilsError) std::rethrow_exception(mapiUtilsError);
  // The lambda captures this; the destructor disconnects this sink before FMAPIUtils is released.
  FNewMailSink = com::TEventSink(FMAPIUtils->OnNewMail, std::function<void(const TComPtr<com::IUnknown>&)>(
                                                            [this](const TComPtr<com::IUnknown>& item) {
                                                              WriteDebugLog("TOLUtils: NewMail Event");
                                                              if (!FOnNewMail) return;
                                                              TMailItem_ mail = item;
                                                              FOnNewMail(FMAPIUtils.QueryInterface<com::IUnknown>(), mail);
                                                            }));
  // Without an application only the new-mail event is hooked; item-send, explorer and context-menu
  // hooks are all skipped.
  if (!FOutlookApp) return;
  // A failure in any step of this block is logged, and the code still goes on to ask for the
  // active explorer.
  try {
    FNameSpace = FOutlookApp->GetNamespace("MAPI");
    FItemSendSink = com::TEventSink(
        FOutlookApp->OnItemSend,
        std::function<void(const TComPtr<com::IUnknown>&, bool&)>([this](const TComPtr<com::IUnknown>& item, bool&) {
          WriteDebugLog("TOLUtils: ItemSend Event");
          if (!FOnItemSend) return;
          TMailItem_ mail = item;
          // The cancel flag is never set here, so the send is not stopped by this handler.
          FOnItemSend(FOutlookApp.QueryInterface<com::IUnknown>(), mail);
        }));
    FExplorers = FOutlookApp->Explorers();
    FNewExplorerSink = com::TEventSink(FExplorers->OnNewExplorer,
                                       std::function<void(const TComPtr<outlook::TExplorer>&)>(
                                           [this](const TComPtr<outlook::TExplorer>& e) { DoNewExplorer(e); }));
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.Create: cant connect to outlook:", &e);
  }
  // This call is outside the try, so a failure here propagates out of Create.
  FExplorer = FOutlookApp->ActiveExplorer();
  // With no explorer, neither the close event nor the context menu is hooked now. DoNewExplorer
  // can hook them later if the new-explorer sink was made.
  if (!FExplorer) {
    const std::runtime_error e("no active explorer");
    WriteDebugLog("TOLUtils.Create: cant connect to active explorer:", &e);
    return;
  }
  // Only the close event is hooked here; the activate sink is made only by DoNewExplorer.
  FExplorerCloseSink =
      com::TEventSink(FExplorer->OnClose, std::function<void()>([this] { DoExplorerClose(); }));
  AddOnContextMenuEvent();
}

TOLUtils::~TOLUtils() {
  // Teardown order: the MAPI utilities are cleaned up and their sink unhooked before release. The
  // command-bar wrapper is freed, unhooking its update event, before the explorer is released.
  // Button wrappers are cleared, and context-menu ones also remove their buttons. The
  // application's sinks go before the application itself, and the base Disconnect comes last.
  if (FMAPIUtils) FMAPIUtils->Cleanup();
  FNewMailSink.Disconnect();
  FMAPIUtils.Reset();
  WriteDebugLog("TOLUtils.Destroy: MAPIUtils free done");
  FCommandBars.reset();
  WriteDebugLog("TOLUtils.Destroy: fCommandBars done");
  FExplorerCloseSink.Disconnect();
  FExplorerActivateSink.Disconnect();
  FExplorer.Reset();
  FContextMenuButtons.clear();
  FToolbarButtons.clear();
  WriteDebugLog("TOLUtils.Destroy: fExplorer free done");
  FItemSendSink.Disconnect();
  FNewExplorerSink.Disconnect();
  FOutlookApp.Reset();
  WriteDebugLog("TOLUtils.Destroy: FOutlookApp free done");
  FNameSpace.Reset();
  FRDOSession.Reset();
  WriteDebugLog("TOLUtils.Destroy: fRDOSession free done");
  Disconnect();
}

TComPtr<outlook::TApplication> TOLUtils::App() const {
  // App throws rather than returning null, so callers can chain calls on its result.
  if (!FOutlookApp) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: not connected to Outlook");
  return FOutlookApp;
}

// ---------------------------------------------------------------------------
// Explorer events

void TOLUtils::DoNewExplorer(const TComPtr<outlook::TExplorer>& explorer) {
  WriteDebugLog("TOLUtils.DoNewExplorer");
  // The old explorer's sinks are dropped first, so only the newest explorer's events reach this
  // object. A null argument falls back to the active explorer.
  FExplorerCloseSink.Disconnect();
  FExplorerActivateSink.Disconnect();
  FExplorer = explorer ? explorer : App()->ActiveExplorer();
  if (!FExplorer) return;
  FExplorerCloseSink = com::TEventSink(FExplorer->OnClose, std::function<void()>([this] { DoExplorerClose(); }));
  FExplorerActivateSink = com::TEventSink(FExplorer->OnActivate, std::function<void()>([this] { DoActivate(); }));
  // Clearing this lets AddToolBar create a bar again for the new explorer.
  FToolbarCreated.Reset();
  // A major version above 11 calls DoActivate at once: "12.0.4518" gives 12 and activates, while
  // "11.0" waits for the activate event.
  if (TVersion(App()->Version).Major() > 11) DoActivate();
}

void TOLUtils::DoActivate() {
  WriteDebugLog("TOLUtils.DoActivate");
  // Without an OnActivate handler nothing happens, and the context-menu wrapper is not rebuilt
  // either.
  if (!OnActivate) return;
  OnActivate(this);
  // make_unique replaces FCommandBars, freeing the previous wrapper and its sink.
  AddOnContextMenuEvent();
}

void TOLUtils::DoExplorerClose() {
  WriteDebugLog("TOLUtils.DoExplorerClose");
  // Cleanup happens only when a close handler is set. The handler runs before the references are
  // dropped, so it can still use the explorer.
  if (!OnExplorerClose) return;
  OnExplorerClose(this);
  FCurrentToolbar.Reset();
  FExplorerCloseSink.Disconnect();
  FExplorerActivateSink.Disconnect();
  FExplorer.Reset();
  // Dropping the new-explorer sink and the collection means explorers opened later are no longer
  // tracked.
  FNewExplorerSink.Disconnect();
  FExplorers.Reset();
}

TComPtr<com::IUnknown> TOLUtils::GetIActiveExplorer() {
  // The tracked explorer is preferred; otherwise the application is asked, which throws through
  // App when it is not connected.
  if (FExplorer) return FExplorer.QueryInterface<com::IUnknown>();
  return App()->ActiveExplorer().QueryInterface<com::IUnknown>();
}

bool TOLUtils::ClearNewMailNotification() {
  // The host shows its own new-mail indicator; tell it the mail was dealt with.
  return FOutlookApp && FOutlookApp->ClearNewMailIndicator();
}

// ---------------------------------------------------------------------------
// Command bars

void TOLUtils::AddOnContextMenuEvent() {
  WriteDebugLog("TOLUtils.AddOnContextMenuEvent: BEGIN");
  try {
    // On any failure FCommandBars keeps its previous value and the error is only logged.
    auto bars = CommandBarsOf(GetIActiveExplorer());
    if (!bars) throw com::EOleError(com::E_UNEXPECTED, "no explorer");
    FCommandBars = std::make_unique<TOfficeCommandBars>(bars);
    FCommandBars->OnUpdate = [this](TOfficeCommandBars*) { DoContextUpdate(); };
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.AddOnContextMenuEvent: cant add context menu update event: ", &e);
  }
}

void TOLUtils::DoContextUpdate() {
  // GetSelectedMails returns null for an empty selection, so the menu is handled only when at
  // least one mail item is selected.
  auto selected = GetSelectedMails();
  if (!selected) return;
  WriteDebugLog("TOLUtils.DoContextUpdate: available commandbars:" + ListCommandBarNames(GetIActiveExplorer()));
  auto bar = GetCommandBar(GetIActiveExplorer(), "Context Menu");
  if (!bar) {
    WriteDebugLog("TOLUtils.DoContextUpdate: GetCommandBar(GetIActiveExplorer,'Context Menu') FAILED");
    return;
  }
  WriteDebugLog("TOLUtils.DoContextUpdate: got ContextMenuBar");
  // Protection is lifted while the handler builds the menu and restored afterwards, including when
  // the handler throws; its exception then propagates.
  bar->Protection = officebars::msoBarNoProtection;
  try {
    if (OnContextMenuUpdate) OnContextMenuUpdate(TVariant(bar));
  } catch (...) {
    bar->Protection = officebars::msoBarNoCustomize;
    throw;
  }
  bar->Protection = officebars::msoBarNoCustomize;
}

TVariant TOLUtils::AddToolBar(const std::string& name, const ToolbarPosition& position) {
  // Only one toolbar per explorer: while one exists, an empty variant is returned. This is
  // distinct from the Null variant returned when no bar was made.
  if (FToolbarCreated) return {};
  auto bar = AddCommandBar(GetIActiveExplorer(), name);
  if (!bar) return TVariant::Null();
  FToolbarCreated = bar;
  // GetToolBarPosition reads FCurrentToolbar. DoExplorerClose clears it, while FToolbarCreated is
  // cleared only by DoNewExplorer.
  FCurrentToolbar = bar;
  bar->Visible = true;
  bar->Position = position.Position;
  bar->RowIndex = position.RowIndex;
  bar->Left = position.Left;
  bar->Top = position.Top;
  return TVariant(bar);
}

void TOLUtils::GetToolBarPosition(const TVariant&, ToolbarPosition& position) {
  // The variant argument is not read; the position always comes from FCurrentToolbar.
  if (!FCurrentToolbar) {
    WriteDebugLog("TOLUtils.GetToolBarPosition: not able to get toolbar position, it does not exist");
    return;
  }
  try {
    position.Left = FCurrentToolbar->Left;
    position.Top = FCurrentToolbar->Top;
    position.Position = FCurrentToolbar->Position;
    position.RowIndex = FCurrentToolbar->RowIndex;
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.GetToolBarPosition: exception: ", &e);
    // Position -1 marks the result as failed; fields read before the error keep their new values.
    position.Position = -1;
  }
}

TVariant TOLUtils::AddPopupMenu(const TVariant& explorer, const std::string& barName, const std::string& caption) {
  const auto e = explorer.AsUnknown();
  // An existing control with the caption is reused, so repeated calls do not stack popups.
  // FindControl and AddPopup throw when the variant is not an explorer.
  if (auto found = FindControl(e, barName, caption)) return TVariant(found);
  if (auto popup = AddPopup(e, barName, caption)) return TVariant(popup);
  return TVariant::Null();
}

TVariant TOLUtils::AddButtonTo(std::vector<std::unique_ptr<TOfficeCommandBarButton>>& list, const TVariant& bar,
                               const std::string& caption, TClickHandler onClick, const std::string& imageName,
                               bool beginGroup, bool removeOnFree) {
  // An empty variant is returned for an empty or null bar, a caption already present, or a bar
  // without controls.
  if (bar.IsEmptyOrNull() || ButtonExists(bar, caption)) return {};
  auto wrapper = AddCommandBarButton(bar, caption, beginGroup, std::move(onClick));
  if (!wrapper) return {};
  wrapper->RemoveOnFree = removeOnFree;
  // The raw pointer is taken before the move. It stays valid while the list owns the wrapper.
  TOfficeCommandBarButton* button = wrapper.get();
  list.push_back(std::move(wrapper));
  if (!imageName.empty()) {
    // Up to three attempts; the first success ends the loop. After three failures the button keeps
    // no image and each failure has been logged.
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        SetButtonImage(imageName, button);
        break;
      } catch (const std::exception& e) {
        WriteDebugLog("TOLUtils.AddButton:could not add image to button \"" + caption + "\" : ", &e);
      }
    }
  }
  // The Office button is returned, not its wrapper.
  return TVariant(button->Button());
}

TVariant TOLUtils::AddButton(const TVariant& bar, const std::string& caption, TClickHandler onClick,
                             const std::string& imageName, bool beginGroup) {
  return AddButtonTo(FToolbarButtons, bar, caption, std::move(onClick), imageName, beginGroup, false);
}

void TOLUtils::AddContextMenuButton(const TVariant& bar, const std::string& caption, TClickHandler onClick,
                                    const std::string& imageName, bool beginGroup) {
  // Context-menu entries leave the menu with their wrapper, as Office drops
  // them when the menu closes, so the next build adds them again.
  AddButtonTo(FContextMenuButtons, bar, caption, std::move(onClick), imageName, beginGroup, true);
}

// Each freed wrapper removes its button from the menu, because these wrappers were added with
// removeOnFree.
void TOLUtils::ClearContextMenuButtons() { FContextMenuButtons.clear(); }

void TOLUtils::SetButtonVisible(const TVariant& button, bool visible) {
  try {
    // Errors are logged and not passed on, including a variant that does not hold a button.
    button.AsUnknown().As<officebars::TCommandBarButton>("SetButtonVisible")->Visible = visible;
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.SetButtonVisible: could not set button visibility:", &e);
  }
}

// ---------------------------------------------------------------------------
// Session, folders and profile

TComPtr<com::IUnknown> TOLUtils::GetOutlookApplication() { return FOutlookApp.QueryInterface<com::IUnknown>(); }

// This is the host application given to Create; it is null when none was given, even if
// FOutlookApp was created.
TVariant TOLUtils::GetApplication() { return TVariant(FHostApplication); }

TFolder TOLUtils::GetCurrentFolder() {
  // GetIActiveExplorer may throw. An empty folder comes back only when the object is not an
  // explorer.
  auto explorer = GetIActiveExplorer().QueryInterface<outlook::TExplorer>();
  if (!explorer) return {};
  return explorer->CurrentFolder().QueryInterface<com::IUnknown>();
}

TFolder TOLUtils::PickFolder() {
  if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils.PickFolder: no namespace");
  return FNameSpace->PickFolder().QueryInterface<com::IUnknown>();
}

TFolder TOLUtils::GetDefaultInboxFolder() {
  WriteDebugLog("TOLUtils.GetDefaultInboxFolder");
  if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: no namespace");
  return FNameSpace->GetDefaultFolder(outlook::olFolderInbox).QueryInterface<com::IUnknown>();
}

TFolder TOLUtils::GetDefaultDeletedItemsFolder() {
  WriteDebugLog("TOLUtils.GetDefaultDeletedItemsFolder");
  if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: no namespace");
  auto folder = FNameSpace->GetDefaultFolder(outlook::olFolderDeletedItems);
  WriteDebugLog("TOLUtils.GetDefaultDeletedItemsFolder: " + folder->Name());
  return folder.QueryInterface<com::IUnknown>();
}

TFolder TOLUtils::GetDefaultJunkFolder() {
  WriteDebugLog("TOLUtils.GetDefaultJunkFolder");
  try {
    if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: no namespace");
    return FNameSpace->GetDefaultFolder(outlook::olFolderJunk).QueryInterface<com::IUnknown>();
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils:getting olFolderJunk raised Exception: ", &e);
  }
  // Any failure, including a missing namespace, falls back to deleted items. With no namespace
  // that call throws in turn.
  return GetDefaultDeletedItemsFolder();
}

TFolder TOLUtils::GetFolderFromID(const TFolderID& id) {
  if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: no namespace");
  return FNameSpace->GetFolderFromID(id).QueryInterface<com::IUnknown>();
}

TFolderID TOLUtils::GetIDFromFolder(const TFolder& folder) {
  WriteDebugLog("TOLUtils.GetIDFromFolder");
  if (!folder) return {};
  return folder.As<outlook::TMAPIFolder>("TOLUtils.GetIDFromFolder")->EntryID();
}

int32_t TOLUtils::GetFolderItemCount(const TFolder& folder) {
  if (!folder) return 0;
  return folder.As<outlook::TMAPIFolder>("TOLUtils.GetFolderItemCount")->Items()->Count();
}

int32_t TOLUtils::GetFolderUnreadItemCount(const TFolder& folder) {
  if (!folder) return 0;
  return folder.As<outlook::TMAPIFolder>("TOLUtils.GetFolderUnreadItemCount")->UnReadItemCount();
}

int32_t TOLUtils::GetSubFolderCount(const TFolder& folder) {
  // Answers the unread count, as it always has; no caller uses it.
  if (!folder) return 0;
  return folder.As<outlook::TMAPIFolder>("TOLUtils.GetSubFolderCount")->UnReadItemCount();
}

void TOLUtils::IterateThroughFolders(const TFolder& folder, TFolderHandler handler) {
  // Only direct subfolders are visited, and the handler is always given true as its second
  // argument.
  auto folders = folder.As<outlook::TMAPIFolder>("TOLUtils.IterateThroughFolders")->Folders();
  for (int32_t i = 1; i <= folders->Count(); ++i) {
    TComPtr<outlook::TMAPIFolder> sub;
    try {
      sub = folders->Item(i);
      (void)sub->EntryID();
    } catch (const std::exception&) {
      char text[96];
      std::snprintf(text, sizeof text, "TOLUtils.IterateThroughFolders: folder \"%d\" has been deleted", i);
      WriteDebugLog(text);
      return;
    }
    handler(sub.QueryInterface<com::IUnknown>(), true);
  }
}

TFolderID TOLUtils::GetFolderIDOfMail(const TMailItem_& mail) {
  WriteDebugLog("TOLUtils.GetFolderIDOfMail");
  auto item = mail.QueryInterface<OlMail>();
  // An empty ID is returned for non-mail items and for mails whose parent folder cannot be read.
  if (!item) return {};
  try {
    return item->Parent()->EntryID();
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.GetFolderIDOfMail: Error: ", &e);
    return {};
  }
}

std::string TOLUtils::ExchangeToSmtp(const std::string& address) {
  // Without the MAPI utilities the address comes back unchanged. Otherwise it is resolved as a
  // recipient and the SMTP property of its address entry is returned.
  if (!FMAPIUtils) return address;
  auto recipient = FMAPIUtils->CreateRecipient(address, false, 0);
  return recipient->AddressEntry()->Fields(outlook::PR_SMTP_ADDRESS_W).AsString();
}

std::string TOLUtils::GetOwnMailAddress() {
  // The address is cached after the first call in the form "\"Name\" <address>", so a later change
  // of user is not seen.
  if (FOwnAddress.empty()) {
    if (!FRDOSession) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils.GetOwnMailAddress: no RDO session");
    auto user = FRDOSession->CurrentUser();
    FOwnAddress = "\"" + user->Name + "\" <" + user->Address + ">";
  }
  return FOwnAddress;
}

std::string TOLUtils::GetSender(const TMailItem_& mail) {
  WriteDebugLog("TOLUtils: getting Sender from mail");
  auto safe = com::MakeComObject<outlook::TSafeMailItem>();
  safe->SetItem(mail);
  std::string sender = safe->SenderEmailAddress();
  // A sender that fails address validation is passed through ExchangeToSmtp.
  if (!IsValidEmailAddress(sender)) sender = ExchangeToSmtp(sender);
  return sender;
}

TStringList TOLUtils::GetRecipients(const TMailItem_& mail) {
  WriteDebugLog("TOLUtils: getting recipients");
  auto item = mail.QueryInterface<OlMail>();
  // Null for an item without the mail interface. Otherwise the list is never null but may be empty
  // or partial.
  if (!item) return nullptr;
  auto list = std::make_unique<std::vector<std::string>>();
  try {
    // The item is saved before the safe wrapper is attached. A failure there or later ends the
    // walk, keeping the addresses gathered so far.
    item->Save();
    auto safe = com::MakeComObject<outlook::TSafeMailItem>();
    safe->SetItem(mail);
    auto recipients = safe->Recipients();
    for (int32_t i = 1; i <= recipients->Count(); ++i) {
      std::string address = recipients->Item(i)->Address();
      if (!IsValidEmailAddress(address)) address = ExchangeToSmtp(address);
      WriteDebugLog("TOLUtils: Recipient: " + address);
      list->push_back(address);
    }
  } catch (const std::exception& e) {
    // The list gathered so far is answered whether or not the log is on.
    WriteDebugLog("TOLUtils.GetRecipients: could not get recipients", &e);
  }
  return list;
}

TStringList TOLUtils::GetMailAddressesFromContacts() {
  WriteDebugLog("TOLUtils: getting contacts");
  auto list = std::make_unique<std::vector<std::string>>();
  // The list is made before this check, so a missing namespace throws rather than returning an
  // empty list.
  if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: no namespace");
  auto items = FNameSpace->GetDefaultFolder(outlook::olFolderContacts)->Items();
  for (int32_t i = 1; i <= items->Count(); ++i) {
    try {
      auto contact = items->Item(i).QueryInterface<outlook::TContactItem>();
      // Items that are not contacts are skipped.
      if (!contact || contact->Class() != outlook::olContact) continue;
      auto safe = com::MakeComObject<outlook::TSafeContactItem>();
      safe->SetItem(contact.QueryInterface<com::IUnknown>());
      // Each contact has three address slots. Addresses of type "EX" are converted, and any that
      // still fail validation are skipped. An error inside one contact skips only the rest of that
      // contact.
      for (int slot = 1; slot <= 3; ++slot) {
        std::string address = safe->EmailAddress(slot);
        if (safe->EmailAddressType(slot) == "EX") address = ExchangeToSmtp(address);
        if (IsValidEmailAddress(address)) list->push_back(address);
      }
    } catch (const std::exception& e) {
      WriteDebugLog("TOLUtils.GetMailAddressesFromContacts: raised exception: ", &e);
    }
  }
  return list;
}

std::string TOLUtils::GetProfileName() {
  if (!FMAPIUtils) return {};
  // The name is upper-cased, and "OUTLOOK" in any case becomes empty, so "Outlook" gives "".
  const std::string name = ToUpper(FMAPIUtils->CurrentProfileName());
  return name == "OUTLOOK" ? std::string() : name;
}

bool TOLUtils::IsConnectedToExchangeServer() {
  // A logged-on RDO session opens the current user on the MAPI utilities' profile, or on an empty
  // name without them. Otherwise the default constructor is used.
  auto user = FRDOSession && FRDOSession->LoggedOn()
                  ? com::MakeComObject<outlook::TSafeCurrentUser>(outlook::OpenProfileContext(
                        FMAPIUtils ? FMAPIUtils->CurrentProfileName() : std::string()))
                  : com::MakeComObject<outlook::TSafeCurrentUser>();
  const bool exchange = user->AddressType() == "EX";
  WriteDebugLog(std::string("TOLUtils: IsConnectedToExchangeServer: ") + BoolText(exchange));
  return exchange;
}

// ---------------------------------------------------------------------------
// Items

bool TOLUtils::IsMailItem(const TMailItem_& item) {
  try {
    // A failing query counts as "not a mail" rather than propagating.
    return static_cast<bool>(item.QueryInterface<OlMail>());
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.IsMailItem: ", &e);
    return false;
  }
}

bool TOLUtils::IsMessageItem(const TMailItem_& item) {
  try {
    return static_cast<bool>(item.QueryInterface<outlook::TRDOMail>());
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.IsMessageItem: ", &e);
    return false;
  }
}

TMailItem_ TOLUtils::GetMailFromID(const TMessageID& id) {
  WriteDebugLog("TOLUtils.GetMailFromID");
  // Any failure, including a missing namespace, is logged with the ID and gives an empty item.
  try {
    if (!FNameSpace) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils: no namespace");
    return FNameSpace->GetItemFromID(id).QueryInterface<com::IUnknown>();
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.GetMailFromID: failed to get MAIL from ID (" + id + "):", &e);
    return {};
  }
}

TMessageID TOLUtils::GetIDFromMail(const TMailItem_& mail) {
  // The Outlook mail interface is tried before the RDO one; GetMailSubject and GetMailSize follow
  // the same order.
  if (auto m = mail.QueryInterface<OlMail>()) return m->EntryID();
  if (auto r = mail.QueryInterface<outlook::TRDOMail>()) return r->EntryID();
  return {};
}

std::string TOLUtils::GetMailSubject(const TMailItem_& mail) {
  if (auto m = mail.QueryInterface<OlMail>()) return m->Subject();
  if (auto r = mail.QueryInterface<outlook::TRDOMail>()) return r->Subject();
  return {};
}

void TOLUtils::SetMailSubject(TMailItem_& mail, const std::string& subject) {
  auto m = mail.QueryInterface<OlMail>();
  if (!m) {
    WriteDebugLog("TOLUtils.SetMailSubject: Mail is no _MailItem --> exit");
    return;
  }
  try {
    m->SetSubject(subject);
    m->Save();
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.SetMailSubject: Exception (messages may be deleted meanwhile):", &e);
  }
}

int32_t TOLUtils::GetMailSize(const TMailItem_& mail) {
  // The size is in whole kilobytes by integer division, so 3000 bytes give 2. -1 means neither
  // interface is present.
  if (auto m = mail.QueryInterface<OlMail>()) return static_cast<int32_t>(m->Size() / 1024);
  if (auto r = mail.QueryInterface<outlook::TRDOMail>()) return static_cast<int32_t>(r->Size() / 1024);
  return -1;
}

TDateTime TOLUtils::GetReceivedTime(const TMailItem_& mail) {
  return mail.As<OlMail>("TOLUtils.GetReceivedTime")->ReceivedTime();
}

bool TOLUtils::IsMailRead(const TMailItem_& mail) {
  WriteDebugLog("TOLUtils.IsMailRead");
  // The default answer is true, so an item with neither interface counts as read.
  bool answer = true;
  // The RDO interface is tried first. If reading it fails, the Outlook interface is not tried and
  // true is returned.
  if (auto r = mail.QueryInterface<outlook::TRDOMail>()) {
    try {
      answer = !r->UnRead();
      WriteDebugLog(std::string("TOLUtils.IsMailRead: ") + BoolText(answer));
      return answer;
    } catch (const std::exception& e) {
      WriteDebugLog("TOLUtils.IsMailRead: IMessageItem Error: ", &e);
    }
  } else if (auto m = mail.QueryInterface<OlMail>()) {
    try {
      answer = !m->UnRead();
    } catch (const std::exception& e) {
      WriteDebugLog("TOLUtils.IsMailRead: _MailItem Error: ", &e);
    }
  }
  WriteDebugLog(std::string("TOLUtils.IsMailRead: ") + BoolText(answer));
  return answer;
}

void TOLUtils::SetMailRead(TMailItem_& mail, bool read) {
  auto m = mail.QueryInterface<OlMail>();
  if (!m) {
    WriteDebugLog("TOLUtils.SetMailRead: Mail is no _MailItem --> exit");
    return;
  }
  try {
    // Nothing is written when the flag already matches. For example, read=true with UnRead false
    // compares false with false and returns.
    if (m->UnRead() == !read) return;
    m->SetUnRead(!read);
    m->Save();
    // The host's new-mail indicator is cleared only when marking a mail as read.
    if (read) ClearNewMailNotification();
  } catch (const std::exception& e) {
    WriteDebugLog("Error SetMailRead: ", &e);
  }
}

std::string TOLUtils::GetMailHeader(const TMailItem_& mail) {
  WriteDebugLog("TOLUtils.GetMailHeader");
  if (!mail) return {};
  auto safe = com::MakeComObject<outlook::TSafeMailItem>();
  safe->SetItem(mail);
  // The raw transport header is read through the safe wrapper; a null mail gives an empty string
  // without creating it.
  return safe->Fields(outlook::PR_TRANSPORT_MESSAGE_HEADERS).AsString();
}

void TOLUtils::SetMailHeader(TMailItem_& mail, const std::string& header) {
  // Errors are only logged, so the caller cannot tell whether the header was stored.
  try {
    auto safe = com::MakeComObject<outlook::TSafeMailItem>();
    safe->SetItem(mail);
    safe->SetFields(outlook::PR_TRANSPORT_MESSAGE_HEADERS, TVariant(header));
    auto m = safe->Item().QueryInterface<com::IUnknown>().As<OlMail>("TOLUtils.SetMailHeader");
    m->SetSubject(m->Subject());  // unchanged: records nothing
    m->Save();
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils:could not set new mailheader: ", &e);
  }
}

std::string TOLUtils::GetMailContent(const TMailItem_& mail) {
  auto exporter = mail.As<outlook::TMimeExport>("TOLUtils.GetMailContent");
  std::string buffer;
  // A result other than S_OK, or an empty export, gives an empty string. The As call throws when
  // the item cannot export.
  if (exporter->Save(buffer, outlook::TMimeExport::kFlagInternetFormat) == com::S_OK && !buffer.empty())
    return buffer;  // the message's bytes, untouched
  return {};
}

std::string TOLUtils::GetMailContent(const TMessageID& id) {
  // The message is reopened by ID in the RDO session; any failure is logged and gives an empty
  // string.
  try {
    if (!FRDOSession) throw com::EOleError(com::E_UNEXPECTED, "no RDO session");
    auto item = FRDOSession->GetMessageFromID(id);
    return GetMailContent(item.QueryInterface<com::IUnknown>());
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.GetMailContent(MailID: WideString): Could not get mailcontent: ", &e);
    return {};
  }
}

void TOLUtils::SaveMailAsEML(const TMailItem_& mail, const std::string& fileName) {
  WriteDebugLog("OutlookPlugin.SaveMailAsEML: ");
  // The content is read again through the mail's ID, so the mail must have an entry ID that the
  // RDO session can open.
  const std::string content = GetMailContent(GetIDFromMail(mail));
  // An unreadable mail must not replace the file with nothing.
  if (content.empty()) throw std::runtime_error("cannot save the mail as " + fileName + ": the mail could not be read");
  std::string error;
  if (!ReplaceFileContent(fileName, content, 0, &error))
    throw std::runtime_error("cannot save the mail as " + fileName + ": " + error);
}

std::string TOLUtils::GetAttachmentsContent(const TMailItem_& mail) {
  auto safe = com::MakeComObject<outlook::TSafeMailItem>();
  safe->SetItem(mail);
  auto attachments = safe->Attachments();
  std::string text;
  // Attachment contents are joined without separators.
  for (int32_t i = 1; i <= attachments->Count(); ++i) text += attachments->Item(i)->Content();
  return text;
}

void TOLUtils::MoveMail(const TMailItem_& mail, const TFolder& target) {
  WriteDebugLog("TOLUtils.MoveMail");
  auto m = mail.QueryInterface<OlMail>();
  if (!m) {
    WriteDebugLog("TOLUtils.MoveMail: Mail is no _MailItem --> exit");
    return;
  }
  try {
    auto folder = target.As<outlook::TMAPIFolder>("TOLUtils.MoveMail");
    // IDs are compared ignoring case; a mail already in the target is not moved.
    if (!ascii::EqualsNoCase(GetFolderIDOfMail(mail), folder->EntryID())) m->Move(folder);
  } catch (...) {
    // The new-mail indicator is cleared whether the move happened, was skipped or threw.
    ClearNewMailNotification();
    throw;
  }
  ClearNewMailNotification();
}

void TOLUtils::DeleteMail(const TMailItem_& mail) {
  mail.As<OlMail>("TOLUtils.DeleteMail")->Delete();
  ClearNewMailNotification();
}

void TOLUtils::DeleteAttachments(TMailItem_& mail) {
  auto m = mail.As<OlMail>("TOLUtils.DeleteAttachments");
  auto attachments = m->Attachments();
  // Removal runs from last to first, so each removal leaves the lower indexes in place: three
  // attachments are removed as 3, 2, 1.
  for (int32_t i = attachments->Count(); i >= 1; --i) attachments->Remove(i);
  m->Save();
}

std::string TOLUtils::GetUserProperty(const TMailItem_& mail, const std::string& name) {
  std::string result;
  auto m = mail.QueryInterface<OlMail>();
  // Empty for items that are not mails, for a missing property, or for any error.
  if (!m) return result;
  try {
    if (auto property = m->UserProperties()->Item(name)) result = property->Value().AsString();
  } catch (const std::exception& e) {
    WriteDebugLog("OutlookPlugin: mail not jet scanned by Mailvane. ", &e);
  }
  return result;
}

void TOLUtils::SetUserProperty(TMailItem_& mail, const std::string& name, const std::string& value) {
  WriteDebugLog("TOLUtils.SetUserProperty: begin");
  try {
    auto m = mail.As<OlMail>("TOLUtils.SetUserProperty");
    // Only spaces are trimmed, not tabs; a name of only spaces becomes empty.
    std::string trimmed = name;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    m->UserProperties()->Add(trimmed, outlook::olText, false, 0)->SetValue(TVariant(value));
    m->SetSubject(m->Subject());  // unchanged: records nothing
    m->Save();  // the property lives in the index: no file is rewritten
  } catch (const std::exception& e) {
    WriteDebugLog("OutlookPlugin: could not set userproperty", &e);
  }
}

TStringList TOLUtils::GetSelectedMails() {
  // Only mail items are listed, by entry ID. A failure keeps the IDs gathered so far.
  auto list = std::make_unique<std::vector<std::string>>();
  WriteDebugLog("TOLUtils.GetSelectedMails: getting selected mails..");
  try {
    auto selection = GetIActiveExplorer().As<outlook::TExplorer>("TOLUtils.GetSelectedMails")->Selection();
    for (int32_t i = 1; i <= selection->Count(); ++i) {
      auto m = selection->Item(i).QueryInterface<OlMail>();
      if (!m) continue;
      list->push_back(m->EntryID());
      WriteDebugLog("TOLUtils.GetSelectedMails: got mail: " + m->Subject() + "\r\n" + std::to_string(list->size()));
    }
  } catch (const std::exception& e) {
    WriteDebugLog("TOLUtils.GetSelectedMails: getting selection failed: ", &e);
  }
  // Null instead of an empty list, so DoContextUpdate tests one pointer.
  if (list->empty()) return nullptr;
  return list;
}

void TOLUtils::IterateThroughMails(const TFolder& folder, int32_t count, TMailFilter filter,
                                   TMailCollector collector) {
  WriteDebugLog("TOLUtils.IterateThroughMails:starting............................######################");
  if (!folder) return;
  auto mapiFolder = folder.As<outlook::TMAPIFolder>("TOLUtils.IterateThroughMails");
  const char* endLine = "TOLUtils.IterateThroughMails:end...................................######################";
  // A count of exactly 2147483647 selects the item-by-item walk from last to first; any other
  // value uses the query.
  if (count == 2147483647) {
    WriteDebugLog("TOLUtils.IterateThroughMails:old iterative method");
    auto items = mapiFolder->Items();
    for (int32_t i = items->Count(); i >= 1; --i) {
      TComPtr<outlook::TOlItem> item;
      try {
        item = items->Item(i);
      } catch (const com::EOleError& e) {
        // Only a not-found error skips an item; any other error propagates.
        if (e.Code() != com::MAPI_E_NOT_FOUND) throw;
        continue;  // deleted since the walk began
      }
      auto m = item.QueryInterface<OlMail>();
      if (!m) continue;
      // A false filter result stops the whole walk without the end log line.
      if (!filter(m.QueryInterface<com::IUnknown>())) return;
      collector(m->EntryID());
    }
    WriteDebugLog(endLine);
    return;
  }
  WriteDebugLog("TOLUtils.IterateThroughMails:new execSQL method");
  if (!FRDOSession) throw com::EOleError(com::E_UNEXPECTED, "TOLUtils.IterateThroughMails: no RDO session");
  // The folder is reopened in the RDO session by its entry ID so that its table can run the query.
  auto table = FRDOSession->GetFolderFromID(mapiFolder->EntryID())->Items()->MAPITable();
  auto records = table->ExecSQL(outlook::UnreadUnscannedQuery());
  WriteDebugLog("TOLUtils.IterateThroughMails:new execSQL method: mails to Scan: " +
                std::to_string(records->RecordCount()));
  // The column is addressed by its property path in quotes, built on the DASL schema prefix.
  const std::string field = "\"" + std::string(outlook::kDaslSchema) + "/mapi/proptag/0x66700102\"";
  while (!records->EOF_()) {
    const std::string id = records->Fields(field).AsString();
    // Rows with an empty ID are skipped without the pause.
    if (!id.empty()) {
      WriteDebugLog("TOLUtils.IterateThroughMails:new execSQL method: adding mail " + id);
      collector(id);
      // The pause follows each collected ID, so a walk of n mails waits n times QueryPacing.
      std::this_thread::sleep_for(QueryPacing);
    }
    records->MoveNext();
  }
  WriteDebugLog(endLine);
}

void TOLUtils::AddSpamHeaders(TMailItem_& mail, const std::string& processedText, bool rename) {
  // Each name's value is read from processedText. " * " becomes CR LF, five spaces and "* ", so
  // each item starts a folded line. A name missing from the processed text yields an empty value,
  // and SetHeaderField then deletes that field from the mail.
  std::string block = GetMailHeader(mail);
  for (const char* name : kSpamHeaderNames) {
    std::string value = ReplaceAllText(GetHeaderField(processedText, name), " * ", "\r\n     * ");
    // With rename, "Spam" in the name is replaced ignoring case through ReplaceNoCase before the
    // field is set.
    const std::string target = rename ? ReplaceNoCase(name, "Spam", "Mailvane") : std::string(name);
    block = SetHeaderField(block, target, value);
  }
  SetMailHeader(mail, block);
}

}  // namespace mailclients
