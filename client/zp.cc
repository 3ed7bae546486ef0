// Sessions: creation, the init exchange with the daemon, the link, its loss
// and the reconnection that follows, and the end of a session.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "client/session.h"
#include "foundation/loop.h"
#include "foundation/dynset.h"
#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "link/ipq.h"
#include "link/link.h"
#include "msg/zpfield.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "zephyl/zpevm.h"

namespace zpc {
namespace {

constexpr uint32_t kReconnectIntervalMs = 15000;
constexpr int32_t kDispatchSetInitial = 10;
constexpr int32_t kQueueWarnLevel = 999;
// Service and network texts longer than this are refused, so that every
// "I" carries all its fields in its 1000 bytes.
constexpr size_t kMaxSelectorText = 255;

void DaemonReceiveCallback(Ipq *ipq, void *data, uint32_t length, void *closure);
void DaemonEofCallback(Ipq *ipq, void *closure);

char *CopyText(const char *text, const char *fallback) {
  return strdup(text != nullptr && *text != '\0' ? text : fallback);
}

int32_t MapLinkResult(int32_t rc) {
  switch (rc) {
    case LINK_OK:
      return ZP_OK;
    case LINK_NO_CONNECTION:
      return ZP_NOT_CONNECTED;
    case LINK_VERSION_MISMATCH:
      return ZP_VERSION_MISMATCH;
    case LINK_NO_HOSTNAME:
      return ZP_NO_HOSTNAME;
    case LINK_NO_HOSTBYNAME:
      return ZP_NO_HOSTBYNAME;
    case LINK_NO_HOST_ADDRESS:
      return ZP_NO_HOST_ADDRESS;
    default:
      return ZP_INIT_FAILURE;
  }
}

// Loss of the daemon, once per link: drop the link, schedule a reconnection
// at once, and raise ZPD.DISCONNECTED. May call out.
void LoseDaemon(Session *session);

void TryToReconnect(Session *session, void *, int32_t, EvmEventId);

int32_t SendInitMessage(Session *session) {
  unsigned char msg[kControlMsgSize];
  char control[kSubjBufSize];
  int32_t rc = zpmsg_Init(session, msg, sizeof msg);
  if (rc == ZP_OK) rc = zpmsg_Append(session, msg, sizeof msg, "mtype", ZPMSG_STRING, 0, "I");
  if (rc == ZP_OK)
    rc = zpmsg_Append(session, msg, sizeof msg, "userid", ZPMSG_STRING, 0, session->userName);
  if (rc == ZP_OK && session->sessionName[0] != '\0')
    rc = zpmsg_Append(session, msg, sizeof msg, "session", ZPMSG_STRING, 0, session->sessionName);
  if (rc == ZP_OK)
    rc = zpmsg_Append(session, msg, sizeof msg, "service", ZPMSG_STRING, 0, session->service);
  if (rc == ZP_OK)
    rc = zpmsg_Append(session, msg, sizeof msg, "network", ZPMSG_STRING, 0, session->network);
  if (rc == ZP_OK && session->controlInbox != nullptr) {
    if (subListSubjectString(&session->controlInbox->handle, control, sizeof control, '.') < 0)
      return ZP_INIT_FAILURE;
    rc = zpmsg_Append(session, msg, sizeof msg, "control", ZPMSG_STRING, 0, control);
  }
  // The texts were bounded when the session was made, so a failed append is
  // a fault of ours, never a message sent short of a field.
  if (rc != ZP_OK) return ZP_INIT_FAILURE;
  return SendToDaemon(session, msg);
}

// Waits for one whole message on the fresh link, at most kAnswerWaitMs.
void *AwaitAnswer(Ipq *ipq, uint32_t *length) {
  int64_t deadline = _zp_sysNowMs() + kAnswerWaitMs;
  while (_zp_sysNowMs() < deadline) {
    void *answer = _zp_ipqDequeue(ipq, length);
    if (answer != nullptr) return answer;
    int32_t error = _zp_ipqError(ipq);
    if (error == IPQ_OK) continue;  // a part or a ping was taken
    if (error != IPQ_EMPTY || !_zp_sysWaitReady(_zp_link_get_fd(ipq), POLLIN, deadline))
      return nullptr;
  }
  return nullptr;
}

void ControlRpcCallback(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) {
}

int32_t HandleInitResponse(Session *session, const void *answer) {
  uint32_t type = 0, size = 0;
  void *value = nullptr;
  if (zpmsg_Get(session, answer, "mtype", &type, &size, &value) != ZP_OK || type != ZPMSG_STRING ||
      size == 0 || static_cast<const char *>(value)[0] != 'R')
    return ZP_INIT_FAILURE;
  void *data = nullptr;
  if (zpmsg_Get(session, answer, "data", &type, &size, &data) != ZP_OK || type != ZPMSG_MSG ||
      size == 0)
    return ZP_INIT_FAILURE;
  if (zpmsg_Get(session, data, "error", &type, &size, &value) == ZP_OK && type == ZPMSG_INT &&
      size == 4) {
    int32_t code = 0;
    if (zpmsg_GetConv(session, data, "error", ZPMSG_INT, sizeof code, &code) != ZP_OK)
      return ZP_INIT_FAILURE;
    // A refusal that claims success would leave a session without a name.
    return code > 0 ? code : ZP_INIT_FAILURE;
  }
  uint32_t addr;
  if (!zpFieldCopy(session, data, "ipaddr", ZPMSG_IPDATA, &addr, sizeof addr))
    return ZP_NETWORK_NOT_FOUND;
  uint16_t port;
  if (!zpFieldCopy(session, data, "ipport", ZPMSG_IPDATA, &port, sizeof port))
    return ZP_SERVICE_NOT_FOUND;
  session->daemonAddr = addr;
  session->daemonPort = port;

  char hostId[ZP_HOST_ID_SIZE];
  snprintf(session->sessionName, sizeof session->sessionName, "%s.%d.%ld.%lX",
           _zp_inetHostId(addr, hostId), (int)getpid(), (long)session->startTime,
           (unsigned long)(uintptr_t)session);
  if (session->controlInbox == nullptr) {
    int32_t rc = ListenInbox(session, &session->controlInbox, nullptr, 0, ControlRpcCallback,
                             nullptr, false);
    if (rc != ZP_OK) return rc;
    if (!alive(session) || session->link == nullptr) return ZP_NOT_CONNECTED;
  }
  return SendInitMessage(session);
}

// Announces every listener again; stops at the first that cannot be sent.
int32_t AnnounceListeners(Session *session) {
  DynSet set = {0, 0, nullptr};
  int32_t rc = CollectListeners(session, &set);
  for (int32_t i = 0; rc == ZP_OK && i < set.count; i++) {
    Listener *listener = reinterpret_cast<Listener *>(set.elements[i]);
    if (!IsLive(session, listener)) continue;  // closed by a callback meanwhile
    rc = SendListenMessage(listener, nullptr);
    if (rc == ZP_OK && (!alive(session) || session->link == nullptr)) rc = ZP_NOT_CONNECTED;
  }
  free(set.elements);
  return rc == ZP_OK ? ZP_OK : ZP_NOT_CONNECTED;
}

// The init exchange on a freshly opened link. On failure the session keeps
// the name it had, so that inboxes made while it is disconnected are named.
int32_t ConnectedToDaemon(Session *session) {
  char previousName[sizeof session->sessionName];
  memcpy(previousName, session->sessionName, sizeof previousName);
  session->sessionName[0] = '\0';
  Ipq *ipq = session->link;
  int32_t rc = SendInitMessage(session);
  if (rc == ZP_OK && (!alive(session) || session->link != ipq)) rc = ZP_NOT_CONNECTED;
  if (rc == ZP_OK) {
    uint32_t length = 0;
    void *answer = AwaitAnswer(ipq, &length);
    if (answer == nullptr) {
      rc = ZP_NOT_CONNECTED;
    } else {
      rc = zpmsg_Validate(answer, length) == ZP_OK ? HandleInitResponse(session, answer)
                                                   : ZP_INIT_FAILURE;
      free(answer);
    }
  }
  if (rc == ZP_OK && (!alive(session) || session->link != ipq)) rc = ZP_NOT_CONNECTED;
  if (rc == ZP_OK) rc = AnnounceListeners(session);
  if (rc != ZP_OK && alive(session))
    memcpy(session->sessionName, previousName, sizeof previousName);
  return rc;
}

// One connection attempt: open the link and run the exchange. A failed
// attempt leaves no link behind.
int32_t TryToConnect(Session *session) {
  Ipq *ipq = nullptr;
  int32_t rc = MapLinkResult(_zp_link_open(&ipq, session, session->linkSpec));
  if (rc != ZP_OK) return rc;
  session->link = ipq;
  _zp_ipqSetNoPeerCB(ipq, DaemonEofCallback, session);
  rc = ConnectedToDaemon(session);
  if (!alive(session)) return rc != ZP_OK ? rc : ZP_NOT_CONNECTED;
  if (rc != ZP_OK) {
    if (session->link != nullptr) {
      _zp_link_close(session->link);
      session->link = nullptr;
    }
    return rc;
  }
  _zp_ipqSetDataAvailCB(ipq, DaemonReceiveCallback, session);
  return ZP_OK;
}

void ScheduleReconnect(Session *session, uint32_t interval) {
  if (session->reconnectTimer != 0) return;
  if (zpevm_AddTimer(session, &session->reconnectTimer, interval, TryToReconnect, nullptr) != 0)
    session->reconnectTimer = 0;
}

void TryToReconnect(Session *session, void *, int32_t, EvmEventId) {
  SessionScope scope(session);
  session->reconnectTimer = 0;  // fired: its id is void
  if (TryToConnect(session) == ZP_OK || !alive(session)) return;
  // One timer stays pending: the one a failed attempt started gives way.
  if (session->reconnectTimer != 0) {
    zpevm_RemoveTimer(session, session->reconnectTimer);
    session->reconnectTimer = 0;
  }
  ScheduleReconnect(session, kReconnectIntervalMs);
}

void LoseDaemon(Session *session) {
  if (session->link == nullptr) return;
  Ipq *ipq = session->link;
  session->link = nullptr;
  _zp_link_close(ipq);
  ScheduleReconnect(session, 0);
  RaiseDisconnectedAdvisory(session);
}

void DaemonEofCallback(Ipq *, void *closure) {
  Session *session = static_cast<Session *>(closure);
  SessionScope scope(session);
  LoseDaemon(session);
}

void DaemonReceiveCallback(Ipq *, void *data, uint32_t length, void *closure) {
  Session *session = static_cast<Session *>(closure);
  // Everything from the daemon is untrusted: only a whole, well-formed
  // message goes on.
  if (zpmsg_Validate(data, length) != ZP_OK) return;
  SessionScope scope(session);
  HandleMessageFromDaemon(session, data);
}

// Tears the session down: the link ended in order (bounded), the timer
// removed, every listener ended without "C" messages. The record itself is
// freed by the caller, or by the outermost scope still on the stack.
void DestroySession(Session *session) {
  if (session->link != nullptr) {
    Ipq *ipq = session->link;
    session->link = nullptr;
    _zp_link_terminate(ipq);
  } else if (session->reconnectTimer != 0) {
    zpevm_RemoveTimer(session, session->reconnectTimer);
  }
  session->reconnectTimer = 0;
  // Closing without telling the daemon calls nothing out, so the live set
  // can be emptied in place.
  ClientSession *record = cs(session);
  while (!record->live.empty()) CloseListener(session, *record->live.begin(), false);
  if (session->listeners != nullptr) {
    subListDestroy(session->listeners);
    session->listeners = nullptr;
  }
  session->controlInbox = nullptr;
  // A walk in progress sees the session ended and calls no one else.
  session->dispatchSet.count = 0;
}

// Whether a message of length bytes would take the link queue past its
// bound; a message that finds nothing waiting always goes.
bool SendQueueFull(Ipq *link, uint32_t length) {
  int32_t waiting = _zp_ipqNumWaiting(link);
  return waiting >= kSendQueueLimit ||
         (waiting > 0 && _zp_ipqWaitingBytes(link) + length > kSendQueueBytes);
}

}  // namespace

void FreeSessionRecord(ClientSession *session) {
  free(session->dispatchSet.elements);
  free(session->sendBuf);
  free(session->linkSpec);
  free(session->service);
  free(session->network);
  delete session;
}

int32_t SendToDaemon(Session *session, const void *msg, bool appData) {
  uint32_t length = 0;
  if (zpmsg_Length(session, msg, &length) != ZP_OK) return ZP_INVALID_ARG;
  // An exit handler that runs after the link's own finds the link ended
  // and freed: forgotten, with no advisory and no reconnection.
  if (session->link != nullptr && _zp_link_exited()) session->link = nullptr;
  if (session->link == nullptr) return ZP_NOT_CONNECTED;
  // Without a running loop nobody would send what waits: the send itself
  // waits for the socket, bounded.
  bool loop = loopRuns(session->evmContext);
  // With one, what waits is bounded in messages and bytes: past the bound a
  // send is refused, never blocked, and never queued.
  if (loop && appData && SendQueueFull(session->link, length)) {
    RaiseFastProducerAdvisory(session, "ERROR");
    return ZP_ALLOC_FAILED;
  }
  void *data = const_cast<void *>(msg);
  if (loop ? !_zp_ipqEnqueue(session->link, data, length, 0)
           : !_zp_ipqEnqueueWait(session->link, data, length, kSendWaitMs)) {
    switch (_zp_ipqError(session->link)) {
      case IPQ_NO_MEMORY:
        return ZP_ALLOC_FAILED;
      case IPQ_PEER_GONE:
        LoseDaemon(session);
        return ZP_NOT_CONNECTED;
      case IPQ_NO_ROOM:
        // Queued after the queue dropped its oldest unsent message; or,
        // without a loop, refused: the daemon has read nothing for the
        // whole wait.
        RaiseFastProducerAdvisory(session, "ERROR");
        if (!loop) return ZP_ALLOC_FAILED;
        if (!alive(session) || session->link == nullptr) return ZP_OK;
        break;
      default:
        // Not taken: the event manager refused to schedule its send (22),
        // or it is too long for the link.
        return ZP_ALLOC_FAILED;
    }
  }
  if (_zp_ipqNumWaiting(session->link) > kQueueWarnLevel)
    RaiseFastProducerAdvisory(session, "WARN");
  return ZP_OK;
}

}  // namespace zpc

