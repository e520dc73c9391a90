// The spam test: PROCESS with the verdict rewrite, TELL, the report header.
#include "ZEMSpamTest.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "AsciiText.h"
#include "TcpClient.h"
#include "ZemUtils.h"

namespace {

std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// The shortest text that reads back as `value`, always with a point.
std::string ShortestDecimal(double value) {
  char buffer[64];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, ptr);
}

}  // namespace

TZEMSpamTest::TZEMSpamTest(std::string server, int port, int timeoutMs)
    : FProtocol(server.empty() ? std::string("localhost") : std::move(server), port, timeoutMs) {}

void TZEMSpamTest::SetUser(const std::string& name) { FProtocol.User = name; }

bool TZEMSpamTest::Process(std::string_view text, bool applyThreshold) {
  TSpamAssassinProcessArgs args;
  args.Message.assign(text);
  std::unique_ptr<TSpamAssassinProcessResult> result;
  try {
    result = FProtocol.Process(args);
  } catch (const platform::TcpConnectTimeout& e) {
    WriteDebugLog("TZEMSpamTest.Process: connect time-out", &e);
    return false;
  } catch (const platform::TcpReadTimeout& e) {
    WriteDebugLog("TZEMSpamTest.Process: read time-out", &e);
    return false;
  }
  FScore10 = 10.0 * result->Score;
  FProcessedText = std::move(result->Message);
  // Compared in tenths, exactly as the scan compares Score10 with its
  // threshold setting, so the rewritten header never contradicts the action
  // taken on the message (a score equal to the threshold is ham in both).
  if (applyThreshold) RewriteStatus(FScore10 > Threshold * 10.0, Threshold);
  return true;
}

void TZEMSpamTest::RewriteStatus(bool isSpam, double threshold) {
  if (FProcessedText.empty()) return;
  const std::string required = ShortestDecimal(threshold);
  FProcessedText = RegExReplaceText(FProcessedText, R"(required=\s*(\d+\.\d+))", "required=" + required);
  FProcessedText = RegExReplaceText(FProcessedText, R"(X-Spam-Status:\s+(NO|No|no|YES|Yes|yes))",
                                    std::string("X-Spam-Status: ") + (isSpam ? "Yes" : "No"));
}

bool TZEMSpamTest::Learn(std::string_view text, bool isSpam) {
  try {
    TSpamAssassinTellArgs args;
    args.Message.assign(text);
    args.SetTellAction(isSpam ? tellLearnSpam : tellLearnHam);
    return FProtocol.Tell(args)->DidSet;
  } catch (const std::exception& e) {
    WriteDebugLog("TZEMSpamTest.Learn", &e);
    return false;
  }
}

std::string TZEMSpamTest::GetReport() const { return GetHeaderValue(FProcessedText, "X-Spam-Report"); }

std::string TZEMSpamTest::GetHeaderValue(std::string_view messageText, std::string_view fieldName) {
  // Walk the lines of the header block; the block ends at the first empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= messageText.size(); ++i) {
    if (i == messageText.size() || messageText[i] == '\n' || messageText[i] == '\r') {
      std::string_view line = messageText.substr(start, i - start);
      if (line.empty()) break;
      lines.push_back(line);
      if (i < messageText.size() && messageText[i] == '\r' && i + 1 < messageText.size() &&
          messageText[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : lines[i].substr(0, colon);
    if (colon == std::string_view::npos || !ascii::EqualsNoCase(name, fieldName)) continue;
    std::string value(lines[i].substr(colon + 1));
    while (i + 1 < lines.size() && (lines[i + 1].front() == ' ' || lines[i + 1].front() == '\t')) {
      ++i;
      value = std::string(TrimControl(value)) + " " + std::string(TrimControl(lines[i]));
    }
    return std::string(TrimControl(value));
  }
  return {};
}
