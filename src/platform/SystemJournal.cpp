/*
 * Turns a log line and its extra fields into "NAME=value" texts and hands them to the systemd
 * journal in one call, through a single writer shared by the whole process. A separate check of
 * the environment tells whether systemd started the program or connected its output to the
 * journal.
 */
#include "platform/SystemJournal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace rv {
namespace {

class TSystemJournal : public IJournalWriter {
 public:
  void Send(int priority, std::string_view message,
            const std::vector<TJournalField>& fields) noexcept override {
    try {
      std::vector<std::string> texts;
      texts.reserve(fields.size() + 3);
      texts.push_back("MESSAGE=" + std::string(message));
      texts.push_back("PRIORITY=" + std::to_string(priority));
      texts.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
      for (const TJournalField& field : fields)
        texts.push_back(field.Name + "=" + field.Value);
      // Built only once texts is complete: each part points into a string there, and a later
      // reallocation would leave those pointers dangling.
      std::vector<iovec> parts(texts.size());
      for (size_t i = 0; i < texts.size(); ++i)
        parts[i] = iovec{texts[i].data(), texts[i].size()};
      sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    } catch (...) {
      // Out of memory: the entry is lost; the log file still has the line.
    }
  }
};

}  // namespace

std::shared_ptr<IJournalWriter> SystemJournal() {
  // Made on the first call; the language makes this initialization safe when several threads
  // arrive together.
  static const std::shared_ptr<IJournalWriter> journal = std::make_shared<TSystemJournal>();
  return journal;
}

bool UnderJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  const char* invocation = std::getenv("INVOCATION_ID");
  // A variable that is set but empty counts as absent.
  return (stream && *stream) || (invocation && *invocation);
}

}  // namespace rv
