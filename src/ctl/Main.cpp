// vanectl: the command-line client of Ringvane. Watches calls, reads and writes adapter memory
// and runs the administrator commands through the server, and simulates an adapter.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/NumberDisplayData.h"
#include "common/Version.h"
#include "ctl/CallFormat.h"
#include "ctl/Commands.h"

int main(int argc, char** argv) {
  using namespace rv;
  // Calls are printed as they arrive, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  CLI::App app{"vanectl: watch calls, use adapter memory and administer a Ringvane server"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionLine("vanectl"));

  const std::string defaultServer = "127.0.0.1:9876";
  TServerOptions server;
  std::string serverText = defaultServer;
  auto addServer = [&](CLI::App* sub) {
    sub->add_option("--server", serverText, "server address and port, HOST:PORT")
        ->capture_default_str();
    sub->add_option("--timeout", server.TimeoutSeconds, "seconds to wait for the answer")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
  };

  // --phonebook FILE, or the user's default file where there is one.
  TPhonebookOption phonebook{
      DefaultPhonebookPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")), false};
  std::string phonebookText;
  std::vector<CLI::Option*> phonebookOpts;
  auto addPhonebook = [&](CLI::App* sub) {
    phonebookOpts.push_back(sub->add_option(
        "--phonebook", phonebookText,
        "CSV file of number,name lines giving the names shown beside the numbers (default: " +
            (phonebook.Path.empty() ? std::string("none") : phonebook.Path) +
            ", when it exists; \"\" for none)"));
  };

  TWatchOptions watch;
  std::string multicastText;
  auto* watchCmd = app.add_subcommand("watch", "print every call as it arrives (Ctrl-C ends)");
  auto* serverOpt =
      watchCmd->add_option("--server", serverText, "watch the server's TCP events, HOST:PORT");
  auto* multicastOpt =
      watchCmd
          ->add_option("--multicast", multicastText,
                       "watch the multicast datagrams of GROUP:PORT (default 226.0.0.1:9876)")
          ->expected(0, 1);
  watchCmd->add_option("--bind", watch.BindAddr,
                       "local interface address for the multicast group (default: any)");
  watchCmd->add_flag("--json", watch.Json,
                     "one JSON object per line with the nine values (and \"Name\" when known)");
  addPhonebook(watchCmd);

  TMemoryReadOptions read;
  auto* readCmd = app.add_subcommand("read", "read one call-history entry of an adapter");
  readCmd->add_option("INDEX", read.AdaptorIndex, "adapter index (0 = the first)")->required();
  readCmd->add_option("ENTRY", read.Entry, "memory entry number (1 = the newest)")->required();
  readCmd->add_flag("--json", read.Json, "print the entry as a JSON object");
  addPhonebook(readCmd);
  addServer(readCmd);

  THistoryOptions history;
  auto* historyCmd =
      app.add_subcommand("history", "list an adapter's call-history memory, newest first");
  historyCmd->add_option("ADAPTOR", history.AdaptorIndex, "adapter index (default 0)");
  historyCmd
      ->add_option("--count", history.Count, "read entries 1..N (stops at the first empty one)")
      ->capture_default_str()
      ->check(CLI::Range(1, 99));
  historyCmd->add_flag("--json", history.Json, "one JSON object per entry");
  addPhonebook(historyCmd);
  addServer(historyCmd);

  TMemoryWriteOptions write;
  auto* writeCmd = app.add_subcommand("write", "write a number text into an adapter's memory");
  writeCmd->add_option("INDEX", write.AdaptorIndex, "adapter index (0 = the first)")->required();
  writeCmd->add_option("TEXT", write.Text, "the text to write")->required();
  addServer(writeCmd);

  auto* clientsCmd = app.add_subcommand("clients", "list the clients connected to the server");
  addServer(clientsCmd);
  auto* resetCmd = app.add_subcommand("reset", "restart the server (it reads its settings again)");
  addServer(resetCmd);
  auto* shutdownCmd = app.add_subcommand("shutdown", "stop the server");
  addServer(shutdownCmd);

  TSimulateOptions sim;
  std::string listenText = "127.0.0.1:9875";
  double everySeconds = 0;
  auto* simCmd = app.add_subcommand("simulate", "run a simulated caller-ID adapter");
  simCmd->add_option("--listen", listenText, "address and port to listen on, ADDR:PORT")
      ->capture_default_str();
  simCmd->add_option("--call", sim.Calls,
                     "number to call (P, O, S or C for the other kinds; '-' is removed, "
                     "blanks at either end are trimmed); may be given several times");
  simCmd->add_option("--every", everySeconds, "place the calls again and again, SECONDS apart")
      ->check(CLI::Range(0.05, 86400.0));
  simCmd->add_flag("--stdin", sim.FromStdin, "also place a call for every line read on stdin");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, as every other failure of vanectl.
    std::fprintf(stderr, "vanectl: %s (see vanectl --help)\n", e.what());
    return 2;
  }

  for (const CLI::Option* opt : phonebookOpts) {
    if (opt->count() > 0)
      phonebook = TPhonebookOption{phonebookText, true};
  }
  watch.Phonebook = read.Phonebook = history.Phonebook = phonebook;

  auto fail = [](const std::string& msg) {
    std::fprintf(stderr, "vanectl: %s\n", msg.c_str());
    return 2;
  };
  auto serverEndpoint = [&](const std::string& text) {
    return ParseEndpoint(text, TEndpoint{"127.0.0.1", 9876});
  };

  if (watchCmd->parsed()) {
    bool tcp = serverOpt->count() > 0 || multicastOpt->count() == 0;
    if (tcp) {
      auto ep = serverEndpoint(serverText);
      if (!ep)
        return fail("bad --server: " + serverText);
      watch.Server = *ep;
    }
    watch.Tcp = tcp;
    if (multicastOpt->count() > 0) {
      auto ep = ParseEndpoint(multicastText, TEndpoint{"226.0.0.1", 9876});
      if (!ep)
        return fail("bad --multicast: " + multicastText);
      watch.Multicast = true;
      watch.Group = *ep;
    }
    return RunWatch(watch);
  }

  if (simCmd->parsed()) {
    auto ep = ParseEndpoint(listenText, TEndpoint{"127.0.0.1", 9875}, true);
    if (!ep)
      return fail("bad --listen: " + listenText);
    sim.Listen = *ep;
    sim.EveryMs = static_cast<uint32_t>(everySeconds * 1000.0);
    return RunSimulate(sim);
  }

  auto ep = serverEndpoint(serverText);
  if (!ep)
    return fail("bad --server: " + serverText);
  server.Server = *ep;
  if (readCmd->parsed())
    return RunRead(server, read);
  if (historyCmd->parsed())
    return RunHistory(server, history);
  if (writeCmd->parsed())
    return RunWrite(server, write);
  if (clientsCmd->parsed())
    return RunAdmin(server, "CLLIST");
  if (resetCmd->parsed())
    return RunAdmin(server, "RESET");
  if (shutdownCmd->parsed())
    return RunAdmin(server, "SHUTDOWN");
  return 2;
}
