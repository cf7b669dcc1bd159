#include "ctl/Commands.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "common/CallPackets.h"
#include "common/Phonebook.h"
#include "common/TcpProtocol.h"
#include "ctl/CallCommand.h"
#include "ctl/CallNotify.h"
#include "ctl/UserSettings.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/NamedEvent.h"
#include "receiver/MCastNumberReceive.h"
#include "receiver/TcpNumberReceive.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"

namespace rv {
namespace {

constexpr const char* kEmptyNumber =
    "an empty number is not placed (give the caller's number, or P, O, S or C)";

void Error(const std::string& msg) {
  std::fprintf(stderr, "vanectl: %s\n", msg.c_str());
  std::fflush(stderr);
}

void PrintCall(const INumberDisplayData& call, bool json, const TCallNotes& notes) {
  std::string line = json ? FormatCallJson(call, notes) : FormatCallText(call, notes);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The phonebook of one command: read when the command starts and, for a watch, read again when
// the file has changed by the time a call arrives (one stat per call, no thread). What is wrong
// with the file is told on stderr, never fatal: the numbers are then shown without names.
class TCommandPhonebook {
 public:
  explicit TCommandPhonebook(const TPhonebookOption& option) : option_(option) {
    if (!option_.Path.empty()) {
      file_ = std::make_unique<TPhonebookFile>(option_.Path);
      file_->Refresh();
      Report(false);
    }
  }

  // The name for the caller, after looking whether the file changed when `follow` is set.
  std::string NameFor(const INumberDisplayData& call, bool follow) {
    if (!file_)
      return {};
    if (follow && file_->Refresh())
      Report(true);
    return file_->Book().CallerName(call);
  }

  // For a watch: how many names it starts with.
  void Announce() const {
    if (file_ && file_->Error().empty()) {
      std::fprintf(stderr, "vanectl: phonebook %s: %zu names\n", file_->Path().c_str(),
                   file_->Book().Size());
    }
  }

 private:
  void Report(bool again) const {
    const std::string what = "phonebook " + file_->Path();
    if (!file_->Error().empty()) {
      // The default file is used only where it exists.
      if (option_.Explicit || !file_->Missing())
        Error(what + ": " + file_->Error() + "; numbers are shown without names");
      return;
    }
    const TPhonebook& book = file_->Book();
    for (const auto& problem : book.Problems())
      Error(what + " line " + std::to_string(problem.Line) + ": " + problem.Reason +
            " (line skipped)");
    if (book.ProblemCount() > book.Problems().size()) {
      Error(what + ": " + std::to_string(book.ProblemCount() - book.Problems().size()) +
            " more bad lines skipped");
    }
    if (again)
      std::fprintf(stderr, "vanectl: %s read again: %zu names\n", what.c_str(), book.Size());
  }

  TPhonebookOption option_;
  std::unique_ptr<TPhonebookFile> file_;
};

// The name that the desktop notifier of one user's session holds: the user and the session
// bus, hashed to fit the name's limit.
std::string SessionNotifierName() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string where = bus != nullptr ? bus : (runtime != nullptr ? runtime : "");
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(where));
  return "Ringvane notify " + std::to_string(getuid()) + " " + hash;
}

std::string EndpointText(const TEndpoint& ep) {
  return ep.Host + ":" + std::to_string(ep.Port);
}

// The receiver's own codes speak for themselves; any other code is the server's result code of
// a refused command, which is shown with its meaning.
void ReportFailure(const ETcpNumberReceiver& e, const TServerOptions& server) {
  int32_t code = e.ErrorCode();
  if (IsOpenFailure(code)) {
    Error("cannot connect to " + EndpointText(server.Server) + ": " + e.what());
  } else if (IsReceiverError(code)) {
    Error(e.what());
  } else {
    Error(std::string(e.what()) + " (result " + std::to_string(code) + ": " +
          ResultCodeMeaning(code) + ")");
  }
}

// Connects a receiver for one command; AsyncHandling stays false, so nothing runs on the worker
// but the protocol itself.
void OpenReceiver(TTcpNumberReceiver& receiver, const TServerOptions& server) {
  receiver.SetServerAddr(server.Server.Host);
  receiver.SetServerPort(server.Server.Port);
  receiver.SetResponseTimeoutMs(static_cast<uint32_t>(server.TimeoutSeconds) * 1000u);
  receiver.Open();
}

}  // namespace

