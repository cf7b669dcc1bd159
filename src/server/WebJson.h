#pragma once

// The JSON texts of the web API: a call, the adapters' list, an error. The web page, the event
// stream and `vanectl calls` read the same shapes.

#include <cstdint>
#include <string>
#include <vector>

#include "server/AdaptorStatus.h"
#include "server/CallHistory.h"

namespace rv {

// {"id":…,"received":"…Z","receivedLocal":"…+09:00","adapter":…,"port":"…","number":"…",
//  "kind":…,"name":"…","record":{"year":…,"month":…,"day":…,"dayOfWeek":…,"hour":…,"minute":…}}
// Text that is not valid UTF-8 is shown with U+FFFD in place of the bad bytes.
std::string CallJson(const TLoggedCall& call);
// {"calls":[call…],"next":ID|null}
std::string CallPageJson(const std::vector<TLoggedCall>& calls, int64_t next);
// {"adapters":[{"index":…,"port":"…","kind":"…","state":"…"}…]}
std::string AdaptersJson(const std::vector<TAdaptorStatus>& adaptors);
// {"error":"…"}
std::string ErrorJson(const std::string& text);

// A moment (Unix time in milliseconds) in ISO 8601 with milliseconds: in UTC with "Z", and in
// the machine's local zone with its offset ("2027-01-01T21:34:56.789+09:00").
std::string UtcIso8601Ms(int64_t unixMs);
std::string LocalIso8601Ms(int64_t unixMs);

}  // namespace rv
