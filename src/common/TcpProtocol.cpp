#include "common/TcpProtocol.h"

#include <cstdio>
#include <limits>

#include "common/TextUtil.h"

namespace rv {
namespace tcpproto {

namespace {
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Separators of a comma text: NUL ends a C string and never reaches here.
bool IsSeparatorBlank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x01 && u <= 0x20;
}
}  // namespace

std::string FormatDateLine(const TDateTime& utc) {
  const char* day = (utc.DayOfWeek >= 0 && utc.DayOfWeek < 7) ? kDayNames[utc.DayOfWeek] : "???";
  const char* month = (utc.Month >= 1 && utc.Month <= 12) ? kMonthNames[utc.Month - 1] : "???";
  char buf[96];
  std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT", day, utc.Day, month,
                utc.Year, utc.Hour, utc.Minute, utc.Second);
  return buf;
}

std::string FormatFailedLine(int32_t code) {
  return "Result: Failed " + std::to_string(code);
}

// The order of the fields is the one ParseNumberData reads back: eight integers, then the number
// as the ninth item. The quotes keep a number with blanks or commas in one item, and an empty
// number still counts as an item.
std::string FormatDataLine(const INumberDisplayData& record) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d,%d,%d,%d,%d,%d,%d,%d,", record.AdaptorIndex(), record.Year(),
                record.Month(), record.Day(), record.DayOfWeek(), record.Hour(), record.Minute(),
                static_cast<int>(record.NumType()));
  std::string line(buf);
  line += '"';
  line += record.Number();
  line += '"';
  return line;
}

// Blanks separate items just as commas do, unless quoted; inside quotes a doubled quote stands for
// one. So 1,"a ""b""", gives three items: 1, a "b" and an empty one. Two commas in a row enclose
// an empty item, and an unclosed quote runs to the end of the text.
std::vector<std::string> ParseCommaText(std::string_view text) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = text.size();
  auto skipBlanks = [&] {
    while (p < n && IsSeparatorBlank(text[p]))
      ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (text[p] == '"') {
      ++p;
      while (p < n) {
        if (text[p] == '"') {
          if (p + 1 < n && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;  // the closing quote
          break;
        }
        item += text[p++];
      }
    } else {
      size_t start = p;
      while (p < n && !IsSeparatorBlank(text[p]) && text[p] != ',')
        ++p;
      item.assign(text.substr(start, p - start));
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (p < n && text[p] == ',') {
      // The loop ends once the last comma is passed, so the empty item after it must be added
      // here. A comma followed by trailing blanks adds none.
      if (p + 1 == n)
        items.emplace_back();  // a comma at the end: one more empty item
      ++p;
      skipBlanks();
    }
  }
  return items;
}

// Takes an optional sign and digits only, without blanks; an empty text or a lone sign fails. On
// failure `value` is left as it was.
bool TryParseDecimal(std::string_view text, int32_t& value) {
  size_t p = 0;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p == text.size())
    return false;
  int64_t v = 0;
  for (; p < text.size(); ++p) {
    char c = text[p];
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
    // The bound is one above the int32 maximum so that the digits of -2147483648 get through; the
    // check after the loop rejects the same digits without a minus. Stopping here also keeps a
    // long run of digits from overflowing v.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1)
      return false;
  }
  if (negative)
    v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t ParseDecimal(std::string_view text, int32_t fallback) {
  int32_t value = fallback;
  return TryParseDecimal(text, value) ? value : fallback;
}

std::string FormatReadCommand(int32_t adaptorIndex, int32_t memoryNo) {
  return std::string(kRead) + " " + std::to_string(adaptorIndex) + "," + std::to_string(memoryNo);
}

std::string FormatWriteCommand(int32_t adaptorIndex, std::string_view text) {
  std::string line = std::string(kWrite) + " " + std::to_string(adaptorIndex) + ",\"";
  line += text;
  line += '"';
  return line;
}

}  // namespace tcpproto

using namespace tcpproto;

// ---- command lines ----