std::string DefaultPhonebookPath(const char* xdgConfigHome, const char* home) {
  const std::string dir = UserConfigDir(xdgConfigHome, home);
  return dir.empty() ? dir : dir + "phonebook.csv";
}

std::string ResultCodeMeaning(int32_t code) {
  using namespace tcpproto;
  switch (code) {
    case rcShuttingDown:
      return "the server is shutting down";
    case rcUndefinedCommand:
      return "undefined command";
    case rcNotAdministrator:
      return "no administrator rights";
    case rcInvalidParameters:
      return "invalid parameters";
    case rcIndexOutOfRange:
      return "adaptor index out of range";
    case rcAdaptorNotOpen:
      return "the adaptor is not open";
    case rcReadFailed:
      return "the adaptor failed to read the memory entry";
    case rcWriteFailed:
      return "the adaptor failed to write the memory";
    default:
      return "failure";
  }
}

uint32_t TReconnectDelay::Next() {
  const uint32_t delay = next_;
  next_ = next_ >= maxMs_ / 2 ? maxMs_ : next_ * 2;
  return delay;
}

int RunWatch(const TWatchOptions& options) {
  TMainLoop loop({SIGINT, SIGTERM, SIGHUP});  // each one ends the command
  const bool both = options.Tcp && options.Multicast;
  TTcpNumberReceiver tcp;
  TMulticastNumberReceiver mcast;
  std::function<void()> connect;  // (re)connects the TCP watch; set below
  bool connected = false;         // the TCP watch has been connected once
  bool lost = false;              // a lost connection has been told, and not yet "back"
  bool reported = false;          // a failed attempt of this outage has been told
  TReconnectDelay delay(options.ReconnectMs, options.ReconnectMaxMs);
  TCommandPhonebook phonebook(options.Phonebook);
  phonebook.Announce();

  // What a call sets off beyond its line: once per call, however many ways it arrives.
  TCallRepeatFilter repeats;
  std::unique_ptr<TCallNotifier> notifier;
  TNamedEvent notifierName;
  if (options.Notify) {
    // The session may start the notifier twice (its autostart entry and its user unit), and a
    // user may run one in a terminal too: one watcher per session bus shows the calls.
    if (notifierName.Create(SessionNotifierName()) == TNamedEvent::TCreateResult::AlreadyExists)
      Error("another watcher shows this session's calls as notifications; this one prints them");
    else
      notifier = std::make_unique<TCallNotifier>(MakeSessionBusNotifier(), Error);
  }
  std::unique_ptr<TCallCommandRunner> runner;
  if (!options.Exec.Argv.empty())
    runner = std::make_unique<TCallCommandRunner>(loop, options.Exec, Error);

  auto onCall = [&](const INumberDisplayData& call, const char* source, const std::string& from) {
    TCallNotes notes;
    notes.Name = phonebook.NameFor(call, true);
    if (both)
      notes.Source = source;
    PrintCall(call, options.Json, notes);
    if ((notifier || runner) && repeats.FirstTime(call, GetTickCount())) {
      if (notifier)
        notifier->Notify(call, notes.Name);
      if (runner)
        runner->Run(call, notes.Name, from);
    }
  };

  if (options.Multicast) {
    mcast.SetMCastAddr(options.Group.Host);
    mcast.SetBindPort(options.Group.Port);
    mcast.SetBindAddr(options.BindAddr);
    mcast.SetOnPhoneDetect(
        [&](TMulticastNumberReceiver&, const PNumberDisplayData& call, const std::string& addr,
            uint16_t port) { onCall(*call, "multicast", addr + ":" + std::to_string(port)); });
    mcast.SetOnError([](TMulticastNumberReceiver&, const std::string& msg) { Error(msg); });
    try {
      mcast.Open();
    } catch (const std::exception& e) {
      Error(std::string("multicast ") + EndpointText(options.Group) + ": " + e.what());
      return 1;
    }
    std::fprintf(stderr, "vanectl: watching multicast %s\n", EndpointText(options.Group).c_str());
  }

  const std::string server = EndpointText(options.Server);  // outlives the handlers below
  if (options.Tcp) {
    tcp.SetServerAddr(options.Server.Host);
    tcp.SetServerPort(options.Server.Port);
    // A network that drops without a word is noticed by the keep-alive's unanswered NOP.
    tcp.SetKeepAliveInterval(options.KeepAliveSeconds);
    tcp.SetKeepAliveResTimeout(options.KeepAliveSeconds);
    // Ctrl-C also ends a connect to a server host that does not answer.
    tcp.SetOpenCancelFd(loop.SignalFd());
    tcp.SetOnPhoneDetect(
        [&](TTcpNumberReceiver&, const PNumberDisplayData& call) { onCall(*call, "tcp", server); });
    tcp.SetOnError([](TTcpNumberReceiver&, const std::string& msg) { Error(msg); });
    // The server restarts (RESET, an update, a crash) and may start after the watcher: keep
    // connecting, ever less often, and say once that it was lost and once that it is back
    // rather than once per attempt.
    connect = [&] {
      try {
        tcp.Open();
        delay.Reset();
        reported = false;
        if (lost)
          Error("connection to " + server + " back");
        else if (!connected)
          std::fprintf(stderr, "vanectl: watching %s\n", server.c_str());
        connected = true;
        lost = false;
      } catch (const std::exception& e) {
        if (!reported && !lost) {
          Error(server + ": " + e.what() + "; trying again");
          reported = true;
        }
        loop.After(delay.Next(), connect);
      }
    };
    tcp.SetOnClose([&](TTcpNumberReceiver&) {
      Error("connection to " + server + " lost; reconnecting");
      lost = true;
      loop.After(delay.Next(), connect);
    });
    connect();
  }

  loop.Run();
  tcp.Close();
  mcast.Close();
  return 0;
}

