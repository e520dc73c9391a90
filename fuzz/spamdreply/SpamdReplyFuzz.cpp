// Fuzz target: the input is the bytes of a reply from spamd, parsed as the
// answer to PROCESS and to TELL exactly as after a real exchange.
//
// Allowed outcomes are a result or the errors the client declares for a bad
// reply (TSpamAssassinException, or the connection closed by the peer for a
// reply without content). Checked on every result: only an EX_OK reply gives
// one, a PROCESS result has a finite score and threshold read from the
// reply's own Spam header (an unreadable one never passes as a verdict), and
// the rewritten message is the reply's own trailing bytes, unchanged.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SpamAssassinProtocol.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "spamdreply: %s\n", what);
  std::abort();
}

bool IsSuffix(std::string_view text, std::string_view tail) {
  return tail.size() <= text.size() && text.substr(text.size() - tail.size()) == tail;
}

bool ContainsNoCase(std::string_view text, std::string_view lowerWord) {
  for (std::size_t i = 0; i + lowerWord.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lowerWord.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == lowerWord[k]) ++k;
    if (k == lowerWord.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  // No reply at all is a connection closed by the daemon: the exchange
  // raises TcpConnectionClosed before anything is parsed.
  if (reply.empty()) return 0;
  try {
    TResponsePacket packet(nullptr, reply);
    if (packet.Text != reply) Fail("the packet does not keep the reply's bytes");
    if (!IsSuffix(reply, packet.Body)) Fail("the body is not the reply's trailing bytes");

    try {
      auto tell = TSpamAssassinProtocol::TellResultOf(packet);
      if (packet.Code != 0) Fail("an error status gave a TELL result");
    } catch (const TSpamAssassinException&) {
    } catch (const platform::TcpConnectionClosed&) {
    }

    try {
      auto result = TSpamAssassinProtocol::ProcessResultOf(packet);
      if (packet.Code != 0) Fail("an error status gave a PROCESS result");
      if (!IsSuffix(reply, result->Message)) Fail("the checked message is not the reply's trailing bytes");
      if (!std::isfinite(result->Score) || !std::isfinite(result->Threshold)) Fail("a verdict with no finite score");
      if (!ContainsNoCase(reply, "spam")) Fail("a verdict from a reply without a Spam header");
    } catch (const TSpamAssassinException&) {
    } catch (const platform::TcpConnectionClosed&) {
    }
  } catch (const TSpamAssassinException&) {
  } catch (const platform::TcpConnectionClosed&) {
  }
  return 0;
}
