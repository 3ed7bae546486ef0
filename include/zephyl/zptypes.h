/* Types shared by every library module and visible to applications.
 *
 * This is a public header: it includes only public headers and the C
 * standard library, and compiles as C and as C++.
 *
 *   1. DynSet is a growable array of pointer-width values; its header is
 *      embedded in the owner's record and the owner frees the array.
 *   2. EvmEventId names one registered I/O watch, signal callback or timer
 *      of an event manager; 0 means none.
 *   3. Session is the client library's record of one connection to the
 *      daemon. The event managers and the message reader read it too, so its
 *      layout is fixed here; a daemon keeps one static, zeroed record with
 *      only the event manager context set. Sessions are only tested
 *      against NULL. The zp_ operations take only sessions that zp_InitEvm
 *      (or zp_Init, zp_InitXt) made: the library keeps private state beside
 *      each record it allocates.
 */
#ifndef ZEPHYL_ZPTYPES_H
#define ZEPHYL_ZPTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DynSet {
  int32_t count;        /* values in use */
  int32_t capacity;     /* values the array holds */
  uintptr_t *elements;  /* owned by the set's owner */
} DynSet;

typedef uintptr_t EvmEventId;

struct Ipq;
struct SubList;
struct Listener;

typedef struct Session {
  uint32_t daemonAddr;       /* network order; 0 until the first init answer */
  uint16_t daemonPort;       /* network order */
  char *linkSpec;            /* owned; "tcp:7500" when none was given */
  int32_t startTime;         /* seconds since the epoch, part of the name */
  struct Ipq *link;          /* open connection to the daemon, or NULL */
  EvmEventId reconnectTimer; /* pending reconnection timer, or 0 */
  void *evmContext;          /* event manager context for every zpevm_ call */
  struct SubList *listeners; /* every Listener of the session, by subject */
  uint32_t fastProducerCount;
  int32_t inboxSerial;       /* number of the next inbox subject */
  DynSet dispatchSet;        /* listeners matched by the outermost dispatch in
                                progress; a nested dispatch uses its own */
  struct Listener *controlInbox; /* opened by the first init answer */
  char sessionName[100];     /* "<host id>.<pid>.<start time>.<record>"; empty
                                until the first init answer */
  char userName[64];         /* zp_SetIdent's name or the login name */
  uint32_t sendBufCapacity;
  unsigned char *sendBuf;    /* owned */
  char *service;             /* owned */
  char *network;             /* owned */
  int16_t inMainLoop;        /* 1 while zp_MainLoop runs this session */
  uint16_t terminatePending; /* makes every zpevm_MainLoop return */
  union {                    /* host-form result of the last zpmsg_Get */
    double alignAsReal;
    unsigned char bytes[12];
  } scratch;
} Session;

#ifdef __cplusplus
}
#endif

#endif
