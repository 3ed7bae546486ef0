// Host ids and dotted-decimal addresses (see inetaddr.h).
#include "link/inetaddr.h"

#include <arpa/inet.h>
#include <stdio.h>

char *_zp_inetHostId(uint32_t addr, char *text) {
  snprintf(text, ZP_HOST_ID_SIZE, "%08X", (unsigned)ntohl(addr));
  return text;
}

int _zp_inetParseHostId(const char *text, uint32_t *addr) {
  uint32_t value = 0;
  int digits = 0;
  for (; text[digits] != '\0'; ++digits) {
    char c = text[digits];
    uint32_t nibble;
    if (c >= '0' && c <= '9') nibble = (uint32_t)(c - '0');
    else if (c >= 'A' && c <= 'F') nibble = (uint32_t)(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') nibble = (uint32_t)(c - 'a' + 10);
    else return -1;
    // A ninth digit is refused before the shift below could push the first one out of the 32 bits.
    if (digits == 8) return -1;
    value = (value << 4) | nibble;
  }
  // Empty text and all zeros end here, with *addr still unwritten.
  if (digits == 0 || value == 0) return -1;
  *addr = htonl(value);
  return 0;
}

const char *inet_hostntoa(uint32_t addr) {
  struct in_addr in;
  in.s_addr = addr;
  // No ntohl here, since inet_ntoa takes network order.
  return inet_ntoa(in);
}
