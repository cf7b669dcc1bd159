#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/CallCommand.h"
#include "ctl/CallFormat.h"

namespace rv {

// The subcommands of vanectl. Each returns the process's exit status: 0 on success, 1 when the
// server or the network refused, 2 for a bad command line. Errors are one line on stderr.

// Which phonebook gives the names: none when Path is empty. A file named on the command line is
// Explicit, and its absence is reported; the default file is used only when it exists.
struct TPhonebookOption {
  std::string Path;
  bool Explicit = false;
};

// The phonebook a user has without naming one: $XDG_CONFIG_HOME/ringvane/phonebook.csv, or
// ~/.config/ringvane/phonebook.csv when XDG_CONFIG_HOME is unset, empty or not absolute; empty
// when neither tells a place. The arguments are the two variables (nullptr when unset).
std::string DefaultPhonebookPath(const char* xdgConfigHome, const char* home);

struct TServerOptions {
  TEndpoint Server{"127.0.0.1", 9876};
  int TimeoutSeconds = 30;
};

// The pause before each new attempt to reach a server that went away: from the first delay on,
// doubled at each attempt up to the longest; back to the first once connected.
class TReconnectDelay {
 public:
  TReconnectDelay(uint32_t firstMs, uint32_t maxMs)
      : firstMs_(firstMs), maxMs_(maxMs < firstMs ? firstMs : maxMs), next_(firstMs) {}
  uint32_t Next();
  void Reset() { next_ = firstMs_; }

 private:
  uint32_t firstMs_;
  uint32_t maxMs_;
  uint32_t next_;
};

struct TWatchOptions {
  bool Tcp = true;
  TEndpoint Server{"127.0.0.1", 9876};
  bool Multicast = false;
  TEndpoint Group{"226.0.0.1", 9876};
  std::string BindAddr;
  bool Json = false;
  uint32_t ReconnectMs = 1000;
  uint32_t ReconnectMaxMs = 30'000;
  uint32_t KeepAliveSeconds = 15;  // NOP after this much quiet, answer expected within as long
  TPhonebookOption Phonebook;
  // A desktop notification for every call (once, however it arrives).
  bool Notify = false;
  // A command for every call (once, however it arrives); none while Argv is empty.
  TCallCommandOptions Exec;
};

struct TMemoryReadOptions {
  int32_t AdaptorIndex = 0;
  int32_t Entry = 1;
  bool Json = false;
  TPhonebookOption Phonebook;
};

struct THistoryOptions {
  int32_t AdaptorIndex = 0;
  int32_t Count = 10;  // entries 1..Count
  bool Json = false;
  TPhonebookOption Phonebook;
};

struct TMemoryWriteOptions {
  int32_t AdaptorIndex = 0;
  std::string Text;
};

struct TSimulateOptions {
  TEndpoint Listen{"127.0.0.1", 9875};
  std::vector<std::string> Calls;
  uint32_t EveryMs = 0;  // 0: each call once
  bool FromStdin = false;
};

int RunWatch(const TWatchOptions& options);
// An empty memory entry is printed as such, with status 0.
int RunRead(const TServerOptions& server, const TMemoryReadOptions& options);
// Memory entries 1..Count, newest first, up to the first empty one (which is not printed).
int RunHistory(const TServerOptions& server, const THistoryOptions& options);
int RunWrite(const TServerOptions& server, const TMemoryWriteOptions& options);
// CLLIST prints one line per client; RESET and SHUTDOWN print nothing on success.
int RunAdmin(const TServerOptions& server, const std::string& command);
int RunSimulate(const TSimulateOptions& options);

// What a failed result code of the server means, for the error line.
std::string ResultCodeMeaning(int32_t code);

}  // namespace rv
