// Stand-ins for the host advisories and the remote host table (hosts.h):
// only the session's start time, which FindLumo reads, is kept.
#include "daemon/hosts.h"

#include <time.h>

#include "daemon/netsession.h"

void SendHostStartMessage(LumoSession *session) { session->startTime = (uint32_t)time(nullptr); }

void SendHostStopMessage(LumoSession *session) { session->startTime = 0; }

void GotHostStatus(Client *, const void *, const char *, uint32_t, uint32_t, void *, void *) {}
void GotHostStart(Client *, const void *, const char *, uint32_t, uint32_t, void *, void *) {}
void GotHostStop(Client *, const void *, const char *, uint32_t, uint32_t, void *, void *) {}

int32_t FreeRemoteHost(void *, int32_t, void *) { return 0; }
