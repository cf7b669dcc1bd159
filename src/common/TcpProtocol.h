#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"

namespace rv {

// The words and formats of the line protocol between the server and its TCP clients, shared by
// both sides. Every line ends with CR LF. A message is: Date, Server, Command or Event, Result,
// an empty line, zero or more data lines, an empty line, an empty line.
namespace tcpproto {

inline constexpr std::string_view kLineEnd = "\r\n";

// Header names and fixed header lines.
inline constexpr std::string_view kDateHeader = "Date";
inline constexpr std::string_view kServerHeader = "Server";
inline constexpr std::string_view kCommandHeader = "Command";
inline constexpr std::string_view kEventHeader = "Event";
inline constexpr std::string_view kResultHeader = "Result";
inline constexpr std::string_view kServerLine = "Server: Ringvane/1.00";
inline constexpr std::string_view kSucceededLine = "Result: Succeeded";
inline constexpr std::string_view kSucceeded = "Succeeded";
inline constexpr std::string_view kFailed = "Failed";

// Command words (matched without regard to case) and the one event.
inline constexpr std::string_view kNop = "NOP";
inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kWrite = "WRITE";
inline constexpr std::string_view kQuit = "QUIT";
inline constexpr std::string_view kClList = "CLLIST";
inline constexpr std::string_view kReset = "RESET";
inline constexpr std::string_view kShutdown = "SHUTDOWN";
inline constexpr std::string_view kOnPhoneDetect = "OnPhoneDetect";

// Result codes of "Result: Failed %d".
enum TResultCode : int32_t {
  rcShuttingDown = -99,
  rcUndefinedCommand = -2,
  rcNotAdministrator = -1,
  rcInvalidParameters = 1,
  rcIndexOutOfRange = 2,
  rcAdaptorNotOpen = 3,
  rcReadFailed = 4,
  rcWriteFailed = 5,
};

// "Date: Wed, 16 Dec 2026 07:05:09 GMT" for a UTC time; English names whatever the locale.
std::string FormatDateLine(const TDateTime& utc);
// "Result: Failed -2".
std::string FormatFailedLine(int32_t code);
// The data line of a call: eight decimal numbers and the number text in double quotes, exactly
// as stored (quotes inside it are not doubled), separated by commas.
std::string FormatDataLine(const INumberDisplayData& record);

// Reads a comma text: items separated by commas and/or runs of blanks (0x01..0x20); an item that
// begins with a double quote runs to the matching quote, two quotes inside standing for one;
// two commas with nothing between them give an empty item, as does a comma at the end.
std::vector<std::string> ParseCommaText(std::string_view text);

// A decimal integer (optional sign, digits, nothing else, within 32 bits); `fallback` otherwise.
int32_t ParseDecimal(std::string_view text, int32_t fallback);
// The same, telling whether the text was such an integer (`value` is left alone if not).
bool TryParseDecimal(std::string_view text, int32_t& value);

}  // namespace tcpproto
}  // namespace rv
