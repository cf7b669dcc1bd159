#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"
#include "common/TextSeparator.h"
#include "platform/Clock.h"
#include "platform/Error.h"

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

// "READ 0,7": the request line of a memory read, which the server's response echoes.
std::string FormatReadCommand(int32_t adaptorIndex, int32_t memoryNo);
// "WRITE 0,\"text\"": the text as it is, in double quotes.
std::string FormatWriteCommand(int32_t adaptorIndex, std::string_view text);

}  // namespace tcpproto

// ---- Command lines, as the server reads them ----

enum class TTcpCommandKind : uint8_t { Unknown, Nop, Read, Write, Quit, ClList, Reset, Shutdown };

// One parsed command line.
struct TTcpCommandParams {
  TTcpCommandKind Kind = TTcpCommandKind::Unknown;
  std::string ParamText;    // text after the first space, trimmed
  bool ParamError = false;  // READ / WRITE parameters invalid
  std::string CommandWord;  // the word as received (unknown commands only)
  int32_t AdaptorIndex = -1;
  int32_t MemoryNo = -1;
  std::string WriteText;
};

// Parses a line that has already been trimmed. Total: every input gives a result.
void ParseCommandLine(const std::string& line, TTcpCommandParams& params);

// ---- Web requests sent to the command port ----
// A page in a browser on a client's machine can make the browser send an HTTP request to this
// port (fetch, a form), and the server would take its lines for commands. Such a request shows
// by its first line and by the headers every browser sends: Host (every HTTP/1.1 request) and
// Origin (every cross-origin one). Both take a line that has already been trimmed; total.

// "METHOD target HTTP/1.x": a method word of token characters, one space, a target without
// blanks, one space, "HTTP/1." (in any case) and one digit. The method may be any word, also
// a command's: a page may send "SHUTDOWN / HTTP/1.1".
bool IsHttpRequestLine(std::string_view line);
// A header line "Host: ..." or "Origin: ..." (the name in any case).
bool IsHttpHostOrOriginLine(std::string_view line);

// ---- Messages of the server, as the client reads them ----

// Header names of a server message are matched without regard to case.
class TTcpResponseHeaders : public TStringPropertyList {
 public:
  TTcpResponseHeaders() : TStringPropertyList(false) {}
};

// One message of the server: its headers and data lines. Not changed once complete, so one
// thread may parse it and another read it.
class ITcpResponse {
 public:
  virtual ~ITcpResponse() = default;
  virtual const TTcpResponseHeaders& Headers() const = 0;
  virtual const std::vector<std::string>& DataLines() const = 0;
};

class TTcpResponse final : public ITcpResponse {
 public:
  const TTcpResponseHeaders& Headers() const override { return headers_; }
  const std::vector<std::string>& DataLines() const override { return dataLines_; }
  TTcpResponseHeaders& MutableHeaders() { return headers_; }
  std::vector<std::string>& MutableDataLines() { return dataLines_; }

 private:
  TTcpResponseHeaders headers_;
  std::vector<std::string> dataLines_;
};

using PTcpResponse = std::shared_ptr<const ITcpResponse>;

// A data line of an event or a READ response (nine comma-text items) as a call record; false
// unless there are exactly nine items. Items that are not integers take their defaults.
bool ParseNumberData(const std::string& line, PNumberDisplayData& numberData);

// A "Result" header value: "Succeeded" gives success, "Failed <n>" a failure with code n
// (case-insensitive). Nothing when the value is neither.
std::optional<TResult<>> ParseResult(const std::string& value);

// A header line cut at its first colon, name and value trimmed of blanks and control
// characters; false for a line without colon.
bool SplitHeaderLine(const std::string& line, std::string& name, std::string& value);

// What a complete message is to the client: the answer to its keep-alive NOP, the answer to
// another command (it has a "Command" header), or, without a "Command" header, an event.
enum class TTcpMessageKind : uint8_t { NopResponse, CommandResponse, Event };
TTcpMessageKind ClassifyMessage(const ITcpResponse& message);

// The call of an OnPhoneDetect event. False with the text of the fault in `error` when the
// message is no such event or its first data line is no call record.
bool ReadPhoneDetectEvent(const ITcpResponse& message, PNumberDisplayData& numberData,
                          std::string& error);

// Assembles the server's messages from its lines: headers, an empty line, data lines, an empty
// line, an empty line. A line that breaks these rules is reported and, where it leaves the
// message's end unknown, the rest up to the next two empty lines is skipped. One connection's
// lines, in order; owned by one thread.
class TTcpMessageParser {
 public:
  enum class TState : uint8_t {
    MessageStart,  // before the first line of a message
    Headers,
    Data,         // after the empty line that ends the headers
    DataEnd,      // after the empty line that ends the data: the message's last line is due
    Skipping,     // after a broken end: waiting for an empty line
    SkippingEnd,  // one empty line seen while skipping; another one ends the broken message
  };

  // A misbehaving server could send endless header or data lines in one message; only the
  // first data line is ever used, so lines past this many in one part are not kept.
  static constexpr size_t kMaxLinesPerPart = 256;

  // Takes one line without its line end. Returns the message that the line completes, or null;
  // `error` is the text of the fault this line is (empty when none).
  std::shared_ptr<TTcpResponse> Feed(const std::string& line, std::string& error);
  TState State() const { return state_; }

 private:
  void AddHeader(const std::string& line, std::string& error);

  TState state_ = TState::MessageStart;
  std::shared_ptr<TTcpResponse> current_;
};
}  // namespace rv