// Connects to the server, runs `command` on the connection and turns every failure into the
// one-line error and status 1.
int WithServer(const TServerOptions& server,
               const std::function<int(TTcpNumberReceiver&)>& command) {
  try {
    TTcpNumberReceiver receiver;
    OpenReceiver(receiver, server);
    return command(receiver);
  } catch (const ETcpNumberReceiver& e) {
    ReportFailure(e, server);
  } catch (const std::exception& e) {
    Error(e.what());
  }
  return 1;
}

int RunRead(const TServerOptions& server, const TMemoryReadOptions& options) {
  TCommandPhonebook phonebook(options.Phonebook);
  return WithServer(server, [&](TTcpNumberReceiver& receiver) {
    PNumberDisplayData entry;
    receiver.ReadMemory(options.AdaptorIndex, options.Entry, entry);
    TCallNotes notes;
    notes.Entry = options.Entry;
    notes.Name = phonebook.NameFor(*entry, false);
    PrintCall(*entry, options.Json, notes);
    return 0;
  });
}

int RunHistory(const TServerOptions& server, const THistoryOptions& options) {
  TCommandPhonebook phonebook(options.Phonebook);
  return WithServer(server, [&](TTcpNumberReceiver& receiver) {
    for (int32_t n = 1; n <= options.Count; ++n) {
      PNumberDisplayData entry;
      receiver.ReadMemory(options.AdaptorIndex, n, entry);
      if (IsEmptyMemoryEntry(*entry)) {
        if (n == 1 && !options.Json) {
          std::fprintf(stderr, "vanectl: the memory of adaptor %d holds no calls\n",
                       static_cast<int>(options.AdaptorIndex));
        }
        break;
      }
      TCallNotes notes;
      notes.Entry = n;
      notes.Name = phonebook.NameFor(*entry, false);
      PrintCall(*entry, options.Json, notes);
    }
    return 0;
  });
}

int RunWrite(const TServerOptions& server, const TMemoryWriteOptions& options) {
  // The request carries the text in double quotes with no escape for one inside: the server
  // would write the text up to that quote and the command would still be reported as failed.
  if (options.Text.find('"') != std::string::npos) {
    Error("a memory text cannot hold a double quote");
    return 2;
  }
  return WithServer(server, [&](TTcpNumberReceiver& receiver) {
    receiver.WriteMemory(options.AdaptorIndex, options.Text);
    return 0;
  });
}

