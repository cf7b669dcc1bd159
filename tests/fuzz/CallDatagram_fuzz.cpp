// A datagram as the multicast receiver takes it: checked, and when accepted decoded into a call;
// a call made from the decoded values is encoded again into an accepted datagram.
#include <cstdlib>

#include "common/CallPackets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!rv::IsCallDatagram(data, size))
    return 0;
  rv::PNumberDisplayData call = rv::DecodeCallDatagram(data);
  if (!call)
    std::abort();
  rv::TCallDatagram again = rv::BuildCallDatagram(*call);
  if (!rv::IsCallDatagram(again.data(), again.size()))
    std::abort();
  return 0;
}
