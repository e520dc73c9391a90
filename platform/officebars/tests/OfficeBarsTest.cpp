// Tests of the command-bar object model.
#include "OfficeBars.h"
#include "Variant.h"

#include <gtest/gtest.h>

using namespace officebars;

namespace {

// A fresh collection holds three built-in bars, found by name or by 1-based index, so index 0 and
// an unknown name both raise; the added bar becomes index 4, and a second bar with the same name
// is refused.
TEST(OfficeBarsTest, StandardBarsAndAdd) {
  auto bars = com::MakeComObject<TCommandBars>();
  EXPECT_EQ(bars->Count(), 3);
  EXPECT_EQ(bars->Item("Context Menu")->Position, msoBarPopup);
  EXPECT_THROW(bars->Item("Mailvane"), com::EOleError);
  EXPECT_THROW(bars->Item(0), com::EOleError);
  // The last argument marks the bar temporary, which is why RemoveTemporary below brings the count
  // back to 3.
  auto bar = bars->Add("Mailvane", msoBarTop, false, true);
  EXPECT_EQ(bars->Item(4), bar);
  EXPECT_THROW(bars->Add("Mailvane", msoBarTop, false, true), com::EOleError);
  bar->Controls()->Add(msoControlButton, true);
  // On a built-in bar only the control added with true goes away on RemoveTemporary, leaving one
  // control.
  bars->Item("Standard")->Controls()->Add(msoControlButton, true);
  bars->Item("Standard")->Controls()->Add(msoControlButton, false);
  bars->RemoveTemporary();
  EXPECT_EQ(bars->Count(), 3);
  EXPECT_EQ(bars->Item("Standard")->Controls()->Count(), 1);
}

TEST(OfficeBarsTest, ControlsAreAskedForByIdentity) {
  auto bar = com::MakeComObject<TCommandBar>();
  auto button = bar->Controls()->Add(msoControlButton, true);
  auto popup = bar->Controls()->Add(msoControlPopup, true);
  // Only the known control types are accepted; the value 4 is rejected.
  EXPECT_THROW(bar->Controls()->Add(static_cast<TControlType>(4), true), com::EOleError);
  // Through a variant, as command-bar objects cross the add-in interface.
  com::TVariant vb(button), vp(popup), vbar(bar);
  // A button or popup answers for its own interface and the shared control one but not for the
  // other kind; a bar answers for TCommandBar but is not a control.
  EXPECT_TRUE(vb.AsInterface<TCommandBarButton>());
  EXPECT_FALSE(vb.AsInterface<TCommandBarPopup>());
  EXPECT_TRUE(vb.AsInterface<TCommandBarControl>());
  EXPECT_TRUE(vp.AsInterface<TCommandBarPopup>());
  EXPECT_FALSE(vp.AsInterface<TCommandBarButton>());
  EXPECT_TRUE(vbar.AsInterface<TCommandBar>());
  EXPECT_FALSE(vbar.AsInterface<TCommandBarControl>());
  EXPECT_EQ(vp.AsInterface<TCommandBarPopup>()->Controls()->Count(), 0);
}

TEST(OfficeBarsTest, ExecuteRaisesClickUnlessHiddenOrDisabled) {
  auto button = com::MakeComObject<TCommandBarButton>();
  int clicks = 0;
  // The handler sets cancel, yet the first Execute still returns true, so cancel does not turn the
  // result false.
  com::TEventSink sink(button->Click, std::function<void(TCommandBarButton*, bool&)>(
                                          [&](TCommandBarButton* sender, bool& cancel) {
                                            EXPECT_EQ(sender, button.Get());
                                            ++clicks;
                                            cancel = true;
                                          }));
  EXPECT_TRUE(button->Execute());
  // A hidden button neither raises Click nor reports success; a disabled one raises no Click
  // either, so only the first Execute is counted.
  button->Visible = false;
  EXPECT_FALSE(button->Execute());
  button->Visible = true;
  button->Enabled = false;
  button->Execute();
  EXPECT_EQ(clicks, 1);
  // After Disconnect the handler is no longer reached, even on a visible, enabled button.
  sink.Disconnect();
  button->Enabled = true;
  button->Execute();
  EXPECT_EQ(clicks, 1);
}

TEST(OfficeBarsTest, FireUpdateReachesHandlers) {
  auto bars = com::MakeComObject<TCommandBars>();
  int updates = 0;
  com::TEventSink sink(bars->OnUpdate, std::function<void()>([&] { ++updates; }));
  // Each FireUpdate reaches each connected handler once.
  bars->FireUpdate();
  bars->FireUpdate();
  EXPECT_EQ(updates, 2);
}

}  // namespace
