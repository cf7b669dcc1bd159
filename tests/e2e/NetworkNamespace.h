#pragma once

namespace rv::e2e {

// True when the program moved, before main, into a network namespace of its own with only a
// loopback interface (see NetworkNamespace.cpp); false where the system allows none.
bool InOwnNetworkNamespace();

}  // namespace rv::e2e
