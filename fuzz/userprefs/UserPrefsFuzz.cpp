// Fuzz target: the input is the bytes of a user_prefs file. It is loaded and
// saved; the saved text is loaded into a fresh object and saved again. The
// format keeps only what it understands (it is lossy by design), so the first
// save may differ from the input, but what was saved once must come back
// unchanged: the second save must give exactly the text of the first.
// Everything happens in memory (LoadFromBytes, SaveToContent); no file is
// written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SpamAssassinConfigFile.h"

namespace {

void PrintEscaped(const char* label, const std::string& text) {
  std::fprintf(stderr, "%s (%zu bytes):\n", label, text.size());
  for (unsigned char c : text) {
    if (c == '\n')
      std::fputs("\\n\n", stderr);
    else if (c < 32 || c >= 127 || c == '\\')
      std::fprintf(stderr, "\\x%02X", c);
    else
      std::fputc(c, stderr);
  }
  std::fputc('\n', stderr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  TSpamAssassinConfigFile first;
  first.LoadFromBytes(input);
  const std::string save1 = first.SaveToContent();

  TSpamAssassinConfigFile second;
  second.LoadFromBytes(save1);
  const std::string save2 = second.SaveToContent();

  if (save1 != save2) {
    PrintEscaped("first save", save1);
    PrintEscaped("second save", save2);
    std::fputs("userprefs: the second save differs from the first\n", stderr);
    std::abort();
  }
  return 0;
}
