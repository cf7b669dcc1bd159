// What the HTTP dispatcher takes apart itself, from a client's bytes: the request target (its
// path and query, answered by the routes against a few calls) and the Authorization value.
#include <string>
#include <string_view>

#include "server/CallRing.h"
#include "server/HttpAuth.h"
#include "server/HttpRoutes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t newline = bytes.find('\n');
  const std::string_view target = bytes.substr(0, newline);
  const std::string_view authorization =
      newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);

  static rv::TCallRing* calls = [] {
    auto* ring = new rv::TCallRing(1, 8);
    for (const char* number : {"0312345678", "P", "<b>"}) {
      rv::TLoggedCall call;
      call.Values.Number = number;
      call.Name = "山田";
      ring->Add(call);
    }
    return ring;
  }();
  if (const auto parsed = rv::ParseHttpTarget(target)) {
    if (parsed->Path.find('\0') != std::string::npos)
      __builtin_trap();
    rv::THttpRoutes routes(rv::TWebFiles("/nonexistent-web-root"), *calls, nullptr);
    const rv::THttpReply reply = routes.Get(*parsed, {});
    if (reply.Status != 200 && reply.Status != 400 && reply.Status != 404)
      __builtin_trap();
  }
  if (const auto credentials = rv::ParseBasicAuthorization(authorization)) {
    if (credentials->User.find(':') != std::string::npos)
      __builtin_trap();
  }
  if (const auto decoded = rv::DecodeBase64(authorization)) {
    if (rv::EncodeBase64(*decoded) != authorization)
      __builtin_trap();
  }
  return 0;
}
