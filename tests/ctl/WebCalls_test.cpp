/*
 * Checks how a page of calls is read from JSON, turned into a line of text and given a time. The
 * cases feed JSON text to ParseWebCallsPage, then hand the resulting TWebCall to FormatWebCallText
 * or CallWallTime. A member that cannot be used leaves its default in the call, while a body that
 * is not a page gives no result at all. ParseSinceDate and CallWallTime both give a TWallTime, a
 * plain number.
 */
#include "ctl/WebCalls.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

// Adjacent literals join without a space or line end between them; the Json member is later
// compared with this text byte for byte.
const char* const kCall =
    R"({"id":123,"received":"2027-01-01T12:34:56.789Z",)"
    R"("receivedLocal":"2027-01-01T21:34:56.789+09:00","adapter":1,"port":"127.0.0.1:9000",)"
    R"("number":"0312345678","kind":0,"name":"山田太郎","record":{"year":2027,"month":1,"day":1,)"
    R"("dayOfWeek":5,"hour":21,"minute":34}})";

TEST(WebCalls, APageGivesEveryCallWithItsRecordAndTheNextPage) {
  auto page = ParseWebCallsPage(std::string(R"({"calls":[)") + kCall + R"(],"next":122})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Calls.size(), 1u);
  EXPECT_EQ(page->Next, 122);
  const TWebCall& call = page->Calls[0];
  EXPECT_EQ(call.Id, 123);
  EXPECT_EQ(call.Name, "山田太郎");
  // The record gathers values from both levels of the JSON: adapter, number and kind from the
  // call, the date and time from its "record" object.
  EXPECT_EQ(call.Record,
            (TNumberDisplayValues{1, 2027, 1, 1, 5, 21, 34, ntValidNumber, "0312345678"}));
  EXPECT_EQ(FormatWebCallText(call), "call 123  2027/01/01 21:34  adaptor 1  0312345678  山田太郎");
  // The JSON line is the call as the server gave it.
  EXPECT_EQ(call.Json, kCall);

  auto last = ParseWebCallsPage(R"({"calls":[],"next":null})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Calls.empty());
  EXPECT_FALSE(last->Next);
}

TEST(WebCalls, MembersOfTheWrongTypeReadAsMissing) {
  auto page = ParseWebCallsPage(
      R"({"calls":[7,"x",{"id":"9","number":5,"kind":"1","name":["a"],"adapter":1e3,)"
      R"("record":{"year":"2027","month":99999999999,"day":-1,"hour":null}}],"next":"5"})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Calls.size(), 1u);  // the entries that are not objects are left out
  EXPECT_FALSE(page->Next);
  const TWebCall& call = page->Calls[0];
  EXPECT_EQ(call.Id, -1);
  EXPECT_EQ(call.Name, "");
  // Adapter and day of the week fall back to 0, the other date parts to -1. An adapter of 1e3
  // counts as missing although its value is 1000, and so does a month too large for 32 bits.
  EXPECT_EQ(call.Record, (TNumberDisplayValues{0, -1, -1, -1, 0, -1, -1, ntError, ""}));
  EXPECT_EQ(FormatWebCallText(call), "call  -1  ----/--/-- --:--  adaptor 0  エラー");
  EXPECT_FALSE(CallWallTime(call));
}

TEST(WebCalls, WhatIsNoPageIsRefused) {
  for (const char* body : {"", "null", "[]", R"({"calls":{}})", R"({"call":[]})", R"({"calls":[)",
                           "{\"calls\":[\"\xFF\"]}"}) {
    EXPECT_FALSE(ParseWebCallsPage(body)) << body;
  }
  EXPECT_EQ(WebErrorText(R"({"error":"the call log is not enabled"})"),
            "the call log is not enabled");
  EXPECT_EQ(WebErrorText("<html>503</html>"), "");
}

TEST(WebCalls, AHostileNumberOrNameCannotControlTheTerminal) {
  auto page = ParseWebCallsPage(
      R"({"calls":[{"id":1,"kind":0,"number":"03\u001b]0;x\u0007","name":"\u001b[2J<b>"}]})");
  ASSERT_TRUE(page);
  const std::string line = FormatWebCallText(page->Calls[0]);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  // Only the control characters go; printable text such as <b> stays as it is.
  EXPECT_NE(line.find("<b>"), std::string::npos) << line;
  // The JSON line keeps them, escaped.
  EXPECT_NE(page->Calls[0].Json.find("\\u001b"), std::string::npos) << page->Calls[0].Json;
}

TEST(WebCalls, SinceDates) {
  // The value is the decimal digits YYYYMMDDhhmmss, with parts not given as zero: "2027-01-01
  // 21:34" becomes 20270101213400.
  const std::pair<const char*, TWallTime> good[] = {
      {"2027-01-01", 20270101000000},          {"2027/01/01", 20270101000000},
      {"2027-01-01 21:34", 20270101213400},    {"2027-01-01T21:34:56", 20270101213456},
      {"2026-12-31 23:59:59", 20261231235959},
  };
  for (const auto& [text, value] : good)
    EXPECT_EQ(ParseSinceDate(text), value) << text;
  // Refused here are one-digit months, mixed separators, values out of range, an hour without
  // minutes, and text after the time.
  for (const char* text : {"", "2027-1-1", "2027-01/01", "2027-13-01", "2027-01-00",
                           "2027-01-01 24:00", "2027-01-01 12:60", "2027-01-01 12", "yesterday",
                           "2027-01-01 12:00:00Z", "2027-01-01  12:00"}) {
    EXPECT_FALSE(ParseSinceDate(text)) << text;
  }
}

TEST(WebCalls, ACallsTimeIsTheServersLocalTimeElseItsRecords) {
  TWebCall call;
  call.ReceivedLocal = "2027-01-01T21:34:56.789+09:00";
  call.Record = TNumberDisplayValues{0, 2026, 12, 31, 4, 1, 2, ntValidNumber, "1"};
  // The digits are taken as written: the fraction is dropped and the +09:00 offset is not applied.
  EXPECT_EQ(CallWallTime(call), 20270101213456);
  call.ReceivedLocal = "soon";
  // An unreadable text falls back on the record, which has no seconds, so 01:02 ends in 010200.
  EXPECT_EQ(CallWallTime(call), 20261231010200);
}

}  // namespace
}  // namespace rv
