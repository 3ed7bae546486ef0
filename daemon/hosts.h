/* Host advisories and the remote host table of a network session: the
 * calls the rest of the daemon makes into them.
 *
 * Each network session owns one host table (daemon/hosts_table.h), made
 * with the session and destroyed with it; the table announces this host on
 * the session and keeps the other daemons it hears there.
 *   MakeSessionHosts      FindLumo, once the session's addresses are set:
 *                         false when no memory (the session is not made).
 *   DestroySessionHosts   DestroyLumoSession: the status timer, every
 *                         RemoteHost and its timer.
 *   SendHostStartMessage  FindLumo, after a session was made or found
 *                         stopped: HOST.START broadcast, the 90 s status
 *                         timer.
 *   SendHostStopMessage   the last local client left a session, and
 *                         shutdown for every session: HOST.STOP broadcast,
 *                         the status timer removed.
 *   HostsStartTime        the seconds of the last HOST.START, 0 while
 *                         stopped: FindLumo restarts a stopped session;
 *                         routing takes it as the route instance.
 *   GotHostStatus, GotHostStart, GotHostStop
 *                         the internal listens FindLumo makes on
 *                         _ZP.INFO.SYSTEM.HOST.{STATUS,START,STOP}.>; they
 *                         take an advisory only from the host it names (the
 *                         session's networkSource, net_dispatch.cc).
 * Each of them may send (BuildAMessage, LumoAcceptMessage, the
 * distribution calls) and, for a routed session, call zprd_RouteMessage
 * and _zpsmi_HostStop; none may destroy the session.
 */
#ifndef ZEPHYL_DAEMON_HOSTS_H
#define ZEPHYL_DAEMON_HOSTS_H

#include <stdint.h>

struct Client;
struct LumoSession;
class HostTable;

bool MakeSessionHosts(LumoSession *session);
void DestroySessionHosts(LumoSession *session);

void SendHostStartMessage(LumoSession *session);
void SendHostStopMessage(LumoSession *session);
uint32_t HostsStartTime(const LumoSession *session);

/* The session's host table (its remote hosts: hosts_table.h). */
HostTable *SessionHostTable(const LumoSession *session);

void GotHostStatus(Client *client, const void *subject, const char *returnText, uint32_t type,
                   uint32_t size, void *data, void *closure);
void GotHostStart(Client *client, const void *subject, const char *returnText, uint32_t type,
                  uint32_t size, void *data, void *closure);
void GotHostStop(Client *client, const void *subject, const char *returnText, uint32_t type,
                 uint32_t size, void *data, void *closure);

#endif
