/* The host advisories, built into the caller's buffers.
 *
 * Every daemon announces itself on each network session it runs:
 *   _ZP.INFO.SYSTEM.HOST.START.<host id>   "hostaddr", "network", "class"
 *   _ZP.INFO.SYSTEM.HOST.STATUS.<host id>  "hostaddr", "network", "class", "uptime"
 *   _ZP.INFO.SYSTEM.HOST.STOP.<host id>    "hostaddr", "network"
 * and tells its own local clients of the other daemons it hears:
 *   _ZP.INFO.SYSTEM.HOST.START.<remote id>  "Host start"    "hostaddr"
 *   _ZP.INFO.SYSTEM.HOST.STOP.<remote id>   "Host timeout"  "hostaddr"
 * Addresses are IPv4 in network order; the host id is their 8-digit text
 * (link/inetaddr.h).
 *
 * Called by the host table (daemon/hosts_table.h) and by tests. Nothing
 * here allocates or keeps state; the caller owns both buffers, which must
 * hold HOST_ADV_SIZE and HOST_ADV_SUBJ_SIZE bytes. Each builder returns 0
 * when the advisory and its subject are whole, else the code of the step
 * that failed (zephyl/zperr.h); a failed advisory must not be sent.
 */
#ifndef ZEPHYL_DAEMON_HOSTS_ADV_H
#define ZEPHYL_DAEMON_HOSTS_ADV_H

#include <stdint.h>

#include "zephyl/zpmsg.h"

enum { HOST_ADV_SIZE = 4096, HOST_ADV_SUBJ_SIZE = 628 };

/* The three kinds this host announces. */
enum HostAdvKind { HOST_ADV_START, HOST_ADV_STATUS, HOST_ADV_STOP };

/* "START", "STATUS" or "STOP". */
const char *hostAdvKindText(HostAdvKind kind);

/* Starts this host's advisory of that kind: the advisory fields, then
 * "hostaddr" and "network". */
int32_t InitHostAdvisory(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind,
                         uint32_t address, uint32_t network);

/* This host's whole advisory: InitHostAdvisory, then "class" 1 (not for
 * STOP) and "uptime" (STATUS only, seconds). */
int32_t BuildHostAdvisory(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind,
                          uint32_t address, uint32_t network, uint32_t uptime);

/* The local advisory about a remote host: "Host start" (HOST_ADV_START) or
 * "Host timeout" (HOST_ADV_STOP), with the remote host's "hostaddr". */
int32_t BuildRemoteHostAdvisory(Session *session, ZpMsg *msg, void *subj, HostAdvKind kind,
                                uint32_t remote);

#endif
