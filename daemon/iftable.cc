// The network interface table and its five lookups (see iftable.h).
#include "daemon/iftable.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "platform/ifaces.h"

namespace {

// Finds an interface's address, broadcast and netmask by name, address, network number, host name
// or network name. Every search ends in one of two scans of a shared table, by name or by masked
// address; the host and network forms first turn their input into an address. The first lookup
// builds the table through ensureTable, and later ones reuse it until a test replaces the entries.
IftabEntry *iftab = nullptr;
int32_t iftab_count = 0;
bool iftab_done = false;

// Entries given by a test in place of the kernel's list.
bool theTestSource = false;
// A private copy, kept apart from iftab so that the table can be built from it on the next lookup.
IftabEntry *theTestEntries = nullptr;
int32_t theTestCount = 0;

int32_t found(const IftabEntry &e, uint32_t *address, uint32_t *broadcast, uint32_t *netmask) {
  if (address != nullptr) *address = e.address;
  if (broadcast != nullptr) *broadcast = e.broadcast;
  if (netmask != nullptr) *netmask = e.netmask;
  return IFTAB_OK;
}

// A failed build leaves iftab_done false, so the next lookup tries again instead of remembering
// the error.
int32_t ensureTable() {
  if (iftab_done) return IFTAB_OK;
  return iftab_init();
}

}  // namespace

int32_t iftab_init(void) {
  IftabEntry *table = nullptr;
  int32_t count = 0;
  if (theTestSource) {
    // The extra entry keeps the request above zero bytes when there are no interfaces, so a null
    // result means only that memory ran out.
    table = static_cast<IftabEntry *>(calloc((size_t)theTestCount + 1, sizeof(IftabEntry)));
    if (table == nullptr) return IFTAB_NO_MEMORY;
    if (theTestCount > 0) memcpy(table, theTestEntries, sizeof(IftabEntry) * (size_t)theTestCount);
    count = theTestCount;
  } else {
    ZpInterface *list = nullptr;
    int n = 0;
    int rc = _zp_ifList(&list, &n);
    if (rc != ZP_IF_OK) return rc == ZP_IF_NO_MEMORY ? IFTAB_NO_MEMORY : IFTAB_NO_LIST;
    table = static_cast<IftabEntry *>(calloc((size_t)n + 1, sizeof(IftabEntry)));
    if (table == nullptr) {
      free(list);
      return IFTAB_NO_MEMORY;
    }
    for (int i = 0; i < n; ++i) {
      IftabEntry &e = table[i];
      memcpy(e.name, list[i].name, sizeof e.name);
      e.address = list[i].address;
      e.broadcast = list[i].broadcast;
      e.netmask = list[i].netmask;
    }
    count = n;
    free(list);
  }
  for (int32_t i = 0; i < count; ++i) table[i].network = table[i].address & table[i].netmask;
  // A table already in use stays in place and the new one is dropped, so calling this again does
  // not refresh the interfaces.
  if (iftab_done) {
    free(table);
    return IFTAB_OK;
  }
  iftab = table;
  iftab_count = count;
  iftab_done = true;
  return IFTAB_OK;
}

int32_t iftab_lookup_name(const char *name, uint32_t *address, uint32_t *broadcast,
                          uint32_t *netmask) {
  int32_t rc = ensureTable();
  if (rc != IFTAB_OK) return rc;
  for (int32_t i = 0; i < iftab_count; ++i)
    if (strcmp(iftab[i].name, name) == 0) return found(iftab[i], address, broadcast, netmask);
  return IFTAB_NOT_FOUND;
}

int32_t iftab_lookup_addr(uint32_t addr, uint32_t *address, uint32_t *broadcast,
                          uint32_t *netmask) {
  int32_t rc = ensureTable();
  if (rc != IFTAB_OK) return rc;
  for (int32_t i = 0; i < iftab_count; ++i) {
    uint32_t masked = addr & iftab[i].netmask;
    // A zero result is refused because an entry with netmask 0 has network 0 and would otherwise
    // match every address. The bare network number matches as well as a host on it, which
    // inetif_info_bynet relies on. With several matches the first entry wins.
    if (masked != 0 && masked == iftab[i].network) return found(iftab[i], address, broadcast, netmask);
  }
  return IFTAB_NOT_FOUND;
}

int32_t inetif_info_byifname(const char *name, uint32_t *address, uint32_t *broadcast,
                             uint32_t *netmask) {
  return iftab_lookup_name(name, address, broadcast, netmask);
}

int32_t inetif_info_byaddr(uint32_t addr, uint32_t *address, uint32_t *broadcast,
                           uint32_t *netmask) {
  return iftab_lookup_addr(addr, address, broadcast, netmask);
}

int32_t inetif_info_bynet(uint32_t net, uint32_t *address, uint32_t *broadcast,
                          uint32_t *netmask) {
  // Zero must leave here, since shifting it would never fill the top byte and the loop below would
  // not end. 192.9.200 is 0x00C009C8 and takes one shift to 0xC009C800; network 10 takes three, to
  // 0x0A000000.
  if (net == 0) return IFTAB_NOT_FOUND;
  while ((net & 0xFF000000u) == 0) net <<= 8;
  // The shifted number is in host order, while the table holds network order.
  return inetif_info_byaddr(htonl(net), address, broadcast, netmask);
}

int32_t inetif_info_byhostname(const char *name, uint32_t *address, uint32_t *broadcast,
                               uint32_t *netmask) {
  char own[64];
  if (name == nullptr) {
    if (_zp_ifHostName(own, sizeof own - 1) != 0) return IFTAB_NO_HOSTNAME;
    name = own;
  }
  uint32_t addr = 0;
  // A result of 2 has its own code, and any other nonzero result counts as an unknown host.
  switch (_zp_ifHostAddress(name, &addr)) {
    case 0: break;
    case 2: return IFTAB_NO_HOST_ADDRESS;
    default: return IFTAB_UNKNOWN_HOST;
  }
  return inetif_info_byaddr(addr, address, broadcast, netmask);
}

int32_t inetif_info_bynetname(const char *name, uint32_t *address, uint32_t *broadcast,
                              uint32_t *netmask) {
  uint32_t net = 0;
  if (_zp_ifNetworkByName(name, &net) != 0) return IFTAB_UNKNOWN_NETWORK;
  // Checked here so that a zero network gets its own code rather than the IFTAB_NOT_FOUND of
  // inetif_info_bynet.
  if (net == 0) return IFTAB_NETWORK_ZERO;
  return inetif_info_bynet(net, address, broadcast, netmask);
}

void iftab_UseEntriesForTest(const IftabEntry *entries, int32_t count) {
  // Dropping the built table and clearing iftab_done makes the next lookup build from the new
  // entries.
  free(iftab);
  iftab = nullptr;
  iftab_count = 0;
  iftab_done = false;
  free(theTestEntries);
  theTestEntries = nullptr;
  theTestCount = 0;
  // Nothing sets this back, so the kernel's list is not read again in this process.
  theTestSource = true;
  if (count > 0) {
    theTestEntries = static_cast<IftabEntry *>(malloc(sizeof(IftabEntry) * (size_t)count));
    // The count is still 0 here, so when memory runs out lookups see an empty table.
    if (theTestEntries == nullptr) return;
    memcpy(theTestEntries, entries, sizeof(IftabEntry) * (size_t)count);
    theTestCount = count;
  }
}
