// The small user-interface surface the engine needs: message boxes and check lists.
//
// The engine never draws a window itself. It asks an `IUserInterface` for a
// message box and fills an `ICheckList` for list choices; the Qt front end
// implements both, and tests use the recording implementations below, so
// that everything runs without a display. Flags and answers carry the
// Windows numbers (MB_*, ID*) so callers read like the code they mirror.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Button sets and icons of a message box; combine one of each with '|'.
enum : uint32_t {
  MB_OK = 0x00000000u,
  MB_OKCANCEL = 0x00000001u,
  MB_YESNOCANCEL = 0x00000003u,
  MB_YESNO = 0x00000004u,
  MB_ICONERROR = 0x00000010u,
  MB_ICONQUESTION = 0x00000020u,
  MB_ICONWARNING = 0x00000030u,
  MB_ICONINFORMATION = 0x00000040u,
};

// The button that closed a message box.
enum : int {
  IDOK = 1,
  IDCANCEL = 2,
  IDYES = 6,
  IDNO = 7,
};

class IUserInterface {
 public:
  virtual ~IUserInterface() = default;
  // Shows `text` under `caption` with the buttons and icon of `flags` and
  // waits for the user; returns the ID of the button pressed.
  virtual int MessageBox(const std::string& text, const std::string& caption, uint32_t flags) = 0;
  // Lets the user choose one of `folders` (full folder names, "." between
  // levels) under `caption`; answers its index, or -1 when cancelled. A user
  // interface without a folder picker answers -1.
  virtual int PickFolder(const std::vector<std::string>& folders, const std::string& caption) {
    (void)folders;
    (void)caption;
    return -1;
  }
};

// The process-wide user interface. Until a front end installs one, message
// boxes go to standard error and are answered with IDOK (IDYES for yes/no
// questions), so a headless process never blocks. Set and read it on the
// user-interface thread only. Returns the previous one.
std::shared_ptr<IUserInterface> SetUserInterface(std::shared_ptr<IUserInterface> ui);
IUserInterface& CurrentUserInterface();

// Records every message box and answers with a preset button; for tests.
class TRecordingUserInterface : public IUserInterface {
 public:
  struct TMessage {
    std::string Text;
    std::string Caption;
    uint32_t Flags = 0;
  };
  explicit TRecordingUserInterface(int answer = IDOK) : FAnswer(answer) {}
  int MessageBox(const std::string& text, const std::string& caption, uint32_t flags) override;
  const std::vector<TMessage>& Messages() const { return FMessages; }
  // PickFolder answers the index of the folder named `name` (-1 when it is
  // not offered, or when the name is empty: cancel) and records the offer.
  void SetFolderChoice(std::string name) { FFolderChoice = std::move(name); }
  int PickFolder(const std::vector<std::string>& folders, const std::string& caption) override;
  const std::vector<std::string>& OfferedFolders() const { return FOfferedFolders; }

 private:
  int FAnswer;
  std::string FFolderChoice;
  std::vector<std::string> FOfferedFolders;
  std::vector<TMessage> FMessages;
};

// A list of items with a check box each, as the options dialog shows them.
// Every item shows a text and carries a code that the program reads back.
class ICheckList {
 public:
  virtual ~ICheckList() = default;
  virtual void Clear() = 0;
  // Appends an item, unchecked; returns its index.
  virtual int AddItem(const std::string& text, const std::string& code) = 0;
  virtual int Count() const = 0;
  virtual std::string ItemText(int index) const = 0;
  virtual std::string ItemCode(int index) const = 0;
  virtual bool IsChecked(int index) const = 0;
  virtual void SetChecked(int index, bool checked) = 0;
};

// An ICheckList held in memory; for tests and for code without a window.
// Indexes out of range read as empty and unchecked and are ignored on write.
class TMemoryCheckList : public ICheckList {
 public:
  void Clear() override { FItems.clear(); }
  int AddItem(const std::string& text, const std::string& code) override;
  int Count() const override { return static_cast<int>(FItems.size()); }
  std::string ItemText(int index) const override;
  std::string ItemCode(int index) const override;
  bool IsChecked(int index) const override;
  void SetChecked(int index, bool checked) override;

 private:
  struct TItem {
    std::string Text;
    std::string Code;
    bool Checked = false;
  };
  bool Valid(int index) const { return index >= 0 && index < Count(); }
  std::vector<TItem> FItems;
};

}  // namespace platform
