// filter_probe [--netns | --hosts FILE] <library> <function> <server address> <client address>...
// Loads the library as the server does, calls the function once per client address (ports
// 9876 and 50000) and prints each answer on a line. With --netns it first moves into a network
// namespace of its own, so that name lookups that miss the hosts file go nowhere. --hosts does
// the same in a mount namespace of its own too, where FILE stands in for /etc/hosts.
// Exit codes: 0 done, 2 usage, 3 library or function missing, 77 no namespace available.
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

using TFilter = int32_t (*)(const char*, int32_t, const char*, int32_t);

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--netns") == 0) {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return 77;
    ++arg;
  } else if (arg + 1 < argc && std::strcmp(argv[arg], "--hosts") == 0) {
    constexpr int kSpaces = CLONE_NEWNS | CLONE_NEWNET;
    if (unshare(kSpaces) != 0 && unshare(CLONE_NEWUSER | kSpaces) != 0)
      return 77;
    // Private first, so that the hosts file mounted below stays in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(argv[arg + 1], "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      return 77;
    arg += 2;
  }
  if (argc - arg < 4)
    return 2;
  void* lib = dlopen(argv[arg], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr)
    return 3;
  auto fn = reinterpret_cast<TFilter>(dlsym(lib, argv[arg + 1]));
  if (fn == nullptr)
    return 3;
  for (int i = arg + 3; i < argc; ++i)
    std::printf("%d\n", fn(argv[arg + 2], 9876, argv[i], 50000));
  std::fflush(stdout);
  dlclose(lib);
  return 0;
}