namespace {

struct TCommandWord {
  std::string_view Word;
  TTcpCommandKind Kind;
};
constexpr TCommandWord kCommandWords[] = {
    {kNop, TTcpCommandKind::Nop},           {kRead, TTcpCommandKind::Read},
    {kWrite, TTcpCommandKind::Write},       {kQuit, TTcpCommandKind::Quit},
    {kClList, TTcpCommandKind::ClList},     {kReset, TTcpCommandKind::Reset},
    {kShutdown, TTcpCommandKind::Shutdown},
};

}  // namespace

namespace {

// The characters of an HTTP method word (a token).
bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool IsHttpRequestLine(std::string_view line) {
  const size_t methodEnd = line.find(' ');
  if (methodEnd == 0 || methodEnd == std::string_view::npos)
    return false;
  for (size_t i = 0; i < methodEnd; ++i) {
    if (!IsTokenChar(line[i]))
      return false;
  }
  const std::string_view rest = line.substr(methodEnd + 1);
  const size_t targetEnd = rest.find(' ');
  if (targetEnd == 0 || targetEnd == std::string_view::npos)
    return false;
  for (size_t i = 0; i < targetEnd; ++i) {
    if (IsBlank(rest[i]))
      return false;
  }
  const std::string_view version = rest.substr(targetEnd + 1);
  return version.size() == 8 && StartsWithNoCase(version, "HTTP/1.") && version[7] >= '0' &&
         version[7] <= '9';
}

bool IsHttpHostOrOriginLine(std::string_view line) {
  return StartsWithNoCase(line, "Host:") || StartsWithNoCase(line, "Origin:");
}

// Splits at the first space, so the word ends there and the trimmed rest is the parameter text.
// `params` is reset first, so nothing of an earlier line survives. Words match whole and without
// regard to case.
void ParseCommandLine(const std::string& line, TTcpCommandParams& params) {
  params = TTcpCommandParams{};
  std::string word;
  std::vector<std::string> items;
  size_t space = line.find(' ');
  if (space != std::string::npos) {
    word = line.substr(0, space);
    params.ParamText = Trim(std::string_view(line).substr(space + 1));
    items = ParseCommaText(params.ParamText);
  } else {
    word = line;
  }
  for (const auto& w : kCommandWords) {
    if (EqualsNoCase(word, w.Word)) {
      params.Kind = w.Kind;
      break;
    }
  }
  switch (params.Kind) {
    case TTcpCommandKind::Read:
      if (items.size() < 2) {
        params.ParamError = true;
      } else {
        // -1 serves as the mark for a bad number, so a written -1 is an error too, while other
        // negative values pass on to the caller. Items beyond the second are ignored.
        params.AdaptorIndex = ParseDecimal(items[0], -1);
        params.MemoryNo = ParseDecimal(items[1], -1);
        params.ParamError = params.AdaptorIndex == -1 || params.MemoryNo == -1;
      }
      break;
    case TTcpCommandKind::Write:
      if (items.size() < 2) {
        params.ParamError = true;
      } else {
        params.AdaptorIndex = ParseDecimal(items[0], -1);
        params.ParamError = params.AdaptorIndex == -1;
        params.WriteText = items[1];
      }
      break;
    case TTcpCommandKind::Unknown:
      params.CommandWord = word;
      break;
    default:
      break;
  }
}

// ---- messages of the server ----

bool ParseNumberData(const std::string& line, PNumberDisplayData& numberData) {
  std::vector<std::string> items = ParseCommaText(line);
  if (items.size() != 9)
    return false;
  TNumberDisplayValues v;
  v.AdaptorIndex = ParseDecimal(items[0], 0);
  v.Year = ParseDecimal(items[1], 0);
  v.Month = ParseDecimal(items[2], 0);
  v.Day = ParseDecimal(items[3], 0);
  v.DayOfWeek = ParseDecimal(items[4], -1);
  v.Hour = ParseDecimal(items[5], -1);
  v.Minute = ParseDecimal(items[6], -1);
  // Only the low byte is kept before the cast: 300 becomes 44.
  v.NumType = static_cast<NumberType>(ParseDecimal(items[7], ntNoNumber) & 0xFF);
  v.Number = std::move(items[8]);
  numberData = MakeNumberDisplayData(std::move(v));
  return true;
}

std::optional<TResult<>> ParseResult(const std::string& value) {
  if (EqualsNoCase(value, kSucceeded))
    return TResult<>();
  if (!StartsWithNoCase(value, kFailed))
    return std::nullopt;
  int32_t number = 0;
  if (!TryParseDecimal(TrimView(std::string_view(value).substr(kFailed.size())), number))
    return std::nullopt;
  return TResult<>::Failure(number);
}

bool SplitHeaderLine(const std::string& line, std::string& name, std::string& value) {
  // The first colon divides the line, so a value may hold more of them, as the time in a "Date:"
  // line does.
  size_t colon = line.find(':');
  if (colon == std::string::npos)
    return false;
  name = Trim(std::string_view(line).substr(0, colon));
  value = Trim(std::string_view(line).substr(colon + 1));
  return true;
}

// A message without the command header counts as an event even if it has no event header;
// ReadPhoneDetectEvent reports that case.
TTcpMessageKind ClassifyMessage(const ITcpResponse& message) {
  const TStringProperty* command = message.Headers().Find(std::string(kCommandHeader));
  if (command == nullptr)
    return TTcpMessageKind::Event;
  return StartsWithNoCase(command->Value, kNop) ? TTcpMessageKind::NopResponse
                                                : TTcpMessageKind::CommandResponse;
}

bool ReadPhoneDetectEvent(const ITcpResponse& message, PNumberDisplayData& numberData,
                          std::string& error) {
  const TStringProperty* event = message.Headers().Find(std::string(kEventHeader));
  if (event == nullptr) {
    error = "レスポンスヘッダが不正です。";
    return false;
  }
  if (!StartsWithNoCase(event->Value, kOnPhoneDetect)) {
    error = "未定義イベント： \"" + event->Value + "\"";
    return false;
  }
  if (message.DataLines().empty()) {
    error = "OnPhoneDetect イベントデータエラー";
    return false;
  }
  // Only the first data line is read; further ones are ignored.
  const std::string& line = message.DataLines().front();
  if (!ParseNumberData(line, numberData)) {
    error = "着信電話番号データエラー: " + line;
    return false;
  }
  return true;
}

// Returns null until a message is complete. An empty line ends the headers and two in a row end
// the data: header, empty, data, empty, empty yields the message on the fifth line. Without data
// it takes three empty lines after the headers. A header error skips just that line, whereas a
// terminator error drops the message.
std::shared_ptr<TTcpResponse> TTcpMessageParser::Feed(const std::string& line, std::string& error) {
  error.clear();
  const bool empty = line.empty();
  switch (state_) {
    case TState::MessageStart:
      current_ = std::make_shared<TTcpResponse>();
      if (empty) {
        state_ = TState::Data;
      } else {
        AddHeader(line, error);
        state_ = TState::Headers;
      }
      break;
    case TState::Headers:
      if (empty) {
        state_ = TState::Data;
      } else {
        AddHeader(line, error);
      }
      break;
    case TState::Data:
      if (empty) {
        state_ = TState::DataEnd;
      } else if (current_->DataLines().size() < kMaxLinesPerPart) {
        current_->MutableDataLines().push_back(line);
      }
      break;
    case TState::DataEnd:
      if (empty) {
        state_ = TState::MessageStart;
        // The move leaves current_ null; the next line, in MessageStart, creates a new message
        // before anything uses it.
        return std::move(current_);
      }
      // From here lines are discarded until two empty ones come in a row, the same mark that ends
      // a message; a non-empty line between them starts the wait again.
      state_ = TState::Skipping;
      error = "データ部ターミネータエラー: \"" + line + "\"";
      break;
    case TState::Skipping:
      if (empty)
        state_ = TState::SkippingEnd;
      break;
    case TState::SkippingEnd:
      state_ = empty ? TState::MessageStart : TState::Skipping;
      break;
  }
  return nullptr;
}

void TTcpMessageParser::AddHeader(const std::string& line, std::string& error) {
  std::string name;
  std::string value;
  if (!SplitHeaderLine(line, name, value)) {
    error = "ヘッダエラー: \"" + line + "\"";
    return;
  }
  if (current_->Headers().Count() < static_cast<int32_t>(kMaxLinesPerPart))
    current_->MutableHeaders().Add(name, value);
}
}  // namespace rv
