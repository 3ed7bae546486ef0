// The query inbox of a network session (see query.h): taking a query,
// answering it, and sending the subscriptions answer part by part.
#include "daemon/query.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "daemon/client.h"
#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/hosts.h"
#include "daemon/hosts_table.h"
#include "daemon/netsession.h"
#include "daemon/query_answer.h"
#include "daemon/query_budget.h"
#include "daemon/query_request.h"
#include "daemon/query_subs.h"
#include "daemon/ratelimit.h"
#include "daemon/zpd.h"
#include "foundation/dynset.h"
#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "platform/clock.h"
#include "zephyl/zperr.h"
#include "zephyl/zpevm.h"

namespace {

constexpr int32_t kReplySubjectSize = 500;

// Subscriptions answers whose next part is waiting for its timer; every
// answer's bytes in progress and on their way (query_budget.h).
std::vector<SubsReply *> thePending;
QueryBudget theBudget({QUERY_BUDGET_TOTAL, QUERY_BUDGET_HOST, QUERY_HOST_RATE});
RefusalLine theElsewhereLine, theBudgetLine;

uint64_t charge(const SubsReply *reply) { return reply->bytes + SUBS_REPLY_PART_SIZE; }

LumoState *engineOf(const SubsReply *reply) {
  return static_cast<LumoSession *>(reply->networkSession)->engine;
}

void forget(SubsReply *reply) {
  auto found = std::find(thePending.begin(), thePending.end(), reply);
  if (found != thePending.end()) {
    thePending.erase(found);
    theBudget.Release(engineOf(reply), reply->destination, charge(reply));
  }
  if (reply->timer != 0) zpevm_RemoveTimer(zpd.session, reply->timer);
  FreeSubsReply(reply);
}

// The road of an answer to a reply subject text, for a query from
// requester (0: this host).
struct ReplyRoad {
  QueryReplyRoute route = QUERY_REPLY_DROP;
  uint32_t destination = 0;
  unsigned char subject[kReplySubjectSize];
};

ReplyRoad findRoad(LumoSession *session, const char *replyText, uint32_t requester) {
  ReplyRoad road;
  if (replyText == nullptr || subjFromString(road.subject, sizeof road.subject, replyText, '.') < 1)
    return road;
  road.route = QueryReplyTarget(road.subject, session->address, session->broadcast, requester,
                                &road.destination);
  if (road.route == QUERY_REPLY_ELSEWHERE && theElsewhereLine.due()) {
    char from[ZP_HOST_ID_SIZE], named[ZP_HOST_ID_SIZE];
    derror(zpd.session, "%s: query from host %s names host %s in its reply subject, not answered\n",
           getProgName(), _zp_inetHostId(requester, from), _zp_inetHostId(road.destination, named));
  }
  return road;
}

// True when the road leads somewhere that may get a new answer now: not a
// host with its bound of answers in progress or unacknowledged, nor, for an
// answer sent at once (all but the subscriptions answer, whose parts wait
// their turn), one that has used up its rate.
bool mayAnswer(LumoSession *session, const ReplyRoad &road, bool paced) {
  if (road.route == QUERY_REPLY_LOCAL) return true;
  return road.route == QUERY_REPLY_REMOTE &&
         theBudget.HostMayGetMore(session->engine, road.destination) &&
         (paced || theBudget.Wait(session->engine, road.destination, _zp_sysNowMs()) == 0);
}

void SendInboxReply(LumoSession *session, const ReplyRoad &road, const void *message) {
  if (road.route != QUERY_REPLY_LOCAL && road.route != QUERY_REPLY_REMOTE) return;
  if (BuildAMessage("A", road.subject, message, nullptr) == 0) return;
  if (road.route == QUERY_REPLY_REMOTE) {
    LumoAcceptMessage(session, road.destination, zpd.globalMsgBuf.data);
    uint32_t length = 0;
    zpmsg_Length(zpd.session, zpd.globalMsgBuf.data, &length);
    theBudget.Sent(session->engine, road.destination, length, _zp_sysNowMs());
    return;
  }
  DeferredInternalDistribution(session, road.subject, zpd.globalMsgBuf.data);
  DistributeMessageToClients(session, road.subject, zpd.globalMsgBuf.data);
}

void replyNotActive(LumoSession *session, const char *name, const ReplyRoad &road) {
  std::vector<unsigned char> msg(QueryNotActiveSize(name));
  QueryBuildNotActive(zpd.session, name, msg.data(), (uint32_t)msg.size());
  SendInboxReply(session, road, msg.data());
}

int32_t CollectSessionNameCB(void *closure, int32_t, void *value) {
  const char *name = static_cast<Client *>(value)->sessionName;
  if (name != nullptr) DSAdd(static_cast<DynSet *>(closure), reinterpret_cast<uintptr_t>(name));
  return 0;
}

void replyGetSessions(LumoSession *session, const ReplyRoad &road) {
  DynSet names{};
  idictForAll(session->clients, CollectSessionNameCB, &names, 0);
  ZpMsg *answer = nullptr;
  uint64_t bytes = 0;
  int32_t rc = QueryBuildSessions(zpd.session, &names, &answer, &bytes);
  if (rc < 0)
    derror(zpd.session, "%s: Failed to allocated %d bytes for sessions response msg\n",
           getProgName(), (int)std::min<uint64_t>(bytes, INT32_MAX));
  else if (rc > 0)
    derror(zpd.session, "%s: Failed building sessions response message--%s.\n", getProgName(),
           zpmsg_ErrorText(zpd.session, rc));
  else
    SendInboxReply(session, road, answer);
  free(answer);
  free(names.elements);
}

void SendSubsReplyChunk(Session *, void *closure, int32_t, EvmEventId);

// Arms the timer that sends the reply's next part, 0 ms but for a host
// whose rate is used up: false, reported, when it cannot be armed.
bool ScheduleSubsReplyChunk(SubsReply *reply, uint32_t ms = 0) {
  int32_t rc = zpevm_AddTimer(zpd.session, &reply->timer, ms, SendSubsReplyChunk, reply);
  if (rc == ZPEVM_OK) return true;
  reply->timer = 0;
  derror(zpd.session, "%s: Unable to create timer to reply to subscription request--%s.\n",
         getProgName(), zpevm_ErrorText(zpd.session, rc));
  return false;
}

void noSpaceForSubsReply() {
  derror(zpd.session, "%s: Unable to allocate space to reply to subscription request.\n",
         getProgName());
}

// Every part of an answer once begun goes out, whatever its host holds
// (the asker waits for the last), each in its host's turn.
void SendSubsReplyChunk(Session *, void *closure, int32_t, EvmEventId) {
  auto *reply = static_cast<SubsReply *>(closure);
  auto *session = static_cast<LumoSession *>(reply->networkSession);
  reply->timer = 0;
  uint32_t wait = reply->destination == 0
                      ? 0
                      : theBudget.Wait(session->engine, reply->destination, _zp_sysNowMs());
  if (wait > 0) {
    if (!ScheduleSubsReplyChunk(reply, wait)) forget(reply);
    return;
  }
  SubsPart part = SubsReplyBuildPart(zpd.session, reply);
  if (part == SUBS_PART_FAILED) {
    noSpaceForSubsReply();
  } else {
    SendInboxReply(session, findRoad(session, reply->replySubject, reply->requester),
                   reply->message);
  }
  if (part != SUBS_PART_MORE || !ScheduleSubsReplyChunk(reply)) forget(reply);
}

void CollectClientSubjects(const Client *client, SubsReply *reply) {
  for (const ClientListen *l = client->listens; l != nullptr; l = l->next)
    SubsReplyAddListen(reply, &l->handle);
}

void replyGetSubscriptions(LumoSession *session, const char *name, const char *replyText,
                           uint32_t requester, const ReplyRoad &road) {
  Client *client = FindClientByName(session, name);
  if (client == nullptr) {
    replyNotActive(session, name, road);
    return;
  }
  SubsReply *reply = SubsReplyCreate(name, client->userid, replyText, client->networkSession);
  if (reply == nullptr) {
    noSpaceForSubsReply();
    replyNotActive(session, name, road);
    return;
  }
  reply->requester = requester;
  reply->destination = road.route == QUERY_REPLY_REMOTE ? road.destination : 0;
  CollectClientSubjects(client, reply);
  if (!theBudget.Fits(charge(reply))) {
    // Past the budget the daemon answers as when memory runs out, but says
    // so once a minute only: the queries may come from anyone.
    if (theBudgetLine.due()) noSpaceForSubsReply();
    FreeSubsReply(reply);
    replyNotActive(session, name, road);
    return;
  }
  if (!ScheduleSubsReplyChunk(reply)) {
    FreeSubsReply(reply);
    return;
  }
  thePending.push_back(reply);
  theBudget.Hold(session->engine, reply->destination, charge(reply));
}

bool isRouterPeer(void *closure, uint32_t address) {
  auto *peers = static_cast<IDict *>(closure);
  return idictGet(peers, _zp_inetHostKey(address)) != nullptr;
}

}  // namespace

