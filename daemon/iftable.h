/* The network interface table: the host's usable IPv4 interfaces, built
 * once from the kernel (platform/ifaces.h), and the five lookups by which
 * a network session finds its interface.
 *
 * Callers: DetermineNetworkAddresses (netsession.cc). Results are the codes
 * below; nothing is printed here.
 *
 * Ownership: the table is built at the first lookup and kept for the life
 * of the process. Outputs may be NULL (not written). Addresses are u32 in
 * network order.
 */
#ifndef ZEPHYL_DAEMON_IFTABLE_H
#define ZEPHYL_DAEMON_IFTABLE_H

#include <stdint.h>

enum {
  IFTAB_OK = 0,
  IFTAB_NO_MEMORY = 1,
  IFTAB_NO_SOCKET = 2,
  IFTAB_NO_LIST = 3,
  IFTAB_NOT_FOUND = 4,
  IFTAB_NO_HOSTNAME = 5,
  IFTAB_UNKNOWN_HOST = 6,
  IFTAB_NO_HOST_ADDRESS = 7,
  IFTAB_UNKNOWN_NETWORK = 8,
  IFTAB_NETWORK_ZERO = 9
};

struct IftabEntry {
  char name[17];
  uint32_t network;    // address AND netmask
  uint32_t address;
  uint32_t broadcast;
  uint32_t netmask;
};

int32_t iftab_init(void);
int32_t iftab_lookup_name(const char *name, uint32_t *address, uint32_t *broadcast,
                          uint32_t *netmask);
int32_t iftab_lookup_addr(uint32_t addr, uint32_t *address, uint32_t *broadcast,
                          uint32_t *netmask);

int32_t inetif_info_byifname(const char *name, uint32_t *address, uint32_t *broadcast,
                             uint32_t *netmask);
int32_t inetif_info_byaddr(uint32_t addr, uint32_t *address, uint32_t *broadcast,
                           uint32_t *netmask);
/* net: a network number right-justified in host order, as inet_network and
 * the networks database give it (192.9.200 is 0x00C009C8). */
int32_t inetif_info_bynet(uint32_t net, uint32_t *address, uint32_t *broadcast,
                          uint32_t *netmask);
/* name NULL: this host's name. */
int32_t inetif_info_byhostname(const char *name, uint32_t *address, uint32_t *broadcast,
                               uint32_t *netmask);
int32_t inetif_info_bynetname(const char *name, uint32_t *address, uint32_t *broadcast,
                              uint32_t *netmask);

/* Tests only: build the table from these entries instead of the kernel
 * (count 0 and NULL: empty); a later call replaces it. */
void iftab_UseEntriesForTest(const IftabEntry *entries, int32_t count);

#endif
