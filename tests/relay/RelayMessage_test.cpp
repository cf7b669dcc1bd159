#include <gtest/gtest.h>

#include <string>

#include "common/NumberDisplayData.h"
#include "platform/TextCodec.h"
#include "relay/RelayServer.h"

namespace rv {
namespace {

std::string Document(const std::string& number, int numType = 0) {
  return "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><number-display-data>"
         "<adaptor-index>1</adaptor-index><year>2026</year><month>12</month><day>18</day>"
         "<dayofweek>5</dayofweek><hour>9</hour><minute>7</minute><numtype>" +
         std::to_string(numType) + "</numtype><number>" + number +
         "</number></number-display-data>";
}

std::string MessageFor(const std::string& number, NumberType numType = ntValidNumber) {
  return BuildRelayMessage(*MakeNumberDisplayData(1, 2026, 12, 18, 5, 9, 7, numType, number));
}

struct TNumberCase {
  const char* Name;
  std::string Number;
  std::string InDocument;  // the number element's content, as Shift_JIS bytes
};

class RelayMessage : public ::testing::TestWithParam<TNumberCase> {};

TEST_P(RelayMessage, IsTheDocumentInShiftJisFollowedByOneZeroByte) {
  const auto& c = GetParam();
  std::string expected = Document(c.InDocument);
  expected += '\0';
  EXPECT_EQ(MessageFor(c.Number), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, RelayMessage,
    ::testing::Values(
        TNumberCase{"Plain", "0312345678", "0312345678"}, TNumberCase{"Empty", "", ""},
        // The record itself holds a double quote as '?'.
        TNumberCase{"Escapes", "a&b<c>\"d'e", "a&amp;b&lt;c&gt;?d'e"},
        TNumberCase{"Japanese", "非通知", "\x94\xF1\x92\xCA\x92\x6D"},
        // Shift_JIS has no such character, and 0xFF is not UTF-8: one "?" each.
        TNumberCase{"NotInShiftJis",
                    "1\xF0\x9F\x93\x9E"
                    "2\xFF"
                    "3",
                    "1?2?3"},
        // A zero byte would end the message inside the document; other controls are not XML.
        TNumberCase{"Controls",
                    std::string("1\0"
                                "2\x01"
                                "3\t4",
                                7),
                    "1?2?3?4"}),  // a record holds no control character at all
    [](const auto& info) { return std::string(info.param.Name); });

TEST(RelayMessageType, CarriesTheLowSevenBitsOfTheNumberType) {
  std::string expected = Document("P", 5);
  expected += '\0';
  EXPECT_EQ(MessageFor("P", static_cast<NumberType>(0x85)), expected);
}

}  // namespace
}  // namespace rv
