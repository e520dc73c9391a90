// Office command-bar helpers of the Outlook adapter: finding and creating
// bars, popups and buttons, button images, and the wrappers that receive the
// command bars' update event and the buttons' clicks.
//
// Command-bar objects come as variants (a bar, a popup or a button) or
// through an explorer (its CommandBars). Errors of the object model (a
// missing bar, a refused Add) propagate as EOleError unless a helper says
// otherwise. Everything runs on the host's user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Com.h"
#include "EventSink.h"
#include "OfficeBars.h"
#include "Outlook.h"
#include "Variant.h"

namespace mailclients {

// Base of the objects that attach to an existing host object and receive
// its events. ConnectTo drops the previous object (and its events) first.
class TOfficeAppServer {
 public:
  virtual ~TOfficeAppServer() = default;
  void ConnectTo(com::TComPtr<com::IUnknown> server);
  // Connects the events of the kept object when not connected yet.
  void Connect();
  // Disconnects the events and releases the object.
  void Disconnect();
  const com::TComPtr<com::IUnknown>& Server() const { return FServer; }
  bool Connected() const { return FConnected; }

 protected:
  // Hooks the events of FServer (called by Connect/ConnectTo); the sinks the
  // override keeps are dropped by DisconnectEvents.
  virtual void ConnectEvents() {}
  virtual void DisconnectEvents() {}

 private:
  com::TComPtr<com::IUnknown> FServer;
  bool FConnected = false;
};

// Receives an explorer's command-bar update event (the item context menu).
class TOfficeCommandBars : public TOfficeAppServer {
 public:
  explicit TOfficeCommandBars(com::TComPtr<officebars::TCommandBars> bars);
  ~TOfficeCommandBars() override { Disconnect(); }
  std::function<void(TOfficeCommandBars* sender)> OnUpdate;

 protected:
  void ConnectEvents() override;
  void DisconnectEvents() override { FSink.Disconnect(); }

 private:
  com::TEventSink FSink;
};

// Receives one button's clicks and calls the add-in's handler; freeing it
// disconnects the button. With `removeOnFree` the button also leaves its
// bar when the wrapper is freed (the context menu's entries, which Office
// drops when the menu closes).
class TOfficeCommandBarButton : public TOfficeAppServer {
 public:
  TOfficeCommandBarButton(com::TComPtr<officebars::TCommandBarButton> button,
                          com::TComPtr<officebars::TCommandBarControls> owner, std::function<void()> onClick);
  ~TOfficeCommandBarButton() override;
  com::TComPtr<officebars::TCommandBarButton> Button() const { return FButton; }
  // The button's image (the named image set directly; see SetButtonImage).
  void PasteFace(const std::string& imageName);
  void SetStyle(int32_t style);
  bool RemoveOnFree = false;

 protected:
  void ConnectEvents() override;
  void DisconnectEvents() override { FSink.Disconnect(); }

 private:
  com::TComPtr<officebars::TCommandBarButton> FButton;
  com::TComPtr<officebars::TCommandBarControls> FOwner;
  std::function<void()> FOnClick;
  com::TEventSink FSink;
};

// The explorer's command bars, or null when the argument is no explorer.
com::TComPtr<officebars::TCommandBars> CommandBarsOf(const com::TComPtr<com::IUnknown>& explorer);
// The controls of a bar or popup held in a variant; null for anything else.
com::TComPtr<officebars::TCommandBarControls> ControlsOf(const com::TVariant& bar);

// The last bar named exactly `name`; null when none.
com::TComPtr<officebars::TCommandBar> GetCommandBar(const com::TComPtr<com::IUnknown>& explorer, const std::string& name);
// "Name | " for every bar, in order.
std::string ListCommandBarNames(const com::TComPtr<com::IUnknown>& explorer);
// A temporary top bar named `name`, visible.
com::TComPtr<officebars::TCommandBar> AddCommandBar(const com::TComPtr<com::IUnknown>& explorer, const std::string& name);
// The last control on bar `barName` captioned exactly `caption`; null when none.
com::TComPtr<officebars::TCommandBarControl> FindControl(const com::TComPtr<com::IUnknown>& explorer,
                                                         const std::string& barName, const std::string& caption);
// A temporary popup on bar `barName`, visible, tagged with its caption.
com::TComPtr<officebars::TCommandBarPopup> AddPopup(const com::TComPtr<com::IUnknown>& explorer,
                                                    const std::string& barName, const std::string& caption);
// True when the bar (or popup) holds a control captioned exactly `caption`;
// false for an empty or null bar.
bool ButtonExists(const com::TVariant& bar, const std::string& caption);
// A temporary button on the bar with caption, begin-group flag and a tag of
// caption, "_" and a random number; its wrapper calls onClick. Null for an
// empty or null bar.
std::unique_ptr<TOfficeCommandBarButton> AddCommandBarButton(const com::TVariant& bar, const std::string& caption,
                                                             bool beginGroup, std::function<void()> onClick);
// Gives the button the named image with style icon-and-caption. Nothing
// without a wrapper. (The image is set directly: no clipboard round trip.)
void SetButtonImage(const std::string& imageName, TOfficeCommandBarButton* button);

}  // namespace mailclients
