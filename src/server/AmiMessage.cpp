#include "server/AmiMessage.h"

#include "common/CallPackets.h"
#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Never inside a UTF-8 sequence: names come in the telephone system's own script.
std::string Cut(std::string_view text) {
  return std::string(text.substr(0, Utf8CutLength(text, kMaxAmiField)));
}

// What Asterisk puts in a caller-ID field that holds nothing.
bool IsUnknown(std::string_view text) {
  return text.empty() || EqualsNoCase(text, "<unknown>") || EqualsNoCase(text, "unknown");
}

bool IsWithheld(std::string_view text) {
  return EqualsNoCase(text, "anonymous") || EqualsNoCase(text, "restricted") ||
         EqualsNoCase(text, "private") || EqualsNoCase(text, "withheld");
}

}  // namespace

const std::string* TAmiMessage::Get(std::string_view key) const {
  for (const auto& [k, v] : Fields) {
    if (EqualsNoCase(k, key))
      return &v;
  }
  return nullptr;
}

void TAmiReader::Reset() {
  line_.clear();
  bannerSeen_ = false;
  banner_.clear();
  building_ = {};
  buildingBytes_ = 0;
  buildingDropped_ = false;
}

bool TAmiReader::EndLine() {
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (!bannerSeen_) {
    bannerSeen_ = true;
    banner_ = std::move(line);
    item_ = EItem::Banner;
    return true;
  }
  if (line.empty()) {
    const bool had = !building_.Fields.empty() || buildingDropped_;
    const bool dropped = buildingDropped_;
    message_ = std::move(building_);
    building_ = {};
    buildingBytes_ = 0;
    buildingDropped_ = false;
    if (!had)
      return false;  // blank lines between messages
    if (dropped) {
      ++dropped_;
      return false;
    }
    item_ = EItem::Message;
    return true;
  }
  if (buildingDropped_)
    return false;
  buildingBytes_ += line.size() + 2;
  if (buildingBytes_ > kMaxMessage) {
    buildingDropped_ = true;
    building_.Fields.clear();
    return false;
  }
  const size_t colon = line.find(':');
  // Lines without a key (the output of a command) carry nothing the server reads.
  if (colon == std::string::npos || building_.Fields.size() >= kMaxFields)
    return false;
  building_.Fields.emplace_back(Trim(std::string_view(line).substr(0, colon)),
                                Trim(std::string_view(line).substr(colon + 1)));
  return false;
}

bool AmiPatternMatches(std::string_view pattern, std::string_view text) {
  // Greedy with one back-track point: the last '*' seen takes one more character on a mismatch.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::optional<TAmiCall> AmiRingingCall(const TAmiMessage& message, std::string_view match) {
  const std::string event = message.Value("Event");
  if (!EqualsNoCase(event, "Newchannel") && !EqualsNoCase(event, "Newstate"))
    return std::nullopt;
  const std::string state = message.Value("ChannelStateDesc");
  if (!EqualsNoCase(state, "Ring") && !EqualsNoCase(state, "Ringing"))
    return std::nullopt;
  match = TrimView(match);
  if (!match.empty() && !AmiPatternMatches(match, message.Value("Context")) &&
      !AmiPatternMatches(match, message.Value("Channel")))
    return std::nullopt;
  TAmiCall call;
  call.CallId = Cut(message.Value("Linkedid"));
  if (call.CallId.empty())
    call.CallId = Cut(message.Value("Uniqueid"));
  const std::string number = message.Value("CallerIDNum");
  if (IsUnknown(number)) {
    call.Kind = ntNoNumber;
  } else if (IsWithheld(number)) {
    call.Kind = ntUnnotify;
    call.Number = std::string(1, 'P');
  } else {
    // A record's number holds at most what an adapter's number field does.
    call.Number = number.substr(0, Utf8CutLength(number, callpacket::kNumberSize));
  }
  const std::string name = message.Value("CallerIDName");
  // The placeholders of a withheld or unknown caller are no name.
  if (!IsUnknown(name) && !IsWithheld(name) && name != number)
    call.Name = Cut(name);
  return call;
}

}  // namespace rv
