// The local link: master port, handshakes, daemon start, the link table
// (see link.h).
#include "link/link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "foundation/listop.h"
#include "foundation/zppkt.h"
#include "link/pq_sock.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/signal.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "zephyl/zpevm.h"

namespace {

constexpr int kAttempts = 4;
constexpr int kAttemptPauseMs = 2000;
constexpr int kBacklog = 30;
constexpr int kHostMax = 127;
constexpr int kCommandMax = 512;
constexpr int16_t kClientEnqueueLimit = 2000;
constexpr int16_t kUnnamedField = 2;
constexpr uint32_t kAcceptPauseMs = 100;
constexpr size_t kVersionEnd = LINK_VERSION_SIZE;  // where the transport record starts
constexpr size_t kHandshakeInput = kVersionEnd + (size_t)PQ_TRANSPORT_SIZE;

}  // namespace

// The master port.
struct LinkListener {
  ListOpElem links;  // in allListeners, so process exit can close it
  LinkConnectProc proc;
  void *closure;
  int fd;
  EvmEventId watch;
};

// One connection during the daemon's handshake. The client's two records
// are gathered as their bytes arrive, so a slow client never holds the loop.
struct LinkAccept {
  ListOpElem links;  // in allAccepts
  Session *session;
  LinkConnectProc proc;
  void *closure;
  int fd;
  unsigned char input[kHandshakeInput];  // version record, then transport record
  size_t have;                           // bytes of input received
  EvmEventId watch;
  EvmEventId deadline;
};

// Link globals of the process. The table grows on demand up to the
// open-files limit, which may be huge, so it is never sized by it. Beside
// each queue, the process that made it: a child forked meanwhile shares the
// socket, and must leave it alone.
static Ipq **theLinkQueues = nullptr;
static pid_t *theLinkOwners = nullptr;
static long theLinkQueuesSize = 0;
static long maxOpenFiles = 0;
static int needs_init = 1;
static int exited = 0;  // _zp_link_master_exit has run
static ListOpList allListeners;
static ListOpList allAccepts;

