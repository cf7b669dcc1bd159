#pragma once

// Asterisk's manager interface as text: after a one-line banner ("Asterisk Call Manager/5.0.2"),
// messages of "Key: Value" lines, each message ended by an empty line; lines end in "\r\n".
// Responses to actions ("Response: Success", "Message: Authentication accepted") and events
// ("Event: Newchannel", "Channel: PJSIP/trunk-0000002a", "CallerIDNum: 0312345678", ...) share
// that form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/NumberDisplayData.h"

namespace rv {

// One message: its fields in the order they came.
struct TAmiMessage {
  std::vector<std::pair<std::string, std::string>> Fields;
  // The value of the first field named `key` (without regard to case); nullptr without one.
  const std::string* Get(std::string_view key) const;
  std::string Value(std::string_view key) const {
    const std::string* v = Get(key);
    return v ? *v : std::string();
  }
};

// Takes the byte stream of one connection apart into the banner and messages.
//
// Bounded: a line is kept up to kMaxLine bytes (the rest of a longer one is dropped), a message
// up to kMaxFields fields (later ones are dropped), and a message that grows beyond kMaxMessage
// bytes is dropped whole (counted in Dropped). Feeding never keeps more than one unfinished
// line and one unfinished message. One thread.
class TAmiReader {
 public:
  static constexpr size_t kMaxLine = 1024;
  static constexpr size_t kMaxFields = 64;
  static constexpr size_t kMaxMessage = 16384;

  enum class EItem { Banner, Message };

  // Adds bytes and hands each banner and finished message to `take` at once, in order.
  template <typename F>
  void Feed(std::string_view bytes, F&& take) {
    for (char c : bytes) {
      if (c != '\n') {
        if (line_.size() < kMaxLine)
          line_.push_back(c);
        continue;
      }
      if (EndLine())
        take(item_, message_);
    }
  }

  // The first line after a (re)connection is the banner again.
  void Reset();
  const std::string& Banner() const { return banner_; }
  size_t Dropped() const { return dropped_; }

 private:
  // A line has ended: true when it finished an item (item_ tells which; message_ holds it).
  bool EndLine();

  std::string line_;
  bool bannerSeen_ = false;
  std::string banner_;
  TAmiMessage message_;
  TAmiMessage building_;
  size_t buildingBytes_ = 0;
  bool buildingDropped_ = false;
  EItem item_ = EItem::Message;
  size_t dropped_ = 0;
};

// Whether `text` matches `pattern`, whose '*' stands for any run of characters and '?' for one;
// letters compare without regard to case. Total and quadratic at most.
bool AmiPatternMatches(std::string_view pattern, std::string_view text);

// An incoming call as the manager reports a ringing channel.
struct TAmiCall {
  std::string CallId;  // the call's Linkedid (its Uniqueid when there is none): one per call
  NumberType Kind = ntValidNumber;
  std::string Number;  // "P" withheld, empty when the caller sent none
  std::string Name;    // CallerIDName; empty when none, a placeholder, or just the number
};

// The call a message reports, if it reports one: a Newchannel or Newstate event whose
// ChannelStateDesc is Ring or Ringing, whose Context or Channel matches `match` (empty: every
// channel). Names longer than kMaxAmiField are cut, numbers longer than a record's number
// field (20 bytes).
inline constexpr size_t kMaxAmiField = 64;
std::optional<TAmiCall> AmiRingingCall(const TAmiMessage& message, std::string_view match);

}  // namespace rv
