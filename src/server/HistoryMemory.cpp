/*
 * Answers a memory read from the call log's recent calls, picked by position, or with the record
 * of an empty packet.
 */
#include "server/HistoryMemory.h"

#include <vector>

#include "common/CallPackets.h"
#include "platform/Error.h"
#include "server/CallHistory.h"
#include "server/NumberDisplayAdaptor.h"

namespace rv {

PNumberDisplayData ReadHistoryMemory(ICallHistory* history, int32_t adaptorIndex, int32_t entry,
                                     const TDateTime& today) {
  if (history == nullptr)
    throw EError(kNoMemoryText);
  // Entries 1 to 30 become indexes 0 to 29; 0, negatives and 31 fall through to the empty packet,
  // as does an entry beyond the calls returned.
  if (entry >= 1 && static_cast<size_t>(entry) <= kHistoryMemoryEntries) {
    const std::vector<TLoggedCall> recent = history->Recent(adaptorIndex, kHistoryMemoryEntries);
    const size_t at = static_cast<size_t>(entry) - 1;
    if (at < recent.size()) {
      TNumberDisplayValues values = recent[at].Values;
      values.AdaptorIndex = adaptorIndex;
      return MakeNumberDisplayData(std::move(values));
    }
  }
  const TCallPacket empty = BuildEmptyPacket();
  return PacketToRecord(adaptorIndex, empty.data(), today);
}

}  // namespace rv