namespace {

// ---- the table ------------------------------------------------------------

bool reserveSlot(int fd) {
  if (fd < theLinkQueuesSize) return true;
  if (fd >= maxOpenFiles) return false;
  long size = theLinkQueuesSize ? theLinkQueuesSize : 64;
  while (size <= fd) size *= 2;
  if (size > maxOpenFiles) size = maxOpenFiles;
  pid_t *owners = (pid_t *)realloc(theLinkOwners, (size_t)size * sizeof(pid_t));
  if (owners == nullptr) return false;
  theLinkOwners = owners;
  Ipq **grown = (Ipq **)realloc(theLinkQueues, (size_t)size * sizeof(Ipq *));
  if (grown == nullptr) return false;
  memset(grown + theLinkQueuesSize, 0, (size_t)(size - theLinkQueuesSize) * sizeof(Ipq *));
  theLinkQueues = grown;
  theLinkQueuesSize = size;
  return true;
}

// Finds a queue by comparing pointers only, so a queue that was already
// freed is never read.
long findSlot(const Ipq *ipq) {
  for (long fd = 0; ipq != nullptr && fd < theLinkQueuesSize; ++fd)
    if (theLinkQueues[fd] == ipq) return fd;
  return -1;
}

void registerLink(int fd, Ipq *ipq) {
  theLinkQueues[fd] = ipq;
  theLinkOwners[fd] = getpid();
  _zp_ipqSetMaxDrain(ipq, 1);
}

// At exit: sends what the process's queues still hold and waits for the
// daemons to take it, all queues at once (one stalled daemon holds up no
// other), until one deadline.
void sendAllAtExit(const std::vector<Ipq *> &queues, int64_t deadline) {
  std::vector<struct pollfd> waits;
  for (;;) {
    waits.clear();
    for (Ipq *ipq : queues) {
      short events = _zp_ipqExitStep(ipq);
      if (events != 0) waits.push_back({_zp_link_get_fd(ipq), events, 0});
    }
    int left = _zp_sysMsLeft(deadline);
    if (waits.empty() || left == 0) return;
    struct timespec wait = {left / 1000, (long)(left % 1000) * 1000000};
    if (_zp_sysPoll(waits.data(), waits.size(), &wait) < 0 && errno != EINTR) return;
  }
}

// ---- handshake records ----------------------------------------------------

void encodeVersion(unsigned char *rec, uint32_t flags) {
  zp_set_i32(rec, 0);
  zp_set_i32(rec + 4, LINK_PROTOCOL_VERSION);
  zp_set_u32(rec + 8, flags);
}

int writeVersionRec(int fd, uint32_t flags) {
  unsigned char rec[LINK_VERSION_SIZE];
  encodeVersion(rec, flags);
  return _zp_sysWriteFull(fd, rec, sizeof rec, ZP_SYS_DEADLINE_MS);
}

// The daemon's records go out in one send that never waits: a fresh socket
// always has room for them, so a short send means the peer is unusable.
int sendRecordNow(int fd, const unsigned char *rec, size_t length) {
  return _zp_sysSend(fd, rec, length) == (long)length;
}

// 1 when the whole record came and its status is 0.
int readVersionRec(int fd, unsigned char *rec) {
  return _zp_sysReadFull(fd, rec, LINK_VERSION_SIZE, ZP_SYS_DEADLINE_MS) && zp_get_i32(rec) == 0;
}

int writeInfoRec(int fd, const unsigned char *rec) {
  return _zp_sysWriteFull(fd, rec, PQ_TRANSPORT_SIZE, ZP_SYS_DEADLINE_MS);
}

int readInfoRec(int fd, unsigned char *rec) {
  return _zp_sysReadFull(fd, rec, PQ_TRANSPORT_SIZE, ZP_SYS_DEADLINE_MS);
}

void correctSize(unsigned char *rec, int offset) {
  int32_t size = zp_get_i32(rec + offset);
  if (size <= 0 || size > PQ_MAX_BUFFER) zp_set_i32(rec + offset, PQ_MAX_BUFFER);
}

// ---- daemon side ---------------------------------------------------------------

// Ends a handshake record; closeSocket = false once a queue owns the socket.
void endAccept(LinkAccept *a, bool closeSocket) {
  if (a->watch != 0) zpevm_RemoveIo(a->session, a->watch);
  if (a->deadline != 0) zpevm_RemoveTimer(a->session, a->deadline);
  if (closeSocket) _zp_sysClose(a->fd);
  listOp_Remove(&allAccepts, a);
  free(a);
}

// Called when a connection has not finished its handshake in time.
void handshakeExpired(Session *, void *closure, int32_t, EvmEventId) {
  LinkAccept *a = (LinkAccept *)closure;
  a->deadline = 0;  // a fired one-shot timer's id is void
  endAccept(a, true);
}

// The client's version record is whole: false when it is refused.
bool phase2(LinkAccept *a) {
  return zp_get_i32(a->input) == 0 && zp_get_i32(a->input + 4) == LINK_PROTOCOL_VERSION;
}

void refuse(LinkAccept *a, unsigned char *rec, int32_t type) {
  zp_set_i32(rec + PQ_TR_TYPE, type);
  sendRecordNow(a->fd, rec, PQ_TRANSPORT_SIZE);
  endAccept(a, true);
}

// The client's transport record is whole: answer it, make the queue and
// hand it over. Ends the handshake record in every case.
void phase3(LinkAccept *a) {
  unsigned char *rec = a->input + kVersionEnd;
  if (zp_get_i32(rec + PQ_TR_TYPE) != PQ_TRANSPORT_SOCKET) {
    refuse(a, rec, -1);
    return;
  }
  correctSize(rec, PQ_TR_RECEIVE_SIZE);
  correctSize(rec, PQ_TR_SEND_SIZE);
  Ipq *ipq = nullptr;
  if (!reserveSlot(a->fd) || _zp_ipqInit(&ipq, a->session, rec, IPQ_ROLE_DAEMON, &a->fd) != 0) {
    refuse(a, rec, -2);
    return;
  }
  registerLink(a->fd, ipq);
  zp_set_i16(rec + PQ_TR_ENQUEUE_LIMIT, 0);
  if (!sendRecordNow(a->fd, rec, PQ_TRANSPORT_SIZE)) {
    theLinkQueues[a->fd] = nullptr;
    endAccept(a, false);
    _zp_ipqShutdown(ipq);  // closes the socket
    return;
  }
  Session *session = a->session;
  LinkConnectProc proc = a->proc;
  void *procClosure = a->closure;
  endAccept(a, false);
  proc(session, ipq, procClosure);
}

// Readability of a connection in its handshake: takes what has arrived, up
// to the end of the record being read (bytes after the transport record
// belong to the queue), and returns to the loop when the socket runs dry.
// The deadline timer closes a client that never completes its records.
void handshakeReadable(Session *, void *closure, int32_t, EvmEventId) {
  LinkAccept *a = (LinkAccept *)closure;
  for (;;) {
    size_t recordEnd = a->have < kVersionEnd ? kVersionEnd : kHandshakeInput;
    long n = _zp_sysReceive(a->fd, a->input + a->have, recordEnd - a->have);
    if (n == ZP_SYS_AGAIN) return;
    if (n < 0) {
      endAccept(a, true);
      return;
    }
    a->have += (size_t)n;
    if (a->have == kVersionEnd && !phase2(a)) {
      endAccept(a, true);
      return;
    }
    if (a->have == kHandshakeInput) {
      phase3(a);
      return;
    }
  }
}

void phase1(Session *session, void *closure, int32_t, EvmEventId);

void resumeAccepting(Session *session, void *closure, int32_t, EvmEventId) {
  LinkListener *l = (LinkListener *)closure;
  EvmEventId timer;
  if (zpevm_AddIo(session, &l->watch, l->fd, ZPEVM_READ, phase1, l) != 0 &&
      zpevm_AddTimer(session, &timer, kAcceptPauseMs, resumeAccepting, l) != 0)
    l->watch = 0;
}

// Out of descriptors or memory, the connection stays in the backlog and the
// port stays readable: stop watching it for a while instead of spinning.
void pauseAccepting(Session *session, LinkListener *l) {
  EvmEventId timer;
  if (zpevm_AddTimer(session, &timer, kAcceptPauseMs, resumeAccepting, l) != 0) return;
  zpevm_RemoveIo(session, l->watch);
  l->watch = 0;
}

void phase1(Session *session, void *closure, int32_t, EvmEventId) {
  LinkListener *l = (LinkListener *)closure;
  int fd = _zp_sysAccept(l->fd);
  if (fd < 0) {
    if (_zp_sysAcceptShortage()) pauseAccepting(session, l);
    return;
  }
  LinkAccept *a = (LinkAccept *)calloc(1, sizeof(LinkAccept));
  if (a == nullptr) {
    _zp_sysClose(fd);
    return;
  }
  a->session = session;
  a->proc = l->proc;
  a->closure = l->closure;
  a->fd = fd;
  listOp_Append(&allAccepts, allAccepts.tail, a);
  set_socket_blocking_mode(fd, 0);
  _zp_sysSetNoDelay(fd);
  if (zpevm_AddTimer(session, &a->deadline, ZP_SYS_DEADLINE_MS, handshakeExpired, a) != 0) {
    a->deadline = 0;
    endAccept(a, true);
    return;
  }
  unsigned char version[LINK_VERSION_SIZE];
  encodeVersion(version, 0);
  if (zpevm_AddIo(session, &a->watch, fd, ZPEVM_READ, handshakeReadable, a) != 0) {
    a->watch = 0;
    endAccept(a, true);
  } else if (!sendRecordNow(fd, version, sizeof version)) {
    endAccept(a, true);
  }
}

// Closes what the link still holds at exit without calling the event
// manager, whose context may be gone by then.
void closeMasters() {
  while (allAccepts.head != nullptr) {
    LinkAccept *a = (LinkAccept *)allAccepts.head;
    _zp_sysClose(a->fd);
    listOp_Remove(&allAccepts, a);
    free(a);
  }
  while (allListeners.head != nullptr) {
    LinkListener *l = (LinkListener *)allListeners.head;
    _zp_sysClose(l->fd);
    listOp_Remove(&allListeners, l);
    free(l);
  }
}

// Decodes the specification and refuses port 0: 0 or LINK_BAD_SPEC.
int32_t decodeSpec(const char *spec, LinkAddress *address) {
  if (_zp_link_map_port(spec, address) == nullptr || address->port == 0) return LINK_BAD_SPEC;
  return LINK_OK;
}

// ---- client side ------------------------------------------------------------

// Connects within the deadline: the socket, or -1 with *rc set when the
// socket could not even be made.
int connectOnce(uint32_t addr, uint16_t port, int32_t *rc) {
  int fd = _zp_sysTcpSocket();
  if (fd < 0) {
    *rc = LINK_NO_SOCKET;
    return -1;
  }
  _zp_sysSetReuseAddr(fd);
  _zp_sysSetNoDelay(fd);
  if (_zp_sysConnect(fd, addr, port, ZP_SYS_DEADLINE_MS) == 0) return fd;
  _zp_sysClose(fd);
  return -1;
}

int32_t clientHandshake(Ipq **out, Session *session, int fd, bool ownHost) {
  unsigned char version[LINK_VERSION_SIZE];
  if (!readVersionRec(fd, version)) return LINK_HANDSHAKE_FAILED;
  if (zp_get_i32(version + 4) != LINK_PROTOCOL_VERSION) return LINK_VERSION_MISMATCH;
  if (!writeVersionRec(fd, ownHost ? LINK_FLAG_OWN_HOST : 0)) return LINK_HANDSHAKE_FAILED;
  unsigned char rec[PQ_TRANSPORT_SIZE];
  _zp_ipqDescribeTransport(rec);
  zp_set_i16(rec + PQ_TR_ENQUEUE_LIMIT, kClientEnqueueLimit);
  zp_set_i16(rec + PQ_TR_UNNAMED, kUnnamedField);
  if (!writeInfoRec(fd, rec) || !readInfoRec(fd, rec)) return LINK_HANDSHAKE_FAILED;
  if (zp_get_i32(rec + PQ_TR_TYPE) != PQ_TRANSPORT_SOCKET) return LINK_TRANSPORT_REFUSED;
  Ipq *ipq = nullptr;
  if (!reserveSlot(fd) || _zp_ipqInit(&ipq, session, rec, IPQ_ROLE_CLIENT, &fd) != 0)
    return LINK_QUEUE_FAILED;
  registerLink(fd, ipq);
  *out = ipq;
  return LINK_OK;
}

}  // namespace

