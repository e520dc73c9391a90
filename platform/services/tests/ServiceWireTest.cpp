// Tests of the monitor's message format and of the decoding of a client's request.
#include "ServiceWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sw = platform::servicewire;
using namespace std::string_literals;

namespace {

// Both directions of the round trip must hold: a field list survives join then split, and a
// message survives split then join, so leading, trailing and doubled NUL separators keep their
// empty fields; an empty message is one empty field.
TEST(ServiceWire, FieldsSurviveJoinAndSplit) {
  const std::vector<std::vector<std::string>> lists = {
      {""}, {"QUERY"}, {"START", "", "a b", "\n"}, {"", ""}, {"CONTROL", "1", ""}};
  for (const auto& fields : lists) EXPECT_EQ(sw::SplitFields(sw::JoinFields(fields)), fields);
  for (const std::string& message : {""s, "\0"s, "QUERY\0\0x"s, "\0\0"s}) {
    EXPECT_EQ(sw::JoinFields(sw::SplitFields(message)), message);
  }
  EXPECT_EQ(sw::SplitFields("START\0-a\0\0b"s), (std::vector<std::string>{"START", "-a", "", "b"}));
}

TEST(ServiceWire, ClientRequestsDecode) {
  using K = sw::TClientRequestKind;
  struct Case {
    std::string Message;
    K Kind;
    uint32_t Control;
    std::vector<std::string> Args;
  };
  // The control code must be plain decimal within 32 bits. "007" passes but an eleven-digit code
  // is refused even when its value is small. Fields after QUERY's word, or after CONTROL's code,
  // are ignored.
  const std::vector<Case> cases = {
      {"QUERY", K::Query, 0, {}},
      {"QUERY\0extra"s, K::Query, 0, {}},
      {"CONTROL\0" "1"s, K::Control, 1, {}},
      {"CONTROL\0" "4294967295\0x"s, K::Control, 4294967295u, {}},
      {"CONTROL\0" "007"s, K::Control, 7, {}},
      {"START", K::Start, 0, {}},
      {"START\0-x\0\0y z"s, K::Start, 0, {"-x", "", "y z"}},
      // Refused: unknown words, case variants, codes that are no 32-bit decimal.
      {"", K::Invalid, 0, {}},
      {"query", K::Invalid, 0, {}},
      {"QUERY ", K::Invalid, 0, {}},
      {"CONTROL", K::Invalid, 0, {}},
      {"CONTROL\0"s, K::Invalid, 0, {}},
      {"CONTROL\0" "4294967296"s, K::Invalid, 0, {}},
      {"CONTROL\0" "-1"s, K::Invalid, 0, {}},
      {"CONTROL\0" "+1"s, K::Invalid, 0, {}},
      {"CONTROL\0" " 1"s, K::Invalid, 0, {}},
      {"CONTROL\0" "00000000001"s, K::Invalid, 0, {}},
      {"STOP", K::Invalid, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Message));
    const sw::TClientRequest request = sw::DecodeClientRequest(c.Message);
    EXPECT_EQ(request.Kind, c.Kind);
    EXPECT_EQ(request.Control, c.Control);
    EXPECT_EQ(request.Args, c.Args);
  }
  // With no fields at all there is no request word, so the list decodes as invalid.
  EXPECT_EQ(sw::DecodeClientRequest(std::vector<std::string>{}).Kind, K::Invalid);
}

// The logged word depends only on the decoded kind, so client text such as a newline never reaches
// the event log.
TEST(ServiceWire, LogWordNeverCarriesClientBytes) {
  EXPECT_STREQ(sw::ClientRequestWord(sw::DecodeClientRequest("CONTROL\0" "5"s).Kind), "CONTROL");
  EXPECT_STREQ(sw::ClientRequestWord(sw::DecodeClientRequest("evil\nline"s).Kind), "an invalid request");
}

}  // namespace
