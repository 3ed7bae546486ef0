// zpd's side of daemon/routing.h: no routing. No session is ever routed, so
// the core never reaches the per-session calls; they exist for the linker.
#include "daemon/routing.h"

int32_t zprd_RoutingBuilt(void) { return 0; }

int32_t zprd_RouteMessage(LumoSession *, uint32_t, uint32_t, const void *, MsgBuf *) { return 0; }

int32_t zprd_HandleRouterMessage(const char *, LumoSession *, uint32_t, uint32_t, const void *,
                                 MsgBuf *) {
  return 0;
}

void zprd_SendBye(RouterPeer *) {}

int32_t zprd_NeighbourSource(LumoSession *, uint32_t, uint32_t) { return 0; }

void _zpsmi_ListenStart(SmEnv *, const char *, const void *) {}
void _zpsmi_ListenStop(SmEnv *, const char *, const void *, int32_t) {}
void _zpsmi_SessionStop(SmEnv *, const char *) {}
void _zpsmi_HostStop(SmEnv *, uint32_t) {}

int32_t zprd_ParseOption(ZpdArgs *) { return 0; }
int32_t zprd_FinishOptions(void) { return 0; }
