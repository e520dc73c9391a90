// The process-wide user interface, its headless default and the test recorders.
#include "UserInterface.h"

#include <cstdio>

namespace platform {
namespace {

// Headless default: prints the message and takes the affirmative answer.
class TConsoleUserInterface : public IUserInterface {
 public:
  // Writes the message to standard error and answers at once, so a process without a display never
  // waits for a button.
  int MessageBox(const std::string& text, const std::string& caption, uint32_t flags) override {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    // The low four bits of flags select the button set and the icon bits sit above them. For
    // example, MB_YESNO | MB_ICONQUESTION (0x24) masks to 0x04, so the answer is IDYES, while
    // MB_OKCANCEL masks to 0x01 and gets IDOK.
    const uint32_t buttons = flags & 0x0Fu;
    return (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) ? IDYES : IDOK;
  }
};

std::shared_ptr<IUserInterface>& Installed() {
  // A function-local static is created on first use, so the headless default exists before any
  // front end installs its own.
  static std::shared_ptr<IUserInterface> ui = std::make_shared<TConsoleUserInterface>();
  return ui;
}

}  // namespace

std::shared_ptr<IUserInterface> SetUserInterface(std::shared_ptr<IUserInterface> ui) {
  // Null installs a fresh headless default instead, so the installed pointer is never empty and
  // CurrentUserInterface can dereference it.
  if (!ui) ui = std::make_shared<TConsoleUserInterface>();
  // After the swap, `ui` holds the previous interface, which is the value returned.
  Installed().swap(ui);
  return ui;
}

IUserInterface& CurrentUserInterface() { return *Installed(); }

int TRecordingUserInterface::MessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  // Every call is kept in order; the preset answer is returned whatever the flags ask for.
  FMessages.push_back({text, caption, flags});
  return FAnswer;
}

int TMemoryCheckList::AddItem(const std::string& text, const std::string& code) {
  FItems.push_back({text, code, false});
  // After the push, the new item is the last one, so its index is Count() - 1: 0 for the first
  // item, 1 for the second.
  return Count() - 1;
}

std::string TMemoryCheckList::ItemText(int index) const { return Valid(index) ? FItems[index].Text : std::string(); }

std::string TMemoryCheckList::ItemCode(int index) const { return Valid(index) ? FItems[index].Code : std::string(); }

bool TMemoryCheckList::IsChecked(int index) const { return Valid(index) && FItems[index].Checked; }

void TMemoryCheckList::SetChecked(int index, bool checked) {
  if (Valid(index)) FItems[index].Checked = checked;
}

int TRecordingUserInterface::PickFolder(const std::vector<std::string>& folders, const std::string&) {
  // The offer is recorded before the choice is checked, so a cancelled pick still shows what was
  // offered.
  FOfferedFolders = folders;
  // An empty choice means cancel, even if an empty name is among the folders.
  if (FFolderChoice.empty()) return -1;
  // The first match wins when a name is offered twice.
  for (size_t i = 0; i < folders.size(); ++i)
    if (folders[i] == FFolderChoice) return static_cast<int>(i);
  return -1;
}

}  // namespace platform
