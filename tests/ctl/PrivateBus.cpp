/*
 * Writes a bus configuration into the given directory, starts dbus-daemon on it and takes the
 * address the daemon prints as the sign that it is ready.
 */
#include "ctl/PrivateBus.h"

#include <vector>

#include "support/Wait.h"

namespace rv::e2e {

TPrivateBus::TPrivateBus(const std::string& dir) : socket_(dir + "bus") {
  const std::string config = dir + "bus.conf";
  test::WriteFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path=" +
                      socket_ +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the very process TChild started, and --print-address=1 sends
  // the address to the standard output WaitReady searches.
  daemon_ = std::make_unique<TChild>("/usr/bin/dbus-daemon",
                                     std::vector<std::string>{"--config-file=" + config, "--nofork",
                                                              "--nopidfile", "--print-address=1"},
                                     dir + "dbus-daemon");
}

// A daemon that exits early also ends the wait; the second Running check turns that into false.
bool TPrivateBus::WaitReady() {
  return test::WaitUntil([&] {
           return daemon_->Stdout().find("unix:") != std::string::npos || !daemon_->Running();
         }) &&
         daemon_->Running();
}

}  // namespace rv::e2e