void master_init(void) {
  needs_init = 0;
  maxOpenFiles = _zp_sysOpenFilesLimit();
  listOp_Init(&allListeners);
  listOp_Init(&allAccepts);
  _zp_sysIgnoreSigpipe();
  atexit(_zp_link_master_exit);
}

LinkAddress *_zp_link_map_port(const char *spec, LinkAddress *out) {
  if (spec == nullptr) return nullptr;
  const char *colon = strchr(spec, ':');
  if (colon == nullptr || colon - spec != 3 || strncmp(spec, "tcp", 3) != 0) return nullptr;
  const char *rest = colon + 1;
  const char *second = strchr(rest, ':');
  const char *portText = rest;
  char host[kHostMax + 1] = "";
  if (second != nullptr) {
    size_t length = (size_t)(second - rest);
    if (length > kHostMax) length = kHostMax;
    memcpy(host, rest, length);
    host[length] = '\0';
    portText = second + 1;
  }
  out->port = htons((uint16_t)strtol(portText, nullptr, 10));
  out->addr = 0;
  if (second != nullptr && _zp_sysLookupHost(host, &out->addr) != 0) return nullptr;
  return out;
}

int32_t getMyAddress(uint32_t *addr) { return _zp_sysHostAddress(addr); }

int32_t _zp_link_create(Session *session, LinkConnectProc proc, void *closure, const char *spec) {
  if (needs_init) master_init();
  LinkAddress address;
  if (decodeSpec(spec, &address) != LINK_OK) return LINK_BAD_SPEC;
  LinkListener *l = (LinkListener *)calloc(1, sizeof(LinkListener));
  if (l == nullptr) return LINK_NO_MEMORY;
  l->proc = proc;
  l->closure = closure;
  l->fd = _zp_sysTcpSocket();
  int32_t rc = LINK_OK;
  uint32_t myAddr = 0;
  if (l->fd < 0) {
    free(l);
    return LINK_NO_SOCKET;
  }
  _zp_sysSetReuseAddr(l->fd);
  if ((rc = getMyAddress(&myAddr)) == LINK_OK) {
    switch (_zp_sysBind(l->fd, myAddr, address.port)) {
      case 0: break;
      case ZP_SYS_BIND_IN_USE: rc = LINK_BIND_FAILED; break;
      default: rc = LINK_BIND_REFUSED; break;
    }
  }
  if (rc == LINK_OK && zpevm_AddIo(session, &l->watch, l->fd, ZPEVM_READ, phase1, l) != 0)
    rc = LINK_NO_MEMORY;
  if (rc == LINK_OK && _zp_sysListen(l->fd, kBacklog) != 0) {
    zpevm_RemoveIo(session, l->watch);
    rc = LINK_LISTEN_FAILED;
  }
  if (rc != LINK_OK) {
    _zp_sysClose(l->fd);
    free(l);
    return rc;
  }
  listOp_Append(&allListeners, allListeners.tail, l);
  return LINK_OK;
}

