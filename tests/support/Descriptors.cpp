/*
 * Counts the names in /proc/self/fd that do not start with a dot; -1 means failure.
 */
#include "support/Descriptors.h"

#include <dirent.h>

namespace rv::test {

int OpenDescriptorCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.')
      ++n;
  }
  closedir(d);
  return n;
}

}  // namespace rv::test
