// Tests of the run-time library loader against a real shared object.
#include "DynamicLibrary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

TEST(DynamicLibraryTest, LoadsALibraryFindsItsSymbolAndItsFile) {
  platform::TDynamicLibrary library;
  // The test module is loaded by its path.
  ASSERT_TRUE(library.Load(TEST_MODULE_FILE)) << library.LastErrorText();
  auto* answer = reinterpret_cast<int (*)()>(library.Symbol("mailvane_test_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Both sides are canonicalised because the loader's spelling of the path may differ from the one
  // passed, for example when it is relative or goes through a link.
  EXPECT_EQ(std::filesystem::canonical(library.FileName()), std::filesystem::canonical(TEST_MODULE_FILE));
  EXPECT_EQ(library.Symbol("no_such_symbol"), nullptr);
  // On a failed lookup the loader's own message is kept, and it names the symbol.
  EXPECT_NE(library.LastErrorText().find("no_such_symbol"), std::string::npos) << library.LastErrorText();
  library.Free();
  EXPECT_FALSE(library.IsLoaded());
  // After Free, Symbol answers null and sets "no library loaded".
  EXPECT_EQ(library.Symbol("mailvane_test_module_answer"), nullptr);
}

TEST(DynamicLibraryTest, FailuresSayWhy) {
  const std::string notALibrary = std::filesystem::temp_directory_path() / "mailvane-not-a-library.so";
  // A plain text file with a .so name checks that dlopen refuses a file that is not a library.
  std::ofstream(notALibrary) << "just text\n";
  struct TCase {
    const char* Label;
    std::string Path;
  } cases[] = {{"missing file", "/nonexistent/libnothing.so"},
               {"bare name not on the search path", "libmailvane-no-such-library.so.7"},
               {"not a library", notALibrary},
               {"empty name", ""}};
  // Each case uses a fresh object; the empty name is refused before dlopen is called, the others
  // by the loader, and all must leave a reason and an empty file name.
  for (const TCase& c : cases) {
    platform::TDynamicLibrary library;
    EXPECT_FALSE(library.Load(c.Path)) << c.Label;
    EXPECT_FALSE(library.IsLoaded()) << c.Label;
    EXPECT_FALSE(library.LastErrorText().empty()) << c.Label;
    EXPECT_EQ(library.FileName(), "") << c.Label;
  }
  std::remove(notALibrary.c_str());
}

}  // namespace
