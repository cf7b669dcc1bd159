#pragma once

#include <cstdint>

namespace rv {

// The failure codes both receivers raise with their exceptions (ErrorCode). A TCP receiver's
// READ or WRITE that the server refused raises the server's result code instead (see
// tcpproto::TResultCode), which never falls in these ranges.
enum TReceiverError : int32_t {
  reNotOpen = 100,                 // an operation of an open receiver on a closed one
  reChangedWhileOpen = 101,        // a property set to a different value while open
  reConnectionLost = 102,          // the connection ended before or while waiting for a response
  reBindAddrUnresolvable = 103,    // Open: the bind address is no address
  reSocketFailed = 104,            // Open: the socket could not be created, bound or joined
  reServerAddrUnresolvable = 105,  // Open: the server address is no address
  reConnectFailed = 106,           // Open: the connect failed or was abandoned
  reBadRequestText = 107,          // a text or word that would break the request line
  reResponseTimeout = 200,         // no response within the response time-out
  reBadResponseHeader = 201,       // no Command or Result header, or an unreadable Result
  reResponseMismatch = 202,        // the response echoes another command or other arguments
  reBadResponseData = 203,         // the data line is missing or no call record
};

// 103..106: Open could not connect.
constexpr bool IsOpenFailure(int32_t code) {
  return code >= reBindAddrUnresolvable && code <= reConnectFailed;
}
// The receiver's own codes, as opposed to a result code of the server.
constexpr bool IsReceiverError(int32_t code) {
  return (code >= reNotOpen && code <= reBadRequestText) ||
         (code >= reResponseTimeout && code <= reBadResponseData);
}

}  // namespace rv
