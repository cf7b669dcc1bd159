// vanectl: the command-line client of Ringvane. Watches calls, reads and writes adapter memory
// and runs the administrator commands through the server, and simulates an adapter.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"
#include "common/NumberDisplayData.h"
#include "common/TextUtil.h"
#include "common/Version.h"
#include "ctl/CallFormat.h"
#include "ctl/CallsCommand.h"
#include "ctl/Commands.h"
#include "ctl/PasswdCommand.h"
#include "ctl/UserSettings.h"

// Turns the command line and the user's settings file into one option struct, hands it to the
// matching Run function and returns that function's status. The order matters: the command after
// --exec is cut off first, the settings are read next because they supply defaults, then the
// subcommands are declared and the rest of the line is parsed. CLI11 writes through references
// into the locals declared here, so these must outlive the parse. Addresses, dates and the --exec
// limits stay text until the branch of the chosen subcommand converts them, so a bad setting stops
// only a command that uses it.
int main(int argc, char** argv) {
  using namespace rv;
  // Calls are printed as they arrive, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // `watch --exec COMMAND [ARGS...]` takes the rest of the command line as the command, options
  // of its own included, so it is cut off before the parser sees it.
  std::vector<std::string> execArgv;
  bool execGiven = false;
  int parsedArgc = argc;
  // Only the first word equal to "watch" counts, and after it the first "--exec". In `vanectl
  // watch --json --exec play --json` the match is at j = 3: the parser gets the first three words,
  // and the command becomes `play --json`. Options meant for watch itself must therefore stand
  // before --exec.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "watch") {
      for (int j = i + 1; j < argc; ++j) {
        if (std::string_view(argv[j]) == "--exec") {
          execGiven = true;
          // With --exec as the last word this range is empty; execGiven is what tells that case
          // from no --exec at all.
          execArgv.assign(argv + j + 1, argv + argc);
          parsedArgc = j;
          break;
        }
      }
      break;
    }
  }

  // The user's settings give the defaults that the command line does not.
  const TUserSettings user = ReadUserSettings([] {
    const std::string dir = UserConfigDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    // An empty directory stays an empty path, rather than becoming a bare file name that would be
    // looked up in the current directory.
    return dir.empty() ? dir : dir + "vanectl.ini";
  }());

  CLI::App app{"vanectl: watch calls, use adapter memory and administer a Ringvane server"};
  // Exactly one subcommand per run. The subcommands can therefore share variables such as
  // serverText and phonebookText, and the branches after the parse can be tried in turn.
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionLine("vanectl"));

  const std::string defaultServer = user.Server.value_or("127.0.0.1:9876");
  TServerOptions server;
  std::string serverText = defaultServer;
  auto addServer = [&](CLI::App* sub) {
    // capture_default_str records the value the variable holds at this moment, so the settings
    // must already be in serverText for the help to show them.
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
  // Each subcommand gets its own option object, though they all write phonebookText; they are
  // collected so that the code after the parse can ask whether one of them was given.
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
  // Declared here rather than through addServer because watch needs the option's count later to
  // choose its sources, and it has no answer timeout to offer.
  auto* serverOpt =
      watchCmd->add_option("--server", serverText, "watch the server's TCP events, HOST:PORT");
  // The value may be left out, so the option's count, not its text, tells whether multicast was
  // asked for.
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
  watchCmd->add_flag("--notify", watch.Notify,
                     "also show every call as a desktop notification (session bus)");
  // Only for the help: the parser never sees --exec and what follows it.
  bool execForHelp = false;
  watchCmd->add_flag("--exec", execForHelp,
                     "COMMAND [ARGS...]: run COMMAND for every call, the call in its "
                     "environment (RINGVANE_NUMBER, _NAME, _KIND, _ADAPTOR, _TIME, "
                     "_SERVER); the rest of the line is the command");
  watchCmd
      ->add_option("--keep-alive", watch.KeepAliveSeconds,
                   "SECONDS of quiet after which the server is asked whether it is still there "
                   "(and as long for its answer): how soon a network that dropped is noticed")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  // Both limits are kept as text because they may come from the settings, which the parser's
  // checks never see; the watch branch converts and checks them the same way for either source.
  std::string execMaxText = user.MaxCommands.value_or("4");
  std::string execTimeoutText = user.CommandTimeout.value_or("30");
  auto* execMaxOpt =
      watchCmd->add_option("--exec-max", execMaxText, "commands running at once, at most (1..64)")
          ->capture_default_str();
  auto* execTimeoutOpt = watchCmd
                             ->add_option("--exec-timeout", execTimeoutText,
                                          "SECONDS after which a command is killed (0.1..86400)")
                             ->capture_default_str();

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
  // A text with a double quote passes the parser but is refused by RunWrite with status 2, before
  // it connects.
  writeCmd->add_option("TEXT", write.Text, "the text to write")->required();
  addServer(writeCmd);

  auto* clientsCmd = app.add_subcommand("clients", "list the clients connected to the server");
  addServer(clientsCmd);
  auto* resetCmd = app.add_subcommand("reset", "restart the server (it reads its settings again)");
  addServer(resetCmd);
  auto* shutdownCmd = app.add_subcommand("shutdown", "stop the server");
  addServer(shutdownCmd);

  // The call log through the server's web API: the host of the server's address, the web
  // dispatcher's port, unless the settings or --url say otherwise.
  TCallsOptions calls;
  std::string sinceText;
  std::string urlText = user.Web.value_or("");
  // Without a web address in the settings, one is built from the server's host. A server set as
  // `phonehost:9876` gives https, host phonehost and port 8080; one on localhost or a host
  // starting with "127." gives http. A server text that cannot be read falls back to the loopback
  // host here, since --url may still replace the result.
  if (Trim(urlText).empty()) {
    // A server serves its page beyond its own machine only over TLS.
    auto ep = ParseEndpoint(Trim(defaultServer), TEndpoint{"127.0.0.1", 9876});
    const std::string host = ep ? ep->Host : std::string("127.0.0.1");
    const bool loopback = host == "localhost" || host.rfind("127.", 0) == 0;
    urlText = (loopback ? "http://" : "https://") + host + ":8080";
  }
  auto* callsCmd = app.add_subcommand(
      "calls", "list the calls of the server's call log, newest first (through its web API)");
  auto* sinceOpt =
      callsCmd
          ->add_option(
              "--since", sinceText,
              "only the calls from DATE on: YYYY-MM-DD, optionally with hh:mm or hh:mm:ss (the "
              "server's clock)")
          ->type_name("DATE");
  callsCmd->add_option("--search", calls.Search,
                       "only the calls whose number or name holds TEXT (hyphens and blanks do "
                       "not matter in a number)");
  // Kept so that the calls branch can tell a typed count from the default of 20, which --since
  // lifts.
  auto* countOpt =
      callsCmd
          ->add_option("--count", calls.Count,
                       "at most N calls, 0 for all (default 20; all with --since)")
          ->type_name("N")
          ->check(CLI::Range(static_cast<int64_t>(0), static_cast<int64_t>(100'000'000)));
  callsCmd->add_flag("--json", calls.Json, "one JSON object per call, as the web API gives it");
  auto* urlOpt =
      callsCmd
          ->add_option("--url", urlText,
                       "the server's web address, http://HOST:PORT or https://… (a user and "
                       "password come from RINGVANE_USER and RINGVANE_PASSWORD, or "
                       "are asked for)")
          ->capture_default_str();
  callsCmd->add_option("--ca", calls.CaFile,
                       "https: PEM file of the certificates to trust, such as the server's own "
                       "(default: the system's authorities)");
  callsCmd->add_option("--timeout", calls.TimeoutSeconds, "seconds to wait for each answer")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));

  TSimulateOptions sim;
  std::string listenText = "127.0.0.1:9875";
  double everySeconds = 0;
  auto* simCmd = app.add_subcommand("simulate", "run a simulated caller-ID adapter");
  simCmd->add_option("--listen", listenText, "address and port to listen on, ADDR:PORT")
      ->capture_default_str();
  // The numbers are placed in the order given, 200 ms apart unless --every sets the pace.
  // RunSimulate refuses the whole list, before it listens, if one of them comes out empty.
  simCmd->add_option("--call", sim.Calls,
                     "number to call (P, O, S or C for the other kinds; full-width digits, "
                     "hyphens and blanks count as ASCII ones, '-' is removed, blanks at either "
                     "end are trimmed, and the adapter's 20 bytes are sent); may be given "
                     "several times");
  // The range applies only to a typed value; without the option everySeconds stays 0, which means
  // each call is placed once.
  simCmd->add_option("--every", everySeconds, "place the calls again and again, SECONDS apart")
      ->check(CLI::Range(0.05, 86400.0));
  simCmd->add_flag("--stdin", sim.FromStdin, "also place a call for every line read on stdin");

  std::string passwdName;
  auto* passwdCmd = app.add_subcommand(
      "passwd",
      "print a users entry (NAME:HASH) of the web server for a password typed or read "
      "from standard input");
  passwdCmd->add_option("NAME", passwdName, "the user's name")->required();

  try {
    // The three requests for help or version are derived from ParseError, so their handlers must
    // come before the general one; otherwise `--help` would end as an error with status 2.
    app.parse(parsedArgc, argv);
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
    // The count is tested, not the text, so that `--phonebook ""` replaces the default file with
    // an empty path, which turns names off.
    if (opt->count() > 0)
      phonebook = TPhonebookOption{phonebookText, true};
  }
  watch.Phonebook = read.Phonebook = history.Phonebook = phonebook;

  // Status 2 is the one for a bad command line; bad values from the settings file end here too.
  auto fail = [](const std::string& msg) {
    std::fprintf(stderr, "vanectl: %s\n", msg.c_str());
    return 2;
  };
  auto serverEndpoint = [&](const std::string& text) {
    return ParseEndpoint(text, TEndpoint{"127.0.0.1", 9876});
  };

  // The scan above compares bare words, so "watch" may have been another subcommand's argument, as
  // in `write 0 watch --exec`. Without this check the cut-off part would be dropped silently.
  if (execGiven && !watchCmd->parsed())
    return fail("--exec belongs to watch");
  if (passwdCmd->parsed())
    return RunPasswd(passwdName, STDIN_FILENO, std::cout, std::cerr, std::cerr);
  if (watchCmd->parsed()) {
    // Names the settings file in an error, but only when the option was not typed: a 99 from the
    // file gives "bad --exec-max (FILE): 99", a typed one leaves the file out.
    const std::string from = user.Path.empty() ? std::string() : " (" + user.Path + ")";
    if (execGiven) {
      if (execArgv.empty())
        return fail("--exec needs a command");
      watch.Exec.Argv = execArgv;
    }
    // Both limits are checked even when no --exec was given.
    auto max = ParseIniInteger(Trim(execMaxText), false);
    if (!max || *max < 1 || *max > 64)
      return fail("bad --exec-max" + std::string(execMaxOpt->count() > 0 ? "" : from) + ": " +
                  execMaxText);
    watch.Exec.MaxRunning = static_cast<uint32_t>(*max);
    char* end = nullptr;
    const std::string timeoutTrimmed = Trim(execTimeoutText);
    const double seconds = std::strtod(timeoutTrimmed.c_str(), &end);
    // The whole text must be a number: "30s" leaves `end` at the "s" and is refused. The
    // comparisons are negated so that "nan", which strtod accepts, fails them as well. The upper
    // bound gives 86,400,000 ms, which fits the 32-bit field.
    if (timeoutTrimmed.empty() || end == nullptr || *end != '\0' || !(seconds >= 0.1) ||
        !(seconds <= 86400))
      return fail("bad --exec-timeout" + std::string(execTimeoutOpt->count() > 0 ? "" : from) +
                  ": " + execTimeoutText);
    watch.Exec.TimeoutMs = static_cast<uint32_t>(seconds * 1000.0);
    // The settings' group is watched when the command line names no source of its own.
    if (serverOpt->count() == 0 && multicastOpt->count() == 0 && user.Multicast &&
        !Trim(*user.Multicast).empty()) {
      auto ep = ParseEndpoint(Trim(*user.Multicast), TEndpoint{"226.0.0.1", 9876});
      if (!ep)
        return fail("bad multicast" + from + ": " + *user.Multicast);
      watch.Multicast = true;
      watch.Group = *ep;
    }
    // Nothing typed: TCP, plus the settings' group if there is one. Only --server: TCP alone. Only
    // --multicast: the group alone. Both: both. The settings' group does not change the option's
    // count, so it never switches TCP off.
    bool tcp = serverOpt->count() > 0 || multicastOpt->count() == 0;
    if (tcp) {
      // Read only when TCP is watched, so a bad server address in the settings does not stop a
      // watch of multicast alone.
      auto ep = serverEndpoint(serverText);
      if (!ep)
        return fail("bad --server" + std::string(serverOpt->count() > 0 ? "" : from) + ": " +
                    serverText);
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
    // The smallest interval allowed, 0.05 s, becomes 50 ms, so a typed interval never turns into
    // the 0 that means once.
    sim.EveryMs = static_cast<uint32_t>(everySeconds * 1000.0);
    return RunSimulate(sim);
  }

  if (callsCmd->parsed()) {
    const std::string from =
        urlOpt->count() > 0 || user.Path.empty() ? std::string() : " (" + user.Path + ")";
    auto url = ParseWebUrl(Trim(urlText), 8080);
    if (!url)
      return fail("bad --url" + from + ": " + urlText + " (http://HOST:PORT or https://HOST:PORT)");
    calls.Url = *url;
    if (sinceOpt->count() > 0) {
      calls.Since = ParseSinceDate(Trim(sinceText));
      if (!calls.Since)
        return fail("bad --since: " + sinceText + " (YYYY-MM-DD, or YYYY-MM-DD hh:mm)");
      // `--since` alone lists everything from that date on, as 0 means no limit; with `--count 5`
      // as well, the 5 stands.
      if (countOpt->count() == 0)
        calls.Count = 0;
    }
    return RunCalls(calls);
  }

  // The remaining subcommands all talk to the server over TCP and share this address; the parser
  // has already stored their --timeout in `server`.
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
  // Not reached while every declared subcommand has its branch above. A new one without a branch
  // would end here, with status 2 and no message.
  return 2;
}