int32_t _zp_link_open(Ipq **out, Session *session, const char *spec) {
  *out = nullptr;
  if (exited) return LINK_NO_CONNECTION;
  if (needs_init) master_init();
  LinkAddress address;
  if (decodeSpec(spec, &address) != LINK_OK) return LINK_BAD_SPEC;
  bool ownHost = address.addr == 0;
  if (ownHost) {
    int32_t rc = getMyAddress(&address.addr);
    if (rc != LINK_OK) return rc;
  }
  int fd = -1;
  for (int attempt = 1; attempt <= kAttempts && fd < 0; ++attempt) {
    int32_t rc = LINK_OK;
    fd = connectOnce(address.addr, address.port, &rc);
    if (rc != LINK_OK) return rc;
    if (fd >= 0) break;
    if (attempt == 1 && ownHost && !_zp_spawnDaemon("zpd", spec)) return LINK_NO_CONNECTION;
    _zp_sysPause(kAttemptPauseMs);
  }
  if (fd < 0) return LINK_NO_CONNECTION;
  int32_t rc = clientHandshake(out, session, fd, ownHost);
  if (rc != LINK_OK) _zp_sysClose(fd);
  return rc;
}

int32_t _zp_spawnDaemon(const char *program, const char *spec) {
  static const char kOption[] = "-listen";
  if (strlen(program) + 1 + strlen(kOption) + 1 + strlen(spec) + 1 > (size_t)kCommandMax) return 0;
  char *argv[] = {(char *)program, (char *)kOption, (char *)spec, nullptr};
  // Whether or not the program could be started, the caller goes on with its
  // attempts: another process may be starting a daemon at the same time.
  _zp_sysSpawn(program, argv, ZP_SYS_DEADLINE_MS);
  return 1;
}

