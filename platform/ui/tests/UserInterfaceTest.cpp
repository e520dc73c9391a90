// Tests of the process-wide user interface and the in-memory check list.
#include "UserInterface.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(UserInterface, InstalledInterfaceReceivesMessageBoxes) {
  auto recorder = std::make_shared<TRecordingUserInterface>(IDNO);
  auto previous = SetUserInterface(recorder);
  EXPECT_EQ(CurrentUserInterface().MessageBox("text", "caption", MB_YESNO | MB_ICONQUESTION), IDNO);
  // Restoring before the checks means a failing ASSERT cannot leave the recorder installed for
  // later tests.
  SetUserInterface(previous);
  ASSERT_EQ(recorder->Messages().size(), 1u);
  EXPECT_EQ(recorder->Messages()[0].Text, "text");
  EXPECT_EQ(recorder->Messages()[0].Caption, "caption");
  EXPECT_EQ(recorder->Messages()[0].Flags, MB_YESNO | MB_ICONQUESTION);
}

TEST(UserInterface, HeadlessDefaultAnswersWithoutBlocking) {
  // Null installs the headless default. The returned previous interface is put back afterwards.
  auto previous = SetUserInterface(nullptr);
  // MB_OK | MB_ICONERROR masks to button set 0, so the default answers IDOK.
  EXPECT_EQ(CurrentUserInterface().MessageBox("a", "b", MB_OK | MB_ICONERROR), IDOK);
  // A yes/no question gets IDYES, so headless callers take the affirmative branch.
  EXPECT_EQ(CurrentUserInterface().MessageBox("a", "b", MB_YESNO), IDYES);
  SetUserInterface(previous);
}

TEST(MemoryCheckList, KeepsTextCodeAndCheckState) {
  TMemoryCheckList list;
  // Indexes follow the order of addition, starting at 0.
  EXPECT_EQ(list.AddItem("Western", "en"), 0);
  EXPECT_EQ(list.AddItem("Thai", "th"), 1);
  list.SetChecked(1, true);
  // Index 5 is beyond Count() of 2: the write is dropped and a read answers false.
  list.SetChecked(5, true);  // out of range: ignored
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.ItemText(0), "Western");
  EXPECT_EQ(list.ItemCode(1), "th");
  EXPECT_FALSE(list.IsChecked(0));
  EXPECT_TRUE(list.IsChecked(1));
  EXPECT_FALSE(list.IsChecked(5));
  // Clear empties the list, and a later AddItem would start at index 0 again.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}
