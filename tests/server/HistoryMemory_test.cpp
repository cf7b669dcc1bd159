/*
 * Exercises reading a numbered memory entry out of the call log, using an in-memory log that notes
 * what it was asked for. Entry 1 is the newest call; an entry outside the range or beyond the
 * stored calls reads as one fixed empty record, while an absent or failing log raises an
 * exception.
 */
#include "server/HistoryMemory.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/CallHistory.h"

namespace rv {
namespace {

// A call log that holds `Calls` newest first, for one adapter, and answers Recent only.
class TFakeHistory : public ICallHistory {
 public:
  std::vector<TLoggedCall> Calls;
  // Starts at a value no test asks for, so a match proves that Recent was reached.
  int32_t AskedAdaptor = -1;
  size_t AskedLimit = 0;
  bool Fail = false;

  std::vector<TLoggedCall> Page(int64_t, size_t, std::string_view) override { return {}; }
  std::optional<TLoggedCall> Find(int64_t) override { return std::nullopt; }
  std::vector<TLoggedCall> After(int64_t, size_t) override { return {}; }
  std::vector<TLoggedCall> Recent(int32_t adaptorIndex, size_t limit) override {
    if (Fail)
      throw std::runtime_error("database is locked");
    AskedAdaptor = adaptorIndex;
    AskedLimit = limit;
    // The smaller of the two sizes keeps the end iterator inside Calls when fewer calls are stored
    // than asked for.
    std::vector<TLoggedCall> out(Calls.begin(),
                                 Calls.begin() + static_cast<long>(std::min(limit, Calls.size())));
    return out;
  }
  uint64_t Subscribe(TObserver) override { return 0; }
  void Unsubscribe(uint64_t) override {}
};

TLoggedCall Logged(int64_t id, const std::string& number, int32_t minute) {
  TLoggedCall c;
  c.Id = id;
  c.Values = {2, 2026, 12, 18, 5, 9, minute, ntValidNumber, number};
  // Set so that the test can show the name is not carried over: LineName of the record read must
  // stay empty.
  c.Name = "from the book";
  return c;
}

const TDateTime kToday{2026, 12, 18, 10, 0, 0, 0};

TEST(HistoryMemory, EntriesAreTheAdaptersCallsNewestFirstAndOthersAreEmpty) {
  TFakeHistory history;
  // Forty calls are more than the 30 readable entries, so entry 31 has a call behind it and must
  // still read as empty.
  for (int i = 0; i < 40; ++i)
    history.Calls.push_back(Logged(100 - i, "03" + std::to_string(10000000 + i), i % 60));

  PNumberDisplayData first = ReadHistoryMemory(&history, 2, 1, kToday);
  EXPECT_EQ(history.AskedAdaptor, 2);
  EXPECT_EQ(history.AskedLimit, kHistoryMemoryEntries);
  EXPECT_EQ(ValuesOf(*first), history.Calls[0].Values);
  EXPECT_EQ(first->LineName(), "");
  EXPECT_EQ(ValuesOf(*ReadHistoryMemory(&history, 2, 30, kToday)), history.Calls[29].Values);

  const TNumberDisplayValues empty{2, -1, 99, 99, 9, 99, 99, ntNoNumber, ""};
  // Both sides of the range; 257 would turn into entry 1 if the number were cut to eight bits.
  for (int32_t entry : {0, 31, -1, 257})
    EXPECT_EQ(ValuesOf(*ReadHistoryMemory(&history, 2, entry, kToday)), empty) << entry;
  // Beyond the calls kept: empty too.
  history.Calls.resize(3);
  // Entry 4 is within the range, but only three calls are left.
  EXPECT_EQ(ValuesOf(*ReadHistoryMemory(&history, 2, 4, kToday)), empty);
}

TEST(HistoryMemory, WithoutACallLogOrWhenItFailsTheReadRaises) {
  try {
    ReadHistoryMemory(nullptr, 0, 1, kToday);
    // Without this the test would pass when nothing is thrown.
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), kNoMemoryText);
  }
  TFakeHistory failing;
  failing.Fail = true;
  EXPECT_THROW(ReadHistoryMemory(&failing, 0, 1, kToday), std::runtime_error);
}

}  // namespace
}  // namespace rv
