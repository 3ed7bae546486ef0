// Interfaces and name services (see ifaces.h).
#include "platform/ifaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/socket.h"

namespace {

// The cast holds only for AF_INET addresses, so the caller checks sa_family first. The result
// stays in network order.
uint32_t inetOf(const sockaddr *sa) {
  return reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
}

}  // namespace

int _zp_ifList(ZpInterface **list, int *count) {
  *list = nullptr;
  *count = 0;
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return ZP_IF_NO_LIST;
  int total = 0;
  for (ifaddrs *i = all; i != nullptr; i = i->ifa_next) ++total;
  // total counts every entry, so it bounds what the second pass can store. The spare element keeps
  // the request above zero bytes, so a null result means no memory even when the list is empty.
  ZpInterface *out = static_cast<ZpInterface *>(calloc((size_t)total + 1, sizeof(ZpInterface)));
  if (out == nullptr) {
    freeifaddrs(all);
    return ZP_IF_NO_MEMORY;
  }
  int n = 0;
  for (ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || i->ifa_addr == nullptr ||
        i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
      continue;
    ZpInterface &e = out[n];
    e.address = inetOf(i->ifa_addr);
    e.netmask = inetOf(i->ifa_netmask);
    if (i->ifa_flags & IFF_LOOPBACK) {
      e.broadcast = e.address | ~e.netmask;
    } else if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr != nullptr &&
               i->ifa_broadaddr->sa_family == AF_INET) {
      e.broadcast = inetOf(i->ifa_broadaddr);
    } else {
      // n has not moved, so the next usable interface overwrites this partly filled slot.
      continue;
    }
    strncpy(e.name, i->ifa_name, sizeof e.name - 1);
    e.name[sizeof e.name - 1] = '\0';
    ++n;
  }
  freeifaddrs(all);
  *list = out;
  *count = n;
  return ZP_IF_OK;
}

int _zp_ifServicePort(const char *name, const char *protocol, uint16_t *port) {
  servent result;
  servent *found = nullptr;
  char buffer[1024];
  // A missing entry can come back as 0 with found null, hence both tests. An entry too big for
  // buffer also ends in -1.
  if (getservbyname_r(name, protocol, &result, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr)
    return -1;
  *port = (uint16_t)found->s_port;
  return 0;
}

int _zp_ifNetworkByName(const char *name, uint32_t *net) {
  netent *found = getnetbyname(name);
  if (found == nullptr) return -1;
  *net = (uint32_t)found->n_net;
  return 0;
}

uint32_t _zp_ifParseNetwork(const char *text) { return (uint32_t)inet_network(text); }

uint32_t _zp_ifParseAddress(const char *text) { return (uint32_t)inet_addr(text); }

int _zp_ifHostAddress(const char *name, uint32_t *addr) {
  // The same lookup as the link's, with this header's result codes.
  switch (_zp_sysLookupHost(name, addr)) {
    case 0: return 0;
    case 1: return 2;
    default: return 1;
  }
}

int _zp_ifHostName(char *name, int size) {
  // A size below 1 would leave no byte for the NUL, which gethostname may omit when it truncates.
  if (size < 1 || gethostname(name, (size_t)size) != 0) return -1;
  name[size - 1] = '\0';
  return 0;
}
