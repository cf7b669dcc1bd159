#pragma once

// The calls of the server's call log as its web API gives them (GET /api/calls), read for
// `vanectl calls`. The answer comes from the network: every member is checked for its type, and
// one of the wrong type reads as missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"

namespace rv {

struct TWebCall {
  int64_t Id = -1;
  std::string ReceivedLocal;  // the server's local time, "2027-01-01T21:34:56.789+09:00"
  std::string Name;           // the name the server gives the caller; empty when none
  // The record: adapter, the call's own date and time, the kind and the number.
  TNumberDisplayValues Record;
  std::string Json;  // the call object as one line of JSON, members as the server sent them
};

struct TWebCallsPage {
  std::vector<TWebCall> Calls;  // newest first
  std::optional<int64_t> Next;  // `before` of the following page; none at the end
};

// {"calls":[...],"next":ID|null}; nullopt when the body is not such an object. Entries of the
// list that are not objects are left out.
std::optional<TWebCallsPage> ParseWebCallsPage(std::string_view body);

// The text of an error answer, {"error":"text"}; empty when the body is none.
std::string WebErrorText(std::string_view body);

// A moment of local wall-clock time as one sortable number, YYYYMMDDhhmmss.
using TWallTime = int64_t;

// --since: "YYYY-MM-DD" or "YYYY/MM/DD", optionally followed by " " or "T" and "hh:mm" or
// "hh:mm:ss"; nullopt for anything else or a value out of range.
std::optional<TWallTime> ParseSinceDate(std::string_view text);

// When the call came in, on the server's clock: its receivedLocal, else the record's date and
// time; nullopt when neither tells (a record without a year).
std::optional<TWallTime> CallWallTime(const TWebCall& call);

// "call 123  2027/01/01 21:34  adaptor 0  0312345678  山田太郎": the log's id, then the line of
// `vanectl history`.
std::string FormatWebCallText(const TWebCall& call);

}  // namespace rv
