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
#include "daemon/query_request.h"
#include "daemon/query_subs.h"
#include "daemon/zpd.h"
#include "foundation/dynset.h"
#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "zephyl/zperr.h"
#include "zephyl/zpevm.h"

namespace {

constexpr int32_t kReplySubjectSize = 500;
// The most all subscriptions answers in progress may hold: queries come
// from the network, and each copies a client's whole list. An answer beyond
// it is refused as if memory had run out.
constexpr uint64_t kPendingBudget = 64u << 20;

// Subscriptions answers whose next part is waiting for its timer, and the
// bytes they hold: subject copies and part buffer.
std::vector<SubsReply *> thePending;
uint64_t thePendingBytes = 0;

uint64_t charge(const SubsReply *reply) { return reply->bytes + SUBS_REPLY_PART_SIZE; }

void forget(SubsReply *reply) {
  auto found = std::find(thePending.begin(), thePending.end(), reply);
  if (found != thePending.end()) {
    thePending.erase(found);
    thePendingBytes -= charge(reply);
  }
  if (reply->timer != 0) zpevm_RemoveTimer(zpd.session, reply->timer);
  FreeSubsReply(reply);
}

void SendInboxReply(LumoSession *session, const char *replyText, const void *message) {
  unsigned char subject[kReplySubjectSize];
  if (replyText == nullptr || subjFromString(subject, sizeof subject, replyText, '.') < 1) return;
  uint32_t destination = 0;
  QueryReplyRoute route =
      QueryReplyTarget(subject, session->address, session->broadcast, &destination);
  if (route == QUERY_REPLY_DROP || BuildAMessage("A", subject, message, nullptr) == 0) return;
  if (route == QUERY_REPLY_REMOTE) {
    LumoAcceptMessage(session, destination, zpd.globalMsgBuf.data);
    return;
  }
  DeferredInternalDistribution(session, subject, zpd.globalMsgBuf.data);
  DistributeMessageToClients(session, subject, zpd.globalMsgBuf.data);
}

void replyNotActive(LumoSession *session, const char *name, const char *replyText) {
  std::vector<unsigned char> msg(QueryNotActiveSize(name));
  QueryBuildNotActive(zpd.session, name, msg.data(), (uint32_t)msg.size());
  SendInboxReply(session, replyText, msg.data());
}

int32_t CollectSessionNameCB(void *closure, int32_t, void *value) {
  const char *name = static_cast<Client *>(value)->sessionName;
  if (name != nullptr) DSAdd(static_cast<DynSet *>(closure), reinterpret_cast<uintptr_t>(name));
  return 0;
}

void replyGetSessions(LumoSession *session, const char *replyText) {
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
    SendInboxReply(session, replyText, answer);
  free(answer);
  free(names.elements);
}

void SendSubsReplyChunk(Session *, void *closure, int32_t, EvmEventId);

// Arms the 0 ms timer that sends the reply's next part: false, reported,
// when it cannot be armed.
bool ScheduleSubsReplyChunk(SubsReply *reply) {
  int32_t rc = zpevm_AddTimer(zpd.session, &reply->timer, 0, SendSubsReplyChunk, reply);
  if (rc == ZPEVM_OK) return true;
  reply->timer = 0;
  derror(zpd.session, "%s: Unable to create timer to reply to subscription request--%s.\n",
         getProgName(), zpevm_ErrorText(zpd.session, rc));
  return false;
}

void SendSubsReplyChunk(Session *, void *closure, int32_t, EvmEventId) {
  auto *reply = static_cast<SubsReply *>(closure);
  reply->timer = 0;
  SubsPart part = SubsReplyBuildPart(zpd.session, reply);
  if (part == SUBS_PART_FAILED) {
    derror(zpd.session, "%s: Unable to allocate space to reply to subscription request.\n",
           getProgName());
  } else {
    SendInboxReply(static_cast<LumoSession *>(reply->networkSession), reply->replySubject,
                   reply->message);
  }
  if (part != SUBS_PART_MORE || !ScheduleSubsReplyChunk(reply)) forget(reply);
}

void CollectClientSubjects(const Client *client, SubsReply *reply) {
  for (const ClientListen *l = client->listens; l != nullptr; l = l->next)
    SubsReplyAddListen(reply, &l->handle);
}

void replyGetSubscriptions(LumoSession *session, const char *name, const char *replyText) {
  Client *client = FindClientByName(session, name);
  if (client == nullptr) {
    replyNotActive(session, name, replyText);
    return;
  }
  SubsReply *reply = SubsReplyCreate(name, client->userid, replyText, client->networkSession);
  if (reply != nullptr) CollectClientSubjects(client, reply);
  if (reply == nullptr || thePendingBytes + charge(reply) > kPendingBudget) {
    derror(zpd.session, "%s: Unable to allocate space to reply to subscription request.\n",
           getProgName());
    FreeSubsReply(reply);
    replyNotActive(session, name, replyText);
    return;
  }
  if (!ScheduleSubsReplyChunk(reply)) {
    FreeSubsReply(reply);
    return;
  }
  thePending.push_back(reply);
  thePendingBytes += charge(reply);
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
}

void GotDaemonInboxMessage(Client *client, const void *, const char *returnText, uint32_t type,
                           uint32_t size, void *data, void *) {
  LumoSession *session = client->networkSession;
  if (session == nullptr) return;
  QueryRequest request;
  switch (QueryParse(zpd.session, type, size, data, &request)) {
    case QUERY_NONE:
      return;
    case QUERY_SESSIONS:
      if (returnText != nullptr) replyGetSessions(session, returnText);
      return;
    case QUERY_SUBSCRIPTIONS:
      if (returnText != nullptr) replyGetSubscriptions(session, request.session, returnText);
      return;
    case QUERY_HOSTS: {
      // A table too long for the usual answer still gets all of it: the
      // table is bounded, and so is the answer.
      uint64_t room = 8 + QueryFieldRoom(nullptr, 4) *
                              (uint64_t)idictNumItems(SessionHostTable(session)->remoteHosts());
      std::vector<unsigned char> answer(std::max<uint64_t>(QUERY_ANSWER_SIZE, room));
      uint32_t size = (uint32_t)answer.size();
      if (zpmsg_Init(zpd.session, answer.data(), size) == ZP_OK &&
          replyGetHosts(zpd.session, session, answer.data(), size) == 0)
        SendInboxReply(session, returnText, answer.data());
      return;
    }
    default: {
      unsigned char answer[QUERY_ANSWER_SIZE];
      if (QueryEngineAnswer(zpd.session, session->engine, request, answer, sizeof answer))
        SendInboxReply(session, returnText, answer);
      return;
    }
  }
}
