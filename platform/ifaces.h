/* The host's IPv4 interfaces and the name services a daemon uses to pick
 * one (services, networks, hosts).
 *
 * Callers: daemon/iftable.cc and daemon/netsession.cc. Nothing here keeps
 * state; the name-service calls may block on the system's resolver.
 * Addresses and ports are in network order; network numbers in host order,
 * right-justified, as inet_network gives them.
 */
#ifndef ZEPHYL_PLATFORM_IFACES_H
#define ZEPHYL_PLATFORM_IFACES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZpInterface {
  char name[17];
  uint32_t address;
  uint32_t broadcast;
  uint32_t netmask;
} ZpInterface;

enum { ZP_IF_OK = 0, ZP_IF_NO_MEMORY = 1, ZP_IF_NO_LIST = 3 };

/* The usable interfaces in the kernel's order: up, IPv4, with a netmask and
 * a broadcast address. The loopback interface is kept with the broadcast
 * address address OR NOT netmask (every socket of the host receives it);
 * other interfaces without a broadcast address (point-to-point links) are
 * left out. *list is malloc'd (free it), also when *count is 0. */
int _zp_ifList(ZpInterface **list, int *count);

/* The port of a services-database entry: 0 and *port set, or -1. */
int _zp_ifServicePort(const char *name, const char *protocol, uint16_t *port);
/* The number of a networks-database entry: 0 and *net set, or -1. */
int _zp_ifNetworkByName(const char *name, uint32_t *net);
/* inet_network: a network number, or 0xFFFFFFFF when text is not one. */
uint32_t _zp_ifParseNetwork(const char *text);
/* inet_addr: an address, or 0xFFFFFFFF when text is not one. */
uint32_t _zp_ifParseAddress(const char *text);
/* The first IPv4 address of a host name: 0; 1 the name is unknown; 2 it has
 * no IPv4 address. */
int _zp_ifHostAddress(const char *name, uint32_t *addr);
/* This host's name, NUL-terminated within size bytes: 0, or -1. */
int _zp_ifHostName(char *name, int size);

#ifdef __cplusplus
}
#endif

#endif
