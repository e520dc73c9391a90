// Fuzz target: the input is one message from a client of the service
// monitor, decoded as the monitor decodes it. Checked: the fields join back
// to the message, and the decoded request says what the fields say (the
// request word, the control code, the start arguments unchanged).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceWire.h"

namespace sw = platform::servicewire;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "servicerequest: %s\n", what);
  std::abort();
}

// The code a CONTROL field stands for, read independently of the decoder:
// 1 to 10 decimal digits, nothing else, at most 2^32 - 1.
bool ReferenceCode(const std::string& field, uint32_t& code) {
  if (field.empty() || field.size() > 10) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  std::from_chars(field.data(), field.data() + field.size(), value);
  if (value > 0xFFFFFFFFu) return false;
  code = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> fields = sw::SplitFields(message);
  if (fields.empty()) Fail("a message gave no fields");
  if (sw::JoinFields(fields) != message) Fail("the fields do not join back to the message");

  const sw::TClientRequest request = sw::DecodeClientRequest(message);
  switch (request.Kind) {
    case sw::TClientRequestKind::Query:
      if (fields[0] != "QUERY") Fail("QUERY decoded from another word");
      break;
    case sw::TClientRequestKind::Control: {
      if (fields[0] != "CONTROL" || fields.size() < 2) Fail("CONTROL decoded without its word and code");
      uint32_t code = 0;
      if (!ReferenceCode(fields[1], code) || code != request.Control) Fail("the control code is not the field's");
      break;
    }
    case sw::TClientRequestKind::Start:
      if (fields[0] != "START") Fail("START decoded from another word");
      if (request.Args != std::vector<std::string>(fields.begin() + 1, fields.end())) Fail("start arguments changed");
      break;
    case sw::TClientRequestKind::Invalid:
      if (fields[0] == "QUERY" || fields[0] == "START") Fail("a valid request decoded as invalid");
      if (fields[0] == "CONTROL" && fields.size() >= 2) {
        uint32_t code = 0;
        if (ReferenceCode(fields[1], code)) Fail("a valid control decoded as invalid");
      }
      break;
  }
  const std::string word = sw::ClientRequestWord(request.Kind);
  if (request.Kind != sw::TClientRequestKind::Invalid && word != fields[0]) Fail("the log word is not the request's");
  return 0;
}
