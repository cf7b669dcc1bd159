#pragma once

// The lines of a FRITZ!Box call monitor (its TCP port 1012 once "#96*5*" switched it on), one
// event a line, fields separated by ';':
//
//   31.12.26 21:34:56;RING;0;0312345678;0987654321;SIP0;        an incoming call rings
//   31.12.26 21:35:01;CALL;1;10;0987654321;0312345678;SIP0;     a call goes out
//   31.12.26 21:35:03;CONNECT;0;10;0312345678;                  a call is answered
//   31.12.26 21:36:10;DISCONNECT;0;67;                          a call ends (seconds)
//
// The date is the router's local time, "dd.mm.yy hh:mm:ss". An incoming call whose caller sent
// no number has an empty caller field.

#include <cstddef>
#include <string>
#include <string_view>

namespace rv {

struct TFritzMonitorEvent {
  enum class EKind { Ring, Call, Connect, Disconnect, Other };
  EKind Kind = EKind::Other;
  // The date and time of the line; DateValid false when they are no valid date and time
  // (every number below is then 0).
  bool DateValid = false;
  int Year = 0;  // four digits (20yy)
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  std::string ConnectionId;
  // RING: the caller (empty: no number), the number called and the line it came in on.
  std::string Caller;
  std::string Called;
  std::string Line;
  // The event's name as the line gave it (for traces of kinds not taken apart).
  std::string Name;
};

// Longest line the call monitor is believed to send, and the bound of every field kept: a line
// longer than kMaxFritzLine is not a monitor line (the reader drops it up to its end).
inline constexpr size_t kMaxFritzLine = 512;
inline constexpr size_t kMaxFritzField = 64;

// Takes one line apart, without its end of line ("\r\n" or "\n"; a trailing '\r' is ignored).
// Total: any bytes give an event; a line with fewer than two fields, or whose second field is
// no known kind, is kind Other. Fields are trimmed, cut to kMaxFritzField bytes, and their
// control characters and double quotes replaced as a record's number has them (SafeNumberText).
TFritzMonitorEvent ParseFritzMonitorLine(std::string_view line);

}  // namespace rv
