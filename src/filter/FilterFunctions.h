#pragma once

#include <cstdint>

// The filter functions of vanefilt.so. The server binds the ones named by the clientFilter and
// adminFilter settings and calls them with the server-side address and port of the connection
// and the client's address and port. Answers: -1 = yes, 0 = no. Callable from several threads
// at once; nothing is kept between calls.
extern "C" {
// Yes when the client connected from the server's own address.
int32_t server(const char* ServerAddr, int32_t ServerPort, const char* ClientAddr,
               int32_t ClientPort);
// Yes when the client is 127.0.0.1.
int32_t localhost(const char* ServerAddr, int32_t ServerPort, const char* ClientAddr,
                  int32_t ClientPort);
// Yes when the client is one of this machine's addresses or 127.0.0.1.
int32_t local(const char* ServerAddr, int32_t ServerPort, const char* ClientAddr,
              int32_t ClientPort);
// Yes when the client is listed in [hosts.allow] of vanesrv.ini next to the loading program.
int32_t allow(const char* ServerAddr, int32_t ServerPort, const char* ClientAddr,
              int32_t ClientPort);
// Yes when the client is not listed in [hosts.deny].
int32_t deny(const char* ServerAddr, int32_t ServerPort, const char* ClientAddr,
             int32_t ClientPort);
}
