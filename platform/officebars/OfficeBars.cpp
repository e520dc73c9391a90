// The command-bar object model.
#include "OfficeBars.h"

#include <algorithm>

namespace officebars {
namespace {

// Throws EOleError(DISP_E_BADINDEX). Being noreturn lets Item(name) end without a return.
[[noreturn]] void BadIndex(const std::string& what) { throw com::EOleError(com::DISP_E_BADINDEX, what); }

}  // namespace

void* TCommandBarControl::FindInterface(const com::TGUID& iid) {
  // Answers this when iid names the class, else asks the base. With the chained overrides, a
  // button answers its own IID, the control IID and whatever TComClass answers.
  return iid == IID ? static_cast<TCommandBarControl*>(this) : TComClass::FindInterface(iid);
}

// A hidden or disabled button answers false without firing. All handlers share cancelDefault by
// reference, so the last value written is answered.
bool TCommandBarButton::Execute() {
  bool cancelDefault = false;
  if (!Visible || !Enabled) return cancelDefault;
  Click.Fire(this, cancelDefault);
  return cancelDefault;
}

void* TCommandBarButton::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TCommandBarButton*>(this) : TCommandBarControl::FindInterface(iid);
}

TCommandBarPopup::TCommandBarPopup()
    : TCommandBarControl(msoControlPopup), FControls(com::MakeComObject<TCommandBarControls>()) {}
TCommandBarPopup::~TCommandBarPopup() = default;

void* TCommandBarPopup::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TCommandBarPopup*>(this) : TCommandBarControl::FindInterface(iid);
}

TComPtr<TCommandBarControl> TCommandBarControls::Item(int32_t index) const {
  // 1-based: index 1 is FItems[0], and 0 or anything above Count raises.
  if (index < 1 || index > Count()) BadIndex("CommandBarControls.Item(" + std::to_string(index) + ")");
  return FItems[static_cast<size_t>(index - 1)];
}

// Only buttons and popups are made, and any other type throws before anything is appended. The
// returned pointer shares the control with the collection.
TComPtr<TCommandBarControl> TCommandBarControls::Add(TControlType type, bool temporary) {
  TComPtr<TCommandBarControl> control;
  if (type == msoControlButton)
    control = com::MakeComObject<TCommandBarButton>();
  else if (type == msoControlPopup)
    control = com::MakeComObject<TCommandBarPopup>();
  else
    throw com::EOleError(com::E_INVALIDARG, "CommandBarControls.Add: control type " + std::to_string(type) +
                                                " is not supported");
  control->Temporary = temporary;
  FItems.push_back(control);
  return control;
}

void TCommandBarControls::Remove(TCommandBarControl* control) {
  // Compares raw pointers and drops every entry that matches. A pointer that is not here changes
  // nothing.
  std::erase_if(FItems, [control](const auto& c) { return c.Get() == control; });
}

void* TCommandBarControls::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TCommandBarControls*>(this) : TComClass::FindInterface(iid);
}

TCommandBar::TCommandBar() : FControls(com::MakeComObject<TCommandBarControls>()) {}

void* TCommandBar::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TCommandBar*>(this) : TComClass::FindInterface(iid);
}

// Menu Bar and Standard start visible, and the context menu stays hidden. None is temporary, so
// RemoveTemporary keeps all three.
TCommandBars::TCommandBars() {
  Add("Menu Bar", msoBarTop, true, false)->Visible = true;
  Add("Standard", msoBarTop, false, false)->Visible = true;
  Add("Context Menu", msoBarPopup, false, false);
}

TComPtr<TCommandBar> TCommandBars::Item(int32_t index) const {
  if (index < 1 || index > Count()) BadIndex("CommandBars.Item(" + std::to_string(index) + ")");
  return FBars[static_cast<size_t>(index - 1)];
}

TComPtr<TCommandBar> TCommandBars::Item(const std::string& name) const {
  // A linear search with an exact, case-sensitive comparison.
  for (const auto& bar : FBars)
    if (bar->Name == name) return bar;
  BadIndex("CommandBars.Item(\"" + name + "\"): no such command bar");
}

TComPtr<TCommandBar> TCommandBars::Add(const std::string& name, int32_t position, bool menuBar, bool temporary) {
  // The duplicate check runs before anything is created, so a refused Add leaves the collection
  // unchanged.
  for (const auto& bar : FBars)
    if (bar->Name == name)
      throw com::EOleError(com::E_INVALIDARG, "CommandBars.Add: a command bar named \"" + name + "\" exists");
  auto bar = com::MakeComObject<TCommandBar>();
  bar->Name = name;
  bar->NameLocal = name;
  bar->Position = position;
  bar->MenuBar = menuBar;
  bar->Temporary = temporary;
  FBars.push_back(bar);
  return bar;
}

void TCommandBars::RemoveTemporary() {
  std::erase_if(FBars, [](const auto& b) { return b->Temporary; });
  // Walks each remaining bar's controls from the last to the first, so a removal never shifts an
  // index not yet visited. Only each bar's own controls are checked, not those inside popups.
  for (const auto& bar : FBars) {
    auto controls = bar->Controls();
    for (int32_t i = controls->Count(); i >= 1; --i) {
      auto c = controls->Item(i);
      if (c->Temporary) controls->Remove(c.Get());
    }
  }
}

void* TCommandBars::FindInterface(const com::TGUID& iid) {
  return iid == IID ? static_cast<TCommandBars*>(this) : TComClass::FindInterface(iid);
}

}  // namespace officebars