using namespace zpc;

extern "C" int32_t zp_InitEvm(Session **out, void *context, const char *service,
                              const char *network, const char *daemon) {
  if (out == nullptr) return ZP_INVALID_ARG;
  *out = nullptr;
  // Without a context the session's event manager would run no loop at all:
  // it could never receive.
  if (context == nullptr) return ZP_INVALID_ARG;
  ClientSession *record = new (std::nothrow) ClientSession();
  if (record == nullptr) return ZP_ALLOC_FAILED;
  Session *session = record;
  session->startTime = (int32_t)_zp_sysWallSeconds();
  if (!TakeUserIdent(session->userName)) {
    delete record;
    return ZP_NO_USER_ID;
  }
  session->evmContext = context;
  session->inboxSerial = 1;
  session->sendBufCapacity = kSendBufInitial;
  session->sendBuf = static_cast<unsigned char *>(malloc(kSendBufInitial));
  session->service = CopyText(service, "");
  session->network = CopyText(network, "");
  session->linkSpec = CopyText(daemon, ZP_DEFAULT_DAEMON);
  session->dispatchSet.elements =
      static_cast<uintptr_t *>(malloc(kDispatchSetInitial * sizeof(uintptr_t)));
  session->dispatchSet.capacity = kDispatchSetInitial;
  session->listeners = subListCreate();
  int32_t rc = ZP_OK;
  if (session->sendBuf == nullptr || session->service == nullptr || session->network == nullptr ||
      session->linkSpec == nullptr || session->dispatchSet.elements == nullptr ||
      session->listeners == nullptr) {
    rc = ZP_ALLOC_FAILED;
  } else if (strlen(session->service) > kMaxSelectorText ||
             strlen(session->network) > kMaxSelectorText) {
    rc = ZP_INVALID_ARG;
  } else {
    SessionScope scope(session);
    rc = TryToConnect(session);
    if (rc != ZP_OK) {
      DestroySession(session);
      reclaimEnd(record->reclaim);  // the scope frees it as it closes
    }
    if (rc == ZP_OK) *out = session;
    return rc;
  }
  DestroySession(session);
  FreeSessionRecord(record);
  return rc;
}

extern "C" int32_t zp_Term(Session *session) {
  if (session == nullptr) return ZP_INVALID_SESSION;
  ClientSession *record = cs(session);
  if (record->reclaim.ended) return ZP_OK;
  DestroySession(session);
  // Ends the loop of zp_MainLoop, which frees the record as it returns.
  session->terminatePending = 1;
  if (reclaimEnd(record->reclaim)) FreeSessionRecord(record);
  return ZP_OK;
}