void _zp_link_close(Ipq *ipq) {
  long fd = findSlot(ipq);
  if (fd < 0) return;
  theLinkQueues[fd] = nullptr;
  _zp_ipqShutdown(ipq);
}

void _zp_link_terminate(Ipq *ipq) {
  long fd = findSlot(ipq);
  if (fd < 0) return;
  theLinkQueues[fd] = nullptr;
  _zp_ipqTerminate(ipq);
}

int32_t _zp_link_get_fd(Ipq *ipq) { return (int32_t)findSlot(ipq); }

void _zp_link_close_all(void) {
  for (long fd = 0; fd < theLinkQueuesSize; ++fd) {
    Ipq *ipq = theLinkQueues[fd];
    theLinkQueues[fd] = nullptr;
    if (ipq != nullptr) _zp_ipqShutdown(ipq);
  }
}

int32_t _zp_link_exited(void) { return exited; }

void _zp_link_master_exit(void) {
  exited = 1;
  // Only links this process made: a child forked after them shares their
  // sockets with its parent, which goes on using them. Its copies of the
  // records are left as they are; the exit closes its descriptors.
  pid_t self = getpid();
  std::vector<Ipq *> own;
  for (long fd = 0; fd < theLinkQueuesSize; ++fd) {
    if (theLinkQueues[fd] != nullptr && theLinkOwners[fd] == self) own.push_back(theLinkQueues[fd]);
  }
  // What the process accepted for sending leaves before the sockets close,
  // within the one deadline that zp_Term keeps.
  sendAllAtExit(own, _zp_sysNowMs() + ZP_SYS_DEADLINE_MS);
  for (Ipq *ipq : own) {
    theLinkQueues[_zp_link_get_fd(ipq)] = nullptr;
    _zp_ipqAbandon(ipq);
  }
  closeMasters();
}
