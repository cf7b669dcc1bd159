#pragma once

namespace rv::test {

// How many descriptors this process has open now (the entries of /proc/self/fd, the one used to
// read them included). Tests compare it before and after to see that nothing leaked.
int OpenDescriptorCount();

}  // namespace rv::test
