/*
 * Feeds single lines of call monitor text straight to the parser, with no socket or service
 * involved, and compares the event that comes back. A table covers the kinds of line, the date
 * check and the three text fields; the date's numbers, the connection id and the size limits are
 * checked after it. Kind and date are judged separately, so a line with an impossible date still
 * has to yield its kind and fields.
 */
#include "server/FritzMonitorLine.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

using EKind = TFritzMonitorEvent::EKind;

TEST(FritzMonitorLine, EventsAndTheirFields) {
  const struct {
    const char* Name;
    std::string Line;
    EKind Kind;
    // False does not reject the line: 29.02.27 names a day that 2027 lacks, yet kind Ring and
    // fields 1, 2 and 3 are still expected.
    bool DateValid;
    // Control characters and double quotes come back as question marks, so 03, ESC, [2J must read
    // 03?[2J.
    const char* Caller;
    const char* Called;
    // Its position depends on the kind: CALL and CONNECT carry an extra field (10 in the rows)
    // after the connection id, which must not be taken for a number.
    const char* LineName;
  } rows[] = {
      {"ring", "01.01.27 08:05:09;RING;0;0312345678;0987654321;SIP0;\r", EKind::Ring, true,
       "0312345678", "0987654321", "SIP0"},
      {"ring without a number", "01.01.27 08:05:09;RING;0;;0987654321;SIP0;", EKind::Ring, true, "",
       "0987654321", "SIP0"},
      {"ring cut short", "01.01.27 08:05:09;RING;0", EKind::Ring, true, "", "", ""},
      {"call out", "01.01.27 08:05:09;CALL;1;10;0987654321;0312345678;SIP0;", EKind::Call, true,
       "0987654321", "0312345678", "SIP0"},
      {"connect", "01.01.27 08:05:09;CONNECT;0;10;0312345678;", EKind::Connect, true, "0312345678",
       "", ""},
      {"disconnect", "01.01.27 08:05:09;DISCONNECT;0;60;", EKind::Disconnect, true, "", "", ""},
      {"29 February of a common year", "29.02.27 08:05:09;RING;0;1;2;3;", EKind::Ring, false, "1",
       "2", "3"},
      {"29 February of a leap year", "29.02.28 08:05:09;RING;0;1;2;3;", EKind::Ring, true, "1", "2",
       "3"},
      {"hour 24", "01.01.27 24:00:00;RING;0;1;2;3;", EKind::Ring, false, "1", "2", "3"},
      {"date with blanks around it", " 01.01.27 08:05:09 ;RING;0;1;2;3;", EKind::Ring, true, "1",
       "2", "3"},
      {"kind in lower case", "01.01.27 08:05:09;ring;0;1;2;3;", EKind::Other, true, "", "", ""},
      {"one field", "RING", EKind::Other, false, "", "", ""},
      {"empty", "", EKind::Other, false, "", "", ""},
      {"control characters", "01.01.27 08:05:09;RING;0;03\x1b[2J;\"x\";SIP0;", EKind::Ring, true,
       "03?[2J", "?x?", "SIP0"},
  };
  for (const auto& row : rows) {
    const TFritzMonitorEvent e = ParseFritzMonitorLine(row.Line);
    EXPECT_EQ(e.Kind, row.Kind) << row.Name;
    EXPECT_EQ(e.DateValid, row.DateValid) << row.Name;
    EXPECT_EQ(e.Caller, row.Caller) << row.Name;
    EXPECT_EQ(e.Called, row.Called) << row.Name;
    EXPECT_EQ(e.Line, row.LineName) << row.Name;
  }
  const TFritzMonitorEvent e = ParseFritzMonitorLine("31.12.26 23:59:58;RING;7;1;2;3;");
  // The two-digit year 26 must come out as 2026.
  EXPECT_EQ((std::array{e.Year, e.Month, e.Day, e.Hour, e.Minute, e.Second}),
            (std::array{2026, 12, 31, 23, 59, 58}));
  EXPECT_EQ(e.ConnectionId, "7");
}

TEST(FritzMonitorLine, FieldsAreBounded) {
  // Longer than a field may be: the excess is cut off and the event is kept.
  const std::string longNumber(5000, '1');
  const TFritzMonitorEvent e =
      ParseFritzMonitorLine("01.01.27 08:05:09;RING;0;" + longNumber + ";" + longNumber + ";");
  EXPECT_EQ(e.Caller.size(), kMaxFritzField);
  EXPECT_EQ(e.Called.size(), kMaxFritzField);
  // Many separators cost no more than the fields looked at.
  EXPECT_EQ(ParseFritzMonitorLine(std::string(100000, ';')).Kind, EKind::Other);
}

}  // namespace
}  // namespace rv
