#pragma once

// The call-history memory of an adapter whose source keeps none (HasMemory false): a memory read
// is answered from the calls the call log kept for that adapter, a write is refused.

#include <cstddef>
#include <cstdint>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"

namespace rv {

class ICallHistory;

// As many entries as the adapter's own memory holds: entry 1 is the newest call, 30 the oldest.
inline constexpr size_t kHistoryMemoryEntries = 30;

// The refusal of a memory command such an adapter cannot serve: every write, and a read while no
// call log runs.
inline constexpr const char* kNoMemoryText = "このアダプタには履歴メモリがありません。";

// Any thread. Memory entry `entry` (1 .. kHistoryMemoryEntries) of adapter `adaptorIndex` from
// `history`: the entry-th newest call of that adapter as a record, in the layout a memory read
// gives (the nine values; no line name). An entry outside the range, or beyond the calls kept,
// is the empty entry an adapter answers for a slot that holds nothing. Raises EError with
// kNoMemoryText when `history` is null, and passes on what the call log raises.
PNumberDisplayData ReadHistoryMemory(ICallHistory* history, int32_t adaptorIndex, int32_t entry,
                                     const TDateTime& today);

}  // namespace rv