int32_t replyGetHosts(Session *session, LumoSession *networkSession, void *msg, uint32_t size) {
  IDict *peers = networkSession->routerPeers;
  return SessionHostTable(networkSession)
      ->AppendHosts(session, msg, size, peers != nullptr ? isRouterPeer : nullptr, peers);
}

void CancelQueryReplies(LumoSession *networkSession) {
  std::vector<SubsReply *> doomed;
  for (SubsReply *reply : thePending)
    if (reply->networkSession == networkSession) doomed.push_back(reply);
  for (SubsReply *reply : doomed) forget(reply);
  theBudget.Forget(networkSession->engine);
}

void GotDaemonInboxMessage(Client *client, const void *, const char *returnText, uint32_t type,
                           uint32_t size, void *data, void *) {
  LumoSession *session = client->networkSession;
  if (session == nullptr) return;
  QueryRequest request;
  QueryTopic topic = QueryParse(zpd.session, type, size, data, &request);
  if (topic == QUERY_NONE) return;
  // The host the query came from: the datagram's, for a query from the
  // network (net_dispatch.cc), else 0.
  uint32_t requester = session->networkSource;
  ReplyRoad road = findRoad(session, returnText, requester);
  bool answer = mayAnswer(session, road, topic == QUERY_SUBSCRIPTIONS);
  switch (topic) {
    case QUERY_SESSIONS:
      if (answer) replyGetSessions(session, road);
      return;
    case QUERY_SUBSCRIPTIONS:
      if (answer) replyGetSubscriptions(session, request.session, returnText, requester, road);
      return;
    case QUERY_HOSTS: {
      if (!answer) return;
      // A table too long for the usual answer still gets all of it: the
      // table is bounded, and so is the answer.
      uint64_t room = 8 + QueryFieldRoom(nullptr, 4) *
                              (uint64_t)idictNumItems(SessionHostTable(session)->remoteHosts());
      std::vector<unsigned char> msg(std::max<uint64_t>(QUERY_ANSWER_SIZE, room));
      uint32_t size = (uint32_t)msg.size();
      if (zpmsg_Init(zpd.session, msg.data(), size) == ZP_OK &&
          replyGetHosts(zpd.session, session, msg.data(), size) == 0)
        SendInboxReply(session, road, msg.data());
      return;
    }
    default: {
      // "set" queries take effect whether or not they are answered.
      unsigned char msg[QUERY_ANSWER_SIZE];
      if (QueryEngineAnswer(zpd.session, session->engine, request, msg, sizeof msg) && answer)
        SendInboxReply(session, road, msg);
      return;
    }
  }
}
