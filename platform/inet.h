// IPv4 socket addresses for the platform layer's own sources.
//
// Callers: platform/socket.cc and platform/udp.cc only. Nothing here owns
// or blocks; the address and port stay in network order as given.
#ifndef ZEPHYL_PLATFORM_INET_H
#define ZEPHYL_PLATFORM_INET_H

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

namespace zpplat {

inline sockaddr_in inetAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = port;
  return sa;
}

}  // namespace zpplat

#endif
