#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rv {

// One field of a journal entry beyond its message and priority: NAME=value (upper-case ASCII
// name, as the journal wants).
struct TJournalField {
  std::string Name;
  std::string Value;
  bool operator==(const TJournalField&) const = default;
};

// Where entries for the system journal go. The real one is the journal of the service manager;
// tests put a recorder in its place. Any thread; Send never throws and never blocks for long (a
// journal that is not there loses the entry).
class IJournalWriter {
 public:
  virtual ~IJournalWriter() = default;
  // `priority` is a syslog priority (LOG_ERR, LOG_WARNING, ...).
  virtual void Send(int priority, std::string_view message,
                    const std::vector<TJournalField>& fields) noexcept = 0;
};

// The system journal, entries tagged with the program's name (SYSLOG_IDENTIFIER).
std::shared_ptr<IJournalWriter> SystemJournal();

// True when this process's output is the journal's or a service manager started it
// (JOURNAL_STREAM or INVOCATION_ID is set): its reports then belong in the journal. Any thread.
bool UnderJournal();

}  // namespace rv
