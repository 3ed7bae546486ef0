// Dispatch of one envelope that arrived from the network (see envelope.h).
#include <stdio.h>

#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/netsession.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "zephyl/zpmsg.h"

namespace {

// Sorts an envelope from the network by the first letter of its type. D and A go to the local
// clients, A to the internal listens before them, and W to the routing code. What has no type, no
// subject (W excepted) or another letter is reported and dropped.
void printRejected(const void *envelope, bool readable) {
  if (readable) zpmsg_Print(zpd.session, envelope, stderr);
  fputc('\n', stderr);
  fflush(stderr);
}

}  // namespace

void HandleNetworkMessage(LumoSession *session, uint32_t source, uint32_t destination,
                          MsgBuf *buf) {
  Envelope env;
  bool readable = ReadEnvelope(buf->data, buf->capacity, &env);
  if (readable && (zpd.debsw & ZPD_TRACE_NETWORK)) TraceMessage("N -> ", buf->data);
  if (env.mtype == nullptr) {
    derror(zpd.session, "%s: Unable to extract type from incoming message.\n", getProgName());
    return;
  }
  char kind = env.mtype[0];
  if (env.sub == nullptr && kind != 'W') {
    derror(zpd.session, "%s: Unable to get subject of incoming message.\n", getProgName());
    printRejected(buf->data, readable);
    return;
  }
  bool routed = session->routeInstance != 0;
  switch (kind) {
    case 'D':
    case 'A':
      // On a routed session a nonzero result ends the matter here: neither internal listens nor
      // clients get the message.
      if (routed && zprd_RouteMessage(session, source, destination, env.sub, buf) != 0) return;
      if (kind == 'A') {
        // The host advisories take an advisory only from the host it names.
        uint32_t outer = session->networkSource;
        session->networkSource = source;
        DistributeToInternalClients(session, env.sub, buf->data);
        session->networkSource = outer;
      }
      DistributeMessageToClients(session, env.sub, buf->data);
      return;
    case 'W':
      if (routed)
        zprd_HandleRouterMessage(env.mtype + 1, session, source, destination, env.sub, buf);
      return;
    default:
      derror(zpd.session, "%s: Incoming network message of unknown type.\n", getProgName());
      printRejected(buf->data, readable);
      return;
  }
}
