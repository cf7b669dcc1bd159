// vanerelay: passes every call of a Ringvane server on to its own clients, one XML document
// followed by a zero byte per call. By default a window program that asks for its addresses;
// with --listen or --server it runs without windows.

#include <CLI/CLI.hpp>
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Version.h"
#include "desktop/DesktopProgram.h"
#include "desktop/FormFont.h"
#include "desktop/MessageBox.h"
#include "desktop/QtMessageQueue.h"
#include "relay/Headless.h"
#include "relay/Main.h"
#include "relay/ProxyThread.h"
#include "relay/RelayServer.h"

namespace {

// "ADDR:PORT" into its two texts (split at the last colon); without a colon the port is empty,
// which the checks refuse.
void SplitEndpoint(const std::string& text, std::string& addr, std::string& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    addr = text;
    port.clear();
    return;
  }
  addr = text.substr(0, colon);
  port = text.substr(colon + 1);
}

int RunWindow(int argc, char** argv, size_t outboxLimit) {
  if (auto why = rv::WhyNoDisplay(argc, argv)) {
    std::fprintf(stderr,
                 "vanerelay: no display for the window (%s); without one, give --listen and "
                 "--server (see vanerelay --help)\n",
                 why->c_str());
    return 1;
  }
  rv::TSignalReader stopSignals(rv::kDesktopStopSignals);  // before the toolkit's threads
  QApplication app(argc, argv);
  rv::TDesktopProgram program(stopSignals);
  rv::ApplyFormFont();
  rv::SetApplicationTitle(QString::fromUtf8("Ringvane 中継サーバ （FlashMX サンプル用）"));
  rv::TQtMessageQueue queue;  // before the window: the relay's events come through it
  rv::TMainForm form;
  form.SetOutboxLimit(outboxLimit);
  if (!form.StartUp())
    return 0;
  form.show();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rv;

  CLI::App app{
      "vanerelay: relays the calls of a Ringvane server to its own clients, each call as one "
      "XML document (Shift_JIS) followed by a zero byte.\n\n"
      "Without --listen and --server it is a window program: a dialog asks for the relay's "
      "address and port and for the server's, and the window shows the connection and a log "
      "(Qt's own options, such as -platform, are passed on).\n"
      "With --listen or --server it runs without windows (no display needed) until SIGTERM or "
      "Ctrl-C, writing its log lines to standard output; a start-up failure is written to "
      "standard error and ends it with status 1."};
  app.set_version_flag("--version", VersionLine("vanerelay"));
  // Options the window program leaves to Qt.
  app.allow_extras();
  TRelaySettingsText text;
  std::string listenText = text.ProxyAddr + ":" + text.ProxyPort;
  std::string serverText = text.ServerAddr + ":" + text.ServerPort;
  size_t outboxLimit = TProxyListenThread::kDefaultOutboxLimit;
  auto* listenOpt =
      app.add_option("--listen", listenText, "run without windows; the relay's own ADDR:PORT")
          ->capture_default_str();
  auto* serverOpt =
      app.add_option("--server", serverText, "run without windows; the Ringvane server's ADDR:PORT")
          ->capture_default_str();
  app.add_option("--outbox-limit", outboxLimit,
                 "messages a client may have waiting; a client with more is disconnected")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1000000}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vanerelay: %s (see vanerelay --help)\n", e.what());
    return 2;
  }

  if (listenOpt->count() == 0 && serverOpt->count() == 0)
    return RunWindow(argc, argv, outboxLimit);

  if (!app.remaining().empty()) {
    std::fprintf(stderr, "vanerelay: unexpected arguments: %s (see vanerelay --help)\n",
                 app.remaining().front().c_str());
    return 2;
  }
  SplitEndpoint(listenText, text.ProxyAddr, text.ProxyPort);
  SplitEndpoint(serverText, text.ServerAddr, text.ServerPort);
  TRelaySettings settings;
  if (auto error = CheckRelaySettings(text, settings)) {
    std::fprintf(stderr, "vanerelay: %s\n", error->Message.c_str());
    return 1;
  }
  return RunHeadlessRelay(settings, outboxLimit);
}