int RunAdmin(const TServerOptions& server, const std::string& command) {
  return WithServer(server, [&](TTcpNumberReceiver& receiver) {
    PTcpResponse response = receiver.ExecuteCommand(command);
    const TStringProperty* header = response->Headers().Find(std::string(tcpproto::kResultHeader));
    const std::optional<TResult<>> result =
        header != nullptr ? ParseResult(header->Value) : std::nullopt;
    if (!result) {
      Error(command + ": the server's answer has no readable result");
      return 1;
    }
    if (!result->Ok()) {
      const int32_t code = result->ErrorCode();
      Error(command + " refused (result " + std::to_string(code) + ": " + ResultCodeMeaning(code) +
            ")");
      return 1;
    }
    for (const auto& line : response->DataLines())
      std::fprintf(stdout, "%s\n", line.c_str());
    return 0;
  });
}

int RunSimulate(const TSimulateOptions& options) {
  // The numbers follow the simulator window's rules; an empty one is refused before anything
  // starts, as the window refuses its call button.
  for (const auto& typed : options.Calls) {
    if (CallNumberText(typed).empty()) {
      Error(kEmptyNumber);
      return 2;
    }
  }
  TMainLoop loop({SIGINT, SIGTERM, SIGHUP});  // each one ends the command
  TSimMemoryModel model;
  TVComServer server(model.Mailbox());
  try {
    server.Start(options.Listen.Host, options.Listen.Port);
  } catch (const std::exception& e) {
    Error("simulator on " + EndpointText(options.Listen) + ": " + e.what());
    return 1;
  }
  std::printf("listening on %s:%d\n", server.LocalAddr().c_str(), server.LocalPort());

  model.OnMemoryRead = [&](int32_t entry, const TCallPacket& packet) {
    const std::string number = PacketNumber(packet.data());
    const bool empty = IsEmptyPacket(packet.data());
    std::printf("memory read: entry %d -> %s\n", entry,
                empty ? "(empty)" : (number.empty() ? "(blank number)" : number.c_str()));
  };
  model.OnMemoryWrite = [](const std::string& text) {
    std::printf("memory write: \"%s\"\n", text.c_str());
  };

  auto place = [&](const std::string& typed) {
    const std::string number = CallNumberText(typed);
    if (number.empty()) {
      Error(kEmptyNumber);
      return;
    }
    int clients = server.ClientCount();
    PlaceCall(model, server, number, SystemClock().Now());
    std::printf("call: \"%s\" to %d server connection%s\n", number.c_str(), clients,
                clients == 1 ? "" : "s");
  };

  // The listed calls go out once a server is connected (a call with nobody connected reaches
  // no one); with an interval, the first one interval after that, so that the server's own
  // clients have connected too, and then again and again.
  size_t next = 0;
  bool connectedOnce = false;
  std::function<void()> tick;
  tick = [&] {
    if (next >= options.Calls.size()) {
      if (options.EveryMs == 0)
        return;
      next = 0;
    }
    if (server.ClientCount() == 0) {
      loop.After(100, tick);
      return;
    }
    if (!connectedOnce && options.EveryMs > 0) {
      connectedOnce = true;
      loop.After(options.EveryMs, tick);
      return;
    }
    place(options.Calls[next++]);
    bool more = next < options.Calls.size() || options.EveryMs > 0;
    if (more)
      loop.After(options.EveryMs > 0 ? options.EveryMs : 200, tick);
  };
  if (!options.Calls.empty())
    loop.After(0, tick);

  std::string pending;
  if (options.FromStdin) {
    loop.Watch(STDIN_FILENO, [&] {
      char buf[512];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0)
        return false;  // end of input: keep serving
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        pending.erase(0, eol + 1);
        place(line);
      }
      if (pending.size() > 4096)
        pending.clear();  // no line is that long; drop the junk
      return true;
    });
  }

  loop.Run();
  server.Stop();
  return 0;
}

}  // namespace rv
