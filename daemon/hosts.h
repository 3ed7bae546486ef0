/* Host advisories and the remote host table of a network session: the
 * calls the rest of the daemon makes into them.
 *
 * Stand-ins for now: the session's start time is kept (FindLumo restarts a
 * stopped session by it), nothing is announced and no remote host is
 * recorded. The full behaviour replaces hosts.cc behind these same calls:
 *   SendHostStartMessage  FindLumo, after a session was made or found
 *                         stopped: start time = now, HOST.START broadcast,
 *                         status timer (statusTimer field).
 *   SendHostStopMessage   the last local client left a session, and
 *                         shutdown for every session: start time = 0,
 *                         HOST.STOP broadcast, status timer removed.
 *   GotHostStatus, GotHostStart, GotHostStop
 *                         the internal listens FindLumo makes on
 *                         _ZP.INFO.SYSTEM.HOST.{STATUS,START,STOP}.>; they
 *                         receive "A" envelopes from the network only.
 *   FreeRemoteHost        DestroyLumoSession, over the remoteHosts table:
 *                         free one RemoteHost and its timer (result 0).
 * Each of them may send (BuildAMessage, LumoAcceptMessage, the
 * distribution calls) and, for a routed session, call zprd_RouteMessage
 * and _zpsmi_HostStop; none may destroy the session.
 */
#ifndef ZEPHYL_DAEMON_HOSTS_H
#define ZEPHYL_DAEMON_HOSTS_H

#include <stdint.h>

struct Client;
struct LumoSession;

void SendHostStartMessage(LumoSession *session);
void SendHostStopMessage(LumoSession *session);

void GotHostStatus(Client *client, const void *subject, const char *returnText, uint32_t type,
                   uint32_t size, void *data, void *closure);
void GotHostStart(Client *client, const void *subject, const char *returnText, uint32_t type,
                  uint32_t size, void *data, void *closure);
void GotHostStop(Client *client, const void *subject, const char *returnText, uint32_t type,
                 uint32_t size, void *data, void *closure);

int32_t FreeRemoteHost(void *closure, int32_t address, void *remoteHost);

#endif
