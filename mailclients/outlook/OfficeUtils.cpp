// Office command-bar helpers and event wrappers.
#include "OfficeUtils.h"

#include <random>

#include "ZemUtils.h"

namespace mailclients {

using officebars::TCommandBar;
using officebars::TCommandBarButton;
using officebars::TCommandBarControls;
using officebars::TCommandBarPopup;
using officebars::TCommandBars;

// Disconnect runs first so the previous object's events are unhooked through the virtual
// DisconnectEvents before FServer is replaced. Connect then hooks the new object. Passing a null
// pointer leaves the wrapper empty and not connected.
void TOfficeAppServer::ConnectTo(com::TComPtr<com::IUnknown> server) {
  Disconnect();
  FServer = std::move(server);
  Connect();
}

void TOfficeAppServer::Connect() {
  // FConnected keeps the events from being hooked twice. Without a server nothing is hooked and
  // the flag stays false.
  if (FConnected || !FServer) return;
  ConnectEvents();
  FConnected = true;
}

void TOfficeAppServer::Disconnect() {
  // The flag is cleared and the object released even when events were never hooked, so Disconnect
  // may be called repeatedly, as the destructors do after earlier calls.
  if (FConnected) DisconnectEvents();
  FConnected = false;
  FServer.Reset();
}

TOfficeCommandBars::TOfficeCommandBars(com::TComPtr<TCommandBars> bars) {
  // ConnectTo is called from this derived constructor, so the virtual ConnectEvents reaches this
  // class's override rather than the empty base version.
  ConnectTo(bars.QueryInterface<com::IUnknown>());
}

void TOfficeCommandBars::ConnectEvents() {
  auto bars = Server().QueryInterface<TCommandBars>();
  // If the server lacks the command-bars interface, no sink is made and updates are never
  // received, yet Connect still marks the wrapper connected.
  if (!bars) return;
  // The lambda captures this, so the sink must be disconnected before the wrapper dies; the
  // destructor's Disconnect does that through DisconnectEvents.
  FSink = com::TEventSink(bars->OnUpdate, std::function<void()>([this] {
                            if (OnUpdate) OnUpdate(this);
                          }));
}

TOfficeCommandBarButton::TOfficeCommandBarButton(com::TComPtr<TCommandBarButton> button,
                                                 com::TComPtr<TCommandBarControls> owner, std::function<void()> onClick)
    : FButton(std::move(button)), FOwner(std::move(owner)), FOnClick(std::move(onClick)) {
  // FButton is initialised before the constructor body, so ConnectEvents, reached through
  // ConnectTo, can already read FButton->Click.
  ConnectTo(FButton.QueryInterface<com::IUnknown>());
}

TOfficeCommandBarButton::~TOfficeCommandBarButton() {
  Disconnect();
  // Events are unhooked before the button is taken off the same controls collection it was added
  // to, and only when RemoveOnFree is set and both pointers are present.
  if (RemoveOnFree && FOwner && FButton) FOwner->Remove(FButton.Get());
}

void TOfficeCommandBarButton::ConnectEvents() {
  FSink = com::TEventSink(FButton->Click, std::function<void(TCommandBarButton*, bool&)>(
                                              [this](TCommandBarButton*, bool&) {
                                                // The cancel-default flag is left as it came.
                                                if (FOnClick) FOnClick();
                                              }));
}

void TOfficeCommandBarButton::PasteFace(const std::string& imageName) { FButton->FaceName = imageName; }

void TOfficeCommandBarButton::SetStyle(int32_t style) { FButton->Style = style; }

com::TComPtr<TCommandBars> CommandBarsOf(const com::TComPtr<com::IUnknown>& explorer) {
  auto e = explorer.QueryInterface<outlook::TExplorer>();
  // Anything that is not an explorer yields null instead of throwing.
  return e ? e->CommandBars() : com::TComPtr<TCommandBars>();
}

com::TComPtr<TCommandBarControls> ControlsOf(const com::TVariant& bar) {
  // A bar is tried before a popup; a variant holding neither, such as a button, yields null.
  if (bar.IsEmptyOrNull()) return {};
  if (auto b = bar.AsInterface<TCommandBar>()) return b->Controls();
  if (auto p = bar.AsInterface<TCommandBarPopup>()) return p->Controls();
  return {};
}

com::TComPtr<TCommandBar> GetCommandBar(const com::TComPtr<com::IUnknown>& explorer, const std::string& name) {
  auto bars = CommandBarsOf(explorer);
  if (!bars) return {};
  com::TComPtr<TCommandBar> found;
  // Collections are 1-based, so the loop runs from 1 to Count inclusive. It does not stop at a
  // match, so of two bars with the same name the later one is returned.
  for (int32_t i = 1; i <= bars->Count(); ++i) {
    try {
      auto bar = bars->Item(i);
      if (bar->Name == name) found = bar;
    } catch (const std::exception&) {
      // a bar that cannot be read is skipped
    }
  }
  return found;
}

std::string ListCommandBarNames(const com::TComPtr<com::IUnknown>& explorer) {
  std::string names;
  auto bars = CommandBarsOf(explorer);
  if (!bars) return names;
  for (int32_t i = 1; i <= bars->Count(); ++i) {
    try {
      // Each name gets " | " appended, so bars "Standard" and "Menu Bar" give "Standard | Menu Bar
      // | ". Unreadable bars are skipped without a log entry.
      names += bars->Item(i)->Name + " | ";
    } catch (const std::exception&) {
    }
  }
  return names;
}

com::TComPtr<TCommandBar> AddCommandBar(const com::TComPtr<com::IUnknown>& explorer, const std::string& name) {
  WriteDebugLog("OfficeUtils:AddCommandBar:");
  auto bars = CommandBarsOf(explorer);
  if (!bars) throw com::EOleError(com::E_INVALIDARG, "AddCommandBar: no explorer");
  auto bar = bars->Add(name, officebars::msoBarTop, false, true);
  bar->Visible = true;
  bar->NameLocal = name;
  return bar;
}

com::TComPtr<officebars::TCommandBarControl> FindControl(const com::TComPtr<com::IUnknown>& explorer,
                                                         const std::string& barName, const std::string& caption) {
  auto bars = CommandBarsOf(explorer);
  if (!bars) throw com::EOleError(com::E_INVALIDARG, "FindControl: no explorer");
  // Item(barName) throws through the object model when no bar has that name. This helper itself
  // reports only a missing explorer.
  auto controls = bars->Item(barName)->Controls();
  com::TComPtr<officebars::TCommandBarControl> found;
  for (int32_t i = 1; i <= controls->Count(); ++i) {
    auto c = controls->Item(i);
    if (c->Caption == caption) found = c;
  }
  return found;
}

com::TComPtr<TCommandBarPopup> AddPopup(const com::TComPtr<com::IUnknown>& explorer, const std::string& barName,
                                        const std::string& caption) {
  auto bars = CommandBarsOf(explorer);
  if (!bars) throw com::EOleError(com::E_INVALIDARG, "AddPopup: no explorer");
  // If the new control does not expose the popup interface, null is returned and the control stays
  // on the bar.
  auto popup = bars->Item(barName)->Controls()->Add(officebars::msoControlPopup, true).QueryInterface<TCommandBarPopup>();
  if (!popup) return {};
  popup->Caption = caption;
  popup->Visible = true;
  popup->Tag = caption;
  return popup;
}

bool ButtonExists(const com::TVariant& bar, const std::string& caption) {
  auto controls = ControlsOf(bar);
  if (!controls) return false;
  for (int32_t i = 1; i <= controls->Count(); ++i)
    if (controls->Item(i)->Caption == caption) return true;
  return false;
}

std::unique_ptr<TOfficeCommandBarButton> AddCommandBarButton(const com::TVariant& bar, const std::string& caption,
                                                             bool beginGroup, std::function<void()> onClick) {
  auto controls = ControlsOf(bar);
  if (!controls) return nullptr;
  auto button = controls->Add(officebars::msoControlButton, true).QueryInterface<TCommandBarButton>();
  button->Caption = caption;
  button->Visible = true;
  button->BeginGroup = beginGroup;
  // The generator is seeded once per thread and reused. The tag ends in a number from 0 to
  // 2147483646, so a caption "Scan" can get a tag such as "Scan_104857".
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int32_t> tag(0, 2147483646);
  button->Tag = caption + "_" + std::to_string(tag(random));
  // The wrapper keeps controls as its owner so that RemoveOnFree takes the button off this same
  // collection.
  return std::make_unique<TOfficeCommandBarButton>(button, controls, std::move(onClick));
}

void SetButtonImage(const std::string& imageName, TOfficeCommandBarButton* button) {
  // A null wrapper is ignored; the style is set before the face.
  if (!button) return;
  button->SetStyle(officebars::msoButtonIconAndCaption);
  button->PasteFace(imageName);
}

}  // namespace mailclients
