// The monitor's message format: fields joined by '\0', and the decoding of a
// client's request.
#include "ServiceWire.h"

namespace platform::servicewire {

// Each field is followed by '\0' except the last, so {"a","b"} becomes "a\0b" and an empty list
// becomes an empty message, which splits back into one empty field.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string message;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) message.push_back('\0');
    message += fields[i];
  }
  return message;
}

std::vector<std::string> SplitFields(std::string_view message) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = message.find('\0', start);
    // No further '\0' means the rest is the last field: "a\0" yields "a" and "", and an empty
    // message yields one empty field, so the result is never empty.
    if (end == std::string_view::npos) {
      fields.emplace_back(message.substr(start));
      return fields;
    }
    fields.emplace_back(message.substr(start, end - start));
    start = end + 1;
  }
}

TClientRequest DecodeClientRequest(const std::vector<std::string>& fields) {
  TClientRequest request;
  // An empty list stays Invalid, which keeps fields[0] below in range.
  if (fields.empty()) return request;
  const std::string& word = fields[0];
  if (word == "QUERY") {
    request.Kind = TClientRequestKind::Query;
  } else if (word == "CONTROL") {
    // A missing code, or one ParseNumber rejects such as "-1" or "4294967296", leaves Kind Invalid
    // and Control at 0.
    if (fields.size() >= 2 && ParseNumber(fields[1], request.Control)) request.Kind = TClientRequestKind::Control;
  } else if (word == "START") {
    request.Kind = TClientRequestKind::Start;
    // Every field after the word is an argument, empty ones included; "START" alone gives no
    // arguments.
    request.Args.assign(fields.begin() + 1, fields.end());
  }
  return request;
}

TClientRequest DecodeClientRequest(std::string_view message) { return DecodeClientRequest(SplitFields(message)); }

const char* ClientRequestWord(TClientRequestKind kind) {
  switch (kind) {
    case TClientRequestKind::Query: return "QUERY";
    case TClientRequestKind::Control: return "CONTROL";
    case TClientRequestKind::Start: return "START";
    case TClientRequestKind::Invalid: break;
  }
  // Reached for Invalid and for any value outside the four enumerators, so the result is always
  // one of the fixed strings.
  return "an invalid request";
}

}  // namespace platform::servicewire
