/* The daemon's process-wide state and the utilities every daemon module uses.
 *
 * One daemon core serves both programs: zpd links it with routing_none.cc,
 * zprd with the routing library behind daemon/routing.h.
 *
 * Ownership: `zpd` is the one instance of ZpdState; start-up (main.cc) fills
 * it, and each field names the module that changes it afterwards. Nothing
 * here is freed before the process ends.
 *
 * Loop rule: one thread; every function below may be called from any event
 * manager callback. punt() never returns.
 */
#ifndef ZEPHYL_DAEMON_ZPD_H
#define ZEPHYL_DAEMON_ZPD_H

#include <stdint.h>

#include "foundation/idict.h"
#include "zephyl/zptypes.h"

/* A growable holder of one message. owned: the daemon allocated data and
 * frees it; clear: data belongs to someone else (a queue or the engine)
 * and may be read but neither grown in place nor freed. */
struct MsgBuf {
  void *data;
  uint32_t capacity;
  int32_t owned;
};

struct RouterParams;  // one -neighbor or -all-neighbors specification (router/)

/* Trace bits of debsw. */
enum : uint32_t {
  ZPD_TRACE_SESSIONS = 0x100,  // network sessions and clients, standard error
  ZPD_TRACE_ENVELOPES = 0x200, // every envelope built, standard output
  ZPD_TRACE_CLIENTS = 0x400,   // client traffic, standard output
  ZPD_TRACE_NETWORK = 0x800,   // network traffic, standard output
  ZPD_TRACE_ROUTER = 0x1000    // router traffic, standard output
};

/* Fatal error codes of punt(). */
enum {
  ZPD_FATAL_MASTER_PORT = 0,
  ZPD_FATAL_INIT = 3,
  ZPD_FATAL_NO_MEMORY = 4,
  ZPD_FATAL_PORT_IN_USE = 14,
  ZPD_FATAL_COMMAND_LINE = 15,
  ZPD_FATAL_NO_HOSTNAME = 16,
  ZPD_FATAL_NO_HOSTADDR = 17
};

struct ZpdState {
  Session *session;            // the static record passed to every zpmsg_, zpevm_, lumo_ call
  void *theEvmContext;         // made at start-up, in session->evmContext too
  const char *progname;        // argv[0]
  const char *masterPortName;  // link specification of the master port
  char zpdHostName[64];        // gethostname, at start-up
  uint32_t zpdHostAddr;        // its first IPv4 address, network order
  uint32_t debsw;              // trace bits, set by -debug
  int32_t permanent;           // never end for lack of clients
  int32_t foreground;          // do not detach
  uint32_t clientCount;        // local clients connected (client.cc)
  EvmEventId noClientTimer;    // pending no-client timer, 0 when none (main.cc)
  IDict *portDictionary;       // UDP port -> (address -> LumoSession) (netsession.cc)
  MsgBuf globalMsgBuf;         // where BuildAMessage builds (envelope.cc)
  RouterParams *zprdGlobalParams; // -all-neighbors, zprd only (set by routing's option parser)
};

extern ZpdState zpd;

/* Version identifiers, the same in both programs. */
extern const char zpd_ident[];
extern const char zpd_banner[];
extern const char zpd_description[];
extern const char zpd_version[];
extern const int zpd_version_major, zpd_version_minor, zpd_version_update;

/* Start-up and shutdown (main.cc). zpdMain is the whole program; zpd and
 * zprd main() call it. */
int zpdMain(int argc, char **argv);
void ParseArguments(int argc, char **argv);
/* The no-client timer: started when the last local client leaves (and at
 * start-up) unless the daemon is permanent, stopped when a client connects. */
void StartNoClientTimer(Session *session);
void StopNoClientTimer(Session *session);
/* HOST.STOP on every network session (byes first when routed), then exit 0. */
[[noreturn]] void ShutDownAll(void);

/* Writes the code's fatal text (its first %s the program name) and ends the
 * process with status 1. */
[[noreturn]] void punt(int code);
/* The formatted text on standard error, flushed at once; session unused. */
void derror(Session *session, const char *format, ...) __attribute__((format(printf, 2, 3)));
const char *getProgName(void);
/* Makes buf hold at least size bytes: 0, or 1 after the failure was reported
 * (buf unchanged). An unowned block is copied into an owned one. */
int32_t ExpandMsgBuf(MsgBuf *buf, uint32_t size);
/* The host id text of addr (network order) in buf (at least 9 bytes). */
char *ipAddrToStr(uint32_t addr, char *buf);

#endif
