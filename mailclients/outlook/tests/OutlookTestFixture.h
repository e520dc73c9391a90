// Shared fixture of the Outlook adapter tests: a temporary Maildir with a
// profile in a temporary registry, the Outlook application on it, and the
// adapter attached to that application.
#pragma once

#include "MailProfile.h"
#include "MailStoreTestSupport.h"
#include "OutlookUtils.h"
#include "TestSupport.h"
#include "Unicode.h"
#include "ZemUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace outlooktest {

// The registry and the diagnostic log go to one temporary home per test
// program (both are decided on first use), removed when the program ends.
inline const std::string& ProcessFolder() {
  static ::testsupport::TTempHome home("mailvane-oltest");
  static const std::string folder = [] {
    std::filesystem::create_directories(home.File("registry"));
    DebugLogEnabled = true;
    return home.Path();
  }();
  return folder;
}

inline std::string ReadLog() {
  std::string bytes;
  ReadFileBytes(ProcessFolder() + "/debug.log", bytes);
  return platform::Utf16LeToUtf8(bytes);
}

inline std::string ToLowerCopy(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class OutlookFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessFolder();
    FProfile.MaildirRoot = FMaildir.Root();
    FProfile.DisplayName = "Ann User";
    FProfile.Address = "ann@example.org";
    FProfile.ContactsFolder = FMaildir.Base() + "/contacts";
    FProfile.ExchangeDirectory["/o=Corp/ou=Exchange/cn=Recipients/cn=bob"] = "bob@corp.example";
    outlook::SaveMailProfile(FProfile, true);
    FApp = outlook::TApplication::Create();
    FUtils = mailclients::TOLUtils::Create(FApp);
    FUtils->QueryPacing = std::chrono::milliseconds(20);
    FStore = FApp->GetNamespace("MAPI")->Context()->Store;
    FLogStart = ReadLog().size();
  }
  void TearDown() override {
    FUtils.Reset();
    FApp.Reset();
  }
  std::string Add(const std::string& folderId, const std::string& subject, bool read = false,
                  const std::string& extra = "", const std::string& body = "Body\n") {
    return FStore->AddMessage(folderId, platform::testsupport::MakeTestMessage(subject, body, extra), read);
  }
  std::string Inbox() { return FStore->Inbox().Id; }
  mailclients::TMailItem Mail(const std::string& id) { return FUtils->GetMailFromID(id); }
  std::string Path(const std::string& id) { return FStore->FindMessage(id)->Path; }
  std::string NewLog() { return ReadLog().substr(FLogStart); }

  platform::testsupport::TTempMaildir FMaildir;
  outlook::TMailProfile FProfile;
  com::TComPtr<outlook::TApplication> FApp;
  com::TComPtr<mailclients::TOLUtils> FUtils;
  std::shared_ptr<platform::TMailStore> FStore;
  size_t FLogStart = 0;
};

}  // namespace outlooktest
