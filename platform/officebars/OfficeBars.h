// Office command bars as an object model: the toolbars, popups and buttons
// that an explorer window carries and that add-ins extend.
//
// Each explorer holds one TCommandBars collection. Bars hold controls
// (buttons and popups); popups hold controls of their own. Everything is a
// reference-counted object asked for by identity (QueryInterface with the
// Office interface identifiers), so that it can travel in a variant.
//
// There is no window here: the host program of the mail client shows the
// bars and, like the tests, clicks buttons with Execute() and announces the
// item context menu with FireUpdate(). Indexes are 1-based, as in Office;
// an index or name that does not exist raises EOleError(DISP_E_BADINDEX).
// Objects are used on the host's user-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Com.h"
#include "EventSink.h"

namespace officebars {

using com::TComPtr;

// Office's numbers for positions, control types, button styles and protection.
enum : int32_t {
  msoBarLeft = 0,
  msoBarTop = 1,
  msoBarRight = 2,
  msoBarBottom = 3,
  msoBarFloating = 4,
  msoBarPopup = 5,
};
enum TControlType : int32_t { msoControlButton = 1, msoControlPopup = 10 };
enum : int32_t { msoButtonAutomatic = 0, msoButtonIcon = 1, msoButtonCaption = 2, msoButtonIconAndCaption = 3 };
enum : int32_t { msoBarNoProtection = 0, msoBarNoCustomize = 1 };

class TCommandBar;
class TCommandBarControls;

// Any control on a bar or popup.
class TCommandBarControl : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{000C0308-0000-0000-C000-000000000046}");

  TControlType Type() const { return FType; }
  std::string Caption;
  std::string Tag;
  bool Visible = true;
  bool BeginGroup = false;
  bool Enabled = true;
  bool Temporary = false;

 protected:
  explicit TCommandBarControl(TControlType type) : FType(type) {}
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TControlType FType;
};

// A button. Click is raised by Execute() with (button, cancel default);
// handlers may set the flag, which Execute answers.
class TCommandBarButton : public TCommandBarControl {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{000C030E-0000-0000-C000-000000000046}");
  TCommandBarButton() : TCommandBarControl(msoControlButton) {}

  int32_t Style = msoButtonAutomatic;
  // The button's image: the name of the image resource set on it (there is
  // no clipboard round trip here; the host draws the named image).
  std::string FaceName;

  com::TEventSource<TCommandBarButton*, bool&> Click;
  // What the host does when the user clicks: raises Click unless the button
  // is hidden or disabled. Answers the cancel-default flag.
  bool Execute();

 protected:
  void* FindInterface(const com::TGUID& iid) override;
};

// A popup menu control with controls of its own.
class TCommandBarPopup : public TCommandBarControl {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{000C030A-0000-0000-C000-000000000046}");
  TCommandBarPopup();
  ~TCommandBarPopup() override;
  TComPtr<TCommandBarControls> Controls() const { return FControls; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TCommandBarControls> FControls;
};

class TCommandBarControls : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{000C0306-0000-0000-C000-000000000046}");
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Control `index` (1 to Count).
  TComPtr<TCommandBarControl> Item(int32_t index) const;
  // Appends a new button or popup; other types raise E_INVALIDARG.
  TComPtr<TCommandBarControl> Add(TControlType type, bool temporary);
  // Removes the control (no error when it is not here).
  void Remove(TCommandBarControl* control);

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  std::vector<TComPtr<TCommandBarControl>> FItems;
};

// A toolbar, menu bar or context menu.
class TCommandBar : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{000C0304-0000-0000-C000-000000000046}");
  TCommandBar();

  std::string Name;
  std::string NameLocal;
  bool Visible = false;
  int32_t Position = msoBarTop;
  int32_t RowIndex = 0;
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Protection = msoBarNoProtection;
  bool MenuBar = false;
  bool Temporary = false;
  TComPtr<TCommandBarControls> Controls() const { return FControls; }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  TComPtr<TCommandBarControls> FControls;
};

// An explorer's bars. It starts with the bars every explorer has: "Menu Bar",
// "Standard" and "Context Menu" (the item context menu, a popup bar).
class TCommandBars : public com::TComClass {
 public:
  static constexpr com::TGUID IID = com::TGUID::Parse("{000C0302-0000-0000-C000-000000000046}");
  TCommandBars();

  int32_t Count() const { return static_cast<int32_t>(FBars.size()); }
  TComPtr<TCommandBar> Item(int32_t index) const;
  // The first bar with exactly that name; raises DISP_E_BADINDEX when none.
  TComPtr<TCommandBar> Item(const std::string& name) const;
  // Appends a bar; a bar of that name already there raises E_INVALIDARG.
  TComPtr<TCommandBar> Add(const std::string& name, int32_t position, bool menuBar, bool temporary);
  // Drops the temporary bars and the temporary controls of the others, as
  // Office does when the window closes.
  void RemoveTemporary();

  // Raised before the item context menu is shown (the command bars' OnUpdate).
  com::TEventSource<> OnUpdate;
  void FireUpdate() const { OnUpdate.Fire(); }

 protected:
  void* FindInterface(const com::TGUID& iid) override;

 private:
  std::vector<TComPtr<TCommandBar>> FBars;
};

}  // namespace officebars
