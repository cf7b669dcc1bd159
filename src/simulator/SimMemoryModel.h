#pragma once

// The simulated adapter's memory: a call history of 30 entries (1 the newest) and the text of
// the last memory write. No window in it: the simulator's windows show and edit it, a headless
// simulator uses it as it is.
//
// Owner thread only: the model is created on its owner thread, which must pump its
// TMessageQueue (TMessageQueue::Current() at construction); the connection threads' memory read
// and write requests arrive there as messages 0x0500 and 0x0501 through the model's mailbox and
// are answered and recorded on that thread. Observers are called on it too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/CallPackets.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "simulator/VComServer.h"

namespace rv {

// The simulator's number fields (the call number, each memory entry's number) hold what the
// adapter's packet holds: at most kNumberFieldBytes bytes of UTF-8 (a kana is three of them),
// with the full-width digits, hyphens and blanks of Japanese text in their ASCII forms
// (AsciiNumberForms of common/TextUtil.h).
inline constexpr size_t kNumberFieldBytes = callpacket::kNumberSize;
// The text as a number field holds it: in ASCII forms, then cut at kNumberFieldBytes bytes
// between two characters.
std::string NumberFieldText(const std::string& typed);

struct TSimMemoryEntry {
  std::string Number;  // as NumberFieldText holds it; blank = empty entry
  TDateTime Date;      // only the date part is used
  TDateTime Time;      // only the time of day is used
};

class TSimMemoryModel {
 public:
  static constexpr int kEntryCount = 30;

  TSimMemoryModel();
  // Detaches the mailbox first, so requests posted afterwards are dropped.
  ~TSimMemoryModel();
  TSimMemoryModel(const TSimMemoryModel&) = delete;
  TSimMemoryModel& operator=(const TSimMemoryModel&) = delete;

  // Where the server's connection threads post (give it to TVComServer).
  const std::shared_ptr<TVComMailbox>& Mailbox() const { return mailbox_; }

  // n in 1..30.
  const TSimMemoryEntry& Entry(int n) const;
  // The entry's number is kept as NumberFieldText holds it.
  void SetEntry(int n, TSimMemoryEntry entry);
  // The entry's number text, trimmed, is empty.
  bool IsEmpty(int n) const;

  // Entries move down by one (the former entry 30 is lost); entry 1 becomes (number, when).
  void PushHistory(const std::string& number, const TDateTime& when);

  // The answer to a memory read of `entry`: the entry as a call packet (trimmed number, the
  // entry's date with its time of day), or the empty packet for an entry outside 1..30 or one
  // whose number is blank.
  TCallPacket AnswerFor(int32_t entry) const;

  const std::string& WrittenText() const { return writtenText_; }

  // Observers, on the owner thread. OnEntryChanged(n) after entry n changed; OnMemoryRead after
  // a read was answered (entry number, packet sent); OnMemoryWrite after a write was recorded.
  std::function<void(int)> OnEntryChanged;
  std::function<void(int32_t, const TCallPacket&)> OnMemoryRead;
  std::function<void(const std::string&)> OnMemoryWrite;

  // The handler of the two messages (called by the message target; public for windows that
  // route messages themselves).
  void HandleMessage(const TMessage& message);

 private:
  std::array<TSimMemoryEntry, kEntryCount> entries_;
  std::string writtenText_;
  std::shared_ptr<TVComMailbox> mailbox_;
  std::unique_ptr<TMessageTarget> target_;
};

// The number a call goes out with, from what its user typed: in ASCII forms, without its '-' and
// then trimmed, so blanks that stood beside a hyphen ("03-1234 -") are not sent, and cut as a
// number field is, so what is recorded and shown is what the packet holds. Empty when nothing is
// left; such a call is refused (an empty number tells no caller).
std::string CallNumberText(const std::string& typed);

// A simulated incoming call: recorded as entry 1 first, so a server that reads entry 1 right
// after the call gets it, then sent to every connection. Owner thread.
void PlaceCall(TSimMemoryModel& model, TVComServer& server, const std::string& number,
               const TDateTime& when);

}  // namespace rv
