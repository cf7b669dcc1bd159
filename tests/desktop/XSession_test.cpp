#include "desktop/support/XSession.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace rv::xtest {
namespace {

// What the end-to-end tests of tray programs stand on: a display with a tray host of its own,
// whose processes are gone with the objects.
TEST(XSession, DisplayWithTrayHostComesUpAndEndsWithItsObjects) {
  pid_t server = 0;
  pid_t tray = 0;
  {
    TXvfb x;
    ASSERT_EQ(x.Display().rfind(':', 0), 0u) << x.Display();
    TTrayHost host(x);
    server = x.Pid();
    tray = host.Pid();
    EXPECT_FALSE(host.PanelWindow().empty());
    EXPECT_EQ(x.WindowsOf(host.Pid(), true, "^panel$"),
              std::vector<std::string>{host.PanelWindow()});
    EXPECT_TRUE(host.EmbeddedWindows().size() >= 1u);  // the panel's own box
  }
  EXPECT_EQ(::kill(server, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::kill(tray, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace rv::xtest
