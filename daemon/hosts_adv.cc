// The host advisories, field by field in the order every daemon sends them.
#include "daemon/hosts_adv.h"

#include <cstdio>

#include "link/inetaddr.h"
#include "zephyl/zpadv.h"

namespace {

// Builds host advisories in the caller's buffers, one append at a time, stopping at the first step
// that fails and returning its code. Both kinds of advisory start in initNamed, which sets name,
// fields and subject, and add addresses through appendAddress. BuildHostAdvisory extends what
// InitHostAdvisory began; BuildRemoteHostAdvisory makes the shorter form.
constexpr const char kClass[] = "INFO";
constexpr const char kSource[] = "SYSTEM";
constexpr const char kAddressField[] = "hostaddr";

// "HOST.<kind>.<host id of address>" as the advisory name, then the advisory
// fields and its subject.
int32_t initNamed(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind, uint32_t address,
                  const char *desc) {
  char id[ZP_HOST_ID_SIZE];
  char name[64];
  // The longest name, HOST.STATUS. with an 8-digit id, takes 20 characters, so 64 bytes hold it
  // and its terminator.
  std::snprintf(name, sizeof name, "HOST.%s.%s", hostAdvKindText(kind), _zp_inetHostId(address, id));
  return zpdadv_InitPrivateSubj(session, msg, HOST_ADV_SIZE, kClass, kSource, name, desc, subj,
                                HOST_ADV_SUBJ_SIZE);
}

// The four bytes go in as they lie in memory, so a network-order address stays in that order.
int32_t appendAddress(Session *session, ZpMsg *msg, const char *field, uint32_t address) {
  return zpmsg_Append(session, msg, HOST_ADV_SIZE, field, ZPMSG_IPDATA, 4, &address);
}

}  // namespace

const char *hostAdvKindText(HostAdvKind kind) {
  switch (kind) {
    case HOST_ADV_START: return "START";
    case HOST_ADV_STATUS: return "STATUS";
    case HOST_ADV_STOP: return "STOP";
  }
  return "STOP";
}

int32_t InitHostAdvisory(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind,
                         uint32_t address, uint32_t network) {
  int32_t rc = initNamed(session, msg, subj, kind, address, nullptr);
  if (rc == ZP_OK) rc = appendAddress(session, msg, kAddressField, address);
  if (rc == ZP_OK) rc = appendAddress(session, msg, "network", network);
  return rc;
}

int32_t BuildHostAdvisory(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind,
                          uint32_t address, uint32_t network, uint32_t uptime) {
  int32_t rc = InitHostAdvisory(session, msg, subj, kind, address, network);
  // STOP ends here and START after "class", so uptime matters only for STATUS.
  if (rc != ZP_OK || kind == HOST_ADV_STOP) return rc;
  const int16_t hostClass = 1;
  rc = zpmsg_Append(session, msg, HOST_ADV_SIZE, "class", ZPMSG_INT, 2, &hostClass);
  if (rc != ZP_OK || kind != HOST_ADV_STATUS) return rc;
  const int32_t seconds = static_cast<int32_t>(uptime);
  return zpmsg_Append(session, msg, HOST_ADV_SIZE, "uptime", ZPMSG_INT, 4, &seconds);
}

int32_t BuildRemoteHostAdvisory(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind,
                                uint32_t remote) {
  // Any kind but START gets the timeout text, while the name still follows kind, so the two agree
  // only for START and STOP.
  const char *desc = kind == HOST_ADV_START ? "Host start" : "Host timeout";
  int32_t rc = initNamed(session, msg, subj, kind, remote, desc);
  return rc == ZP_OK ? appendAddress(session, msg, kAddressField, remote) : rc;
}
