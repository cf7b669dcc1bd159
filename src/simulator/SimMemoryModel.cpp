/*
 * Holds the call history in a fixed array and answers memory reads from it. Connection threads
 * post through mailbox_ to target_, whose handler runs HandleMessage on the owner thread, so
 * entries_ needs no lock. Changes go through SetEntry, which normalises the number before it
 * notifies.
 */
#include "simulator/SimMemoryModel.h"

#include <algorithm>
#include <utility>

#include "common/TextUtil.h"
#include "platform/TextCodec.h"

namespace rv {

std::string NumberFieldText(const std::string& typed) {
  std::string text = AsciiNumberForms(typed);
  text.resize(Utf8CutLength(text, kNumberFieldBytes));
  return text;
}

TSimMemoryModel::TSimMemoryModel()
    : target_(std::make_unique<TMessageTarget>(
          [this](const TMessage& message) { HandleMessage(message); })) {
  mailbox_ = std::make_shared<TVComMailbox>(target_.get());
}

TSimMemoryModel::~TSimMemoryModel() {
  // The mailbox holds a raw pointer to target_ and may outlive the model through other shared_ptr
  // holders, so it is detached before the target goes.
  mailbox_->Detach();
  target_.reset();  // drops what is still queued
}

const TSimMemoryEntry& TSimMemoryModel::Entry(int n) const {
  // An n of 0 wraps to a huge index, so at() throws for it as for 31.
  return entries_.at(static_cast<size_t>(n - 1));
}

void TSimMemoryModel::SetEntry(int n, TSimMemoryEntry entry) {
  entry.Number = NumberFieldText(entry.Number);
  entries_.at(static_cast<size_t>(n - 1)) = std::move(entry);
  if (OnEntryChanged)
    OnEntryChanged(n);
}

bool TSimMemoryModel::IsEmpty(int n) const {
  return Trim(Entry(n).Number).empty();
}

void TSimMemoryModel::PushHistory(const std::string& number, const TDateTime& when) {
  // Goes from the oldest end, 29 to 30 first and 1 to 2 last; the other direction would copy entry
  // 1 over all the others. OnEntryChanged fires 30 times per call.
  for (int n = kEntryCount - 1; n >= 1; --n)
    SetEntry(n + 1, entries_[n - 1]);
  SetEntry(1, TSimMemoryEntry{number, when, when});
}

TCallPacket TSimMemoryModel::AnswerFor(int32_t entry) const {
  // The range test must come first, since IsEmpty throws outside 1..30 and the number comes from a
  // peer's request.
  if (entry < 1 || entry > kEntryCount || IsEmpty(entry))
    return BuildEmptyPacket();
  const TSimMemoryEntry& e = Entry(entry);
  TDateTime when = e.Date;
  when.Hour = e.Time.Hour;
  when.Minute = e.Time.Minute;
  when.Second = e.Time.Second;
  when.Millisecond = e.Time.Millisecond;
  return BuildCallPacket(Trim(e.Number), when);
}

void TSimMemoryModel::HandleMessage(const TMessage& message) {
  switch (message.Msg) {
    case kVComMsgMemoryRead: {
      const int32_t entry = static_cast<int32_t>(message.LParam);
      const TCallPacket packet = AnswerFor(entry);
      // The list answers only a connection that is still there.
      if (auto clients = std::static_pointer_cast<TVComClientList>(message.Payload)) {
        // Connection ids start at 1, because target 0 would address every connection.
        clients->SendPacket(static_cast<uint64_t>(message.WParam), packet);
      }
      if (OnMemoryRead)
        OnMemoryRead(entry, packet);
      break;
    }
    case kVComMsgMemoryWrite: {
      // Without a payload the previous text stays and is reported again.
      if (auto text = std::static_pointer_cast<std::string>(message.Payload)) {
        writtenText_ = *text;
      }
      if (OnMemoryWrite)
        OnMemoryWrite(writtenText_);
      break;
    }
    default:
      break;
  }
}

std::string CallNumberText(const std::string& typed) {
  std::string number = AsciiNumberForms(typed);
  // Runs after the ASCII conversion so that full-width hyphens are removed too.
  number.erase(std::remove(number.begin(), number.end(), '-'), number.end());
  return NumberFieldText(Trim(number));
}

void PlaceCall(TSimMemoryModel& model, TVComServer& server, const std::string& number,
               const TDateTime& when) {
  model.PushHistory(number, when);
  server.SendCall(number, when);
}

}  // namespace rv
