// Every end-to-end test program moves, before anything else runs, into a network namespace of
// its own with only a loopback interface. The servers it starts inherit it, so:
// - nothing a test starts can reach any network but its own loopback;
// - no server it starts can be reached by, or reach, anything outside it.
// It also gives the program, before anything else runs, a runtime directory of its own (the
// servers it starts inherit it), where the single-instance names live: they cannot collide with
// a server that runs on this machine, a system service included, or with the tests of another
// build running at the same time.
// Where the system allows no new namespace (no privilege and no user namespaces), the tests run
// in the machine's namespace as they are, still on 127.0.0.1 only.

#include "e2e/NetworkNamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace {

bool WriteText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

bool EnterOwnNetworkNamespace() {
  if (unshare(CLONE_NEWNET) == 0)
    return BringLoopbackUp();
  // Without the privilege for that, a user namespace of our own grants it, mapping us to
  // ourselves.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return false;
  WriteText("/proc/self/setgroups", "deny");
  WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  return BringLoopbackUp();
}

// Runs during static initialisation, while the program still has one thread (a new user
// namespace requires that).
const bool g_ownNamespace = EnterOwnNetworkNamespace();

// The runtime directory of this program and its children, removed with what is left in it at
// the program's end.
class TOwnRuntimeDirectory {
 public:
  TOwnRuntimeDirectory() {
    const std::string path = dir_.Path().substr(0, dir_.Path().size() - 1);  // without the "/"
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    unsetenv("RUNTIME_DIRECTORY");
    // Not there: no system service is ever seen.
    setenv("RINGVANE_TEST_SYSTEM_RUNTIME_DIR", dir_.File("system").c_str(), 1);
  }

 private:
  rv::test::TTempDir dir_{"ringvane-e2e-runtime"};
};
const TOwnRuntimeDirectory g_ownRuntimeDirectory;

}  // namespace

namespace rv::e2e {

bool InOwnNetworkNamespace() {
  return g_ownNamespace;
}

}  // namespace rv::e2e
