// A network session's host table and the road its advisories take (see
// hosts.h): HOST.START and HOST.STOP to every host, seen first by routing on
// a routed session; the periodic HOST.STATUS also to the local clients; the
// answer to a new host to that host alone; "Host start" and "Host timeout"
// to the local clients only.
#include "daemon/hosts.h"

#include <new>

#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/hosts_table.h"
#include "daemon/internal_client.h"
#include "daemon/netsession.h"
#include "daemon/ratelimit.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "link/inetaddr.h"

// The session's side of its host table.
struct SessionHosts final : public EvmHostsPort {
  explicit SessionHosts(LumoSession *s) : EvmHostsPort(zpd.session), session(s) {}

  void publish(const void *subject, const ZpMsg *advisory, int scope,
               uint32_t destination) override {
    if (BuildAMessage("A", subject, advisory, nullptr) == 0) return;
    if (scope & kNetwork) {
      if (destination == 0 && session->routeInstance != 0)
        zprd_RouteMessage(session, 0, 0, subject, &zpd.globalMsgBuf);
      LumoAcceptMessage(session, destination, zpd.globalMsgBuf.data);
    }
    if (scope & kLocal) DistributeMessageToClients(session, subject, zpd.globalMsgBuf.data);
  }

  void hostGone(uint32_t address) override {
    if (session->routeInstance != 0) _zpsmi_HostStop(session->smEnv, address);
  }

  void tableFull(uint32_t address) override {
    if (fullLine.due(now()))
      derror(zpd.session, "%s: %d hosts known on the network, ignoring host %s\n",
             getProgName(), (int)HostTable::kHostLimit, inet_hostntoa(address));
  }

  LumoSession *session;
  HostTable *table = nullptr;
  RefusalLine fullLine;
};

namespace {

void heard(HostAdvKind kind, Client *client, uint32_t type, uint32_t size, void *data) {
  LumoSession *session = client->networkSession;
  if (session == nullptr || session->hosts == nullptr) return;
  session->hosts->table->Heard(kind, session->networkSource, type, size, data);
}

}  // namespace

bool MakeSessionHosts(LumoSession *session) {
  auto *hosts = new (std::nothrow) SessionHosts(session);
  if (hosts == nullptr) return false;
  hosts->table = HostTable::Create(hosts, zpd.session, session->address, session->network);
  if (hosts->table == nullptr) {
    delete hosts;
    return false;
  }
  session->hosts = hosts;
  return true;
}

void DestroySessionHosts(LumoSession *session) {
  if (session->hosts == nullptr) return;
  delete session->hosts->table;
  delete session->hosts;
  session->hosts = nullptr;
}

void SendHostStartMessage(LumoSession *session) { session->hosts->table->SendHostStartMessage(); }

void SendHostStopMessage(LumoSession *session) { session->hosts->table->SendHostStopMessage(); }

uint32_t HostsStartTime(const LumoSession *session) { return session->hosts->table->startTime(); }

HostTable *SessionHostTable(const LumoSession *session) { return session->hosts->table; }

void GotHostStatus(Client *client, const void *, const char *, uint32_t type, uint32_t size,
                   void *data, void *) {
  heard(HOST_ADV_STATUS, client, type, size, data);
}

void GotHostStart(Client *client, const void *, const char *, uint32_t type, uint32_t size,
                  void *data, void *) {
  heard(HOST_ADV_START, client, type, size, data);
}

void GotHostStop(Client *client, const void *, const char *, uint32_t type, uint32_t size,
                 void *data, void *) {
  heard(HOST_ADV_STOP, client, type, size, data);
}
