/* Record stream: one end of a connected TCP socket that frames data as
 * records with a 16-byte header (the link's wire format).
 *
 *   record := header body
 *   header := body length: u32, total: u32, reserved: u16 (0),
 *             record type: u16, part count: u16, part index: u16
 *   record type := 0 data | 1 terminate | 2 ping
 * Every field is big-endian. A data record carries one part of a message of
 * total bytes; ping and terminate records have no body (total 0; part
 * count and index 0 in a ping, 1 in a terminate record).
 *
 * Ownership: the message queue that created a stream owns it and ends it
 * with _zp_pqShutdown, which also closes the socket. Bodies handed to the
 * assembler live in the stream's buffers and are valid only during that
 * call; put data is borrowed for the call only.
 *
 * Moving bytes: a put outside a dispatch (foundation/dispatch.h) goes out
 * at once, its records in one gathering send, after what the socket did
 * not take before. While callbacks run, records gather in the send buffer
 * and leave together when the outermost dispatch ends (an event loop's
 * pass, before it waits again), or as soon as the next one would not fit:
 * a burst costs one send per buffer, and nothing waits for a loop that a
 * program may never run. A client's streams (_zp_pqKeepCallOrder) leave in
 * the order of the puts across each other. A stream shut down with records
 * gathered gives them one send first. What the socket does not take stays
 * in the buffer, which keeps accepting records while it has room, and
 * leaves on write readiness (or with the next put outside a dispatch); the
 * socket only ever sees whole records, in order. Blocking mode sends
 * everything at once: switching to it (unless the socket was found full),
 * and every put in it, returns with all accepted records on the socket. A
 * send timeout set on the socket bounds that: the first blocking send that
 * runs out of time stalls the stream, which then refuses (12) what does not
 * fit instead of waiting again, until it is switched back to event mode.
 * Input is read ahead in one receive of whatever the socket holds (up to
 * twice the receive size), and records are taken from there one per get.
 *
 * Loop rule: in event-driven mode nothing blocks: readability (or a whole
 * record already read ahead, through a 0 ms timer) calls the registered
 * data-available procedure, and gathered records leave at the end of the
 * dispatch, on write readiness or by back-off timers of the session's
 * event manager. Blocking mode (used around the client's initialisation
 * exchange, flushes, the terminate exchange and a client's exit) blocks in
 * the socket calls, each bounded by the caller's deadline. The
 * stream never calls out except to the assembler during _zp_pqGet and to
 * the data-available procedure from the loop.
 * Everything the peer sends is untrusted: a header announcing a body larger
 * than the receive buffer marks the stream dead (26), as does an assembler
 * that refuses a record.
 */
#ifndef ZEPHYL_LINK_PQ_SOCK_H
#define ZEPHYL_LINK_PQ_SOCK_H

#include <stdint.h>

#include "zephyl/zpevm.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PQ_HEADER_SIZE = 16,
  PQ_MAX_BUFFER = 32768, /* largest (and default) send and receive size */
  PQ_MIN_BUFFER = 20,
  PQ_TRANSPORT_SOCKET = 2,
  PQ_TRANSPORT_SIZE = 64 /* the handshake's transport record */
};

/* Offsets of the transport record's big-endian fields. */
enum {
  PQ_TR_TYPE = 0,          /* i32 */
  PQ_TR_ENQUEUE_LIMIT = 8, /* i16 */
  PQ_TR_UNNAMED = 10,      /* i16 */
  PQ_TR_RECEIVE_SIZE = 16, /* i32 */
  PQ_TR_SEND_SIZE = 20     /* i32 */
};

enum { PQ_DATA = 0, PQ_TERMINATE = 1, PQ_PING = 2 };

/* A record header decoded into host order. */
typedef struct PqHeader {
  uint32_t bodyLength;
  uint32_t total;
  uint16_t reserved;
  uint16_t recordType;
  uint16_t partCount;
  uint16_t partIndex;
} PqHeader;

/* One record to put; data is borrowed for the call. */
typedef struct PqVec {
  const void *data;
  uint32_t length;
  uint16_t partIndex;
  uint16_t partCount;
  uint32_t total;
  uint16_t recordType;
} PqVec;

/* Called by _zp_pqGet for each complete data record; data2/length2 are
 * always NULL/0. A nonzero result refuses the record as a protocol
 * violation: the stream is marked dead and _zp_pqGet returns 26. */
typedef int (*PqAssembleProc)(const PqHeader *header, const unsigned char *data, uint32_t length,
                              const unsigned char *data2, uint32_t length2, void *closure);

typedef struct Pq Pq;

/* 0; 28 transport type not 2; 9 a size out of range; 1 no memory. */
int _zp_pqCreate(Pq **pq, Session *session, const unsigned char *transport);
/* Returns the previous procedure; proc serves the read watch. */
EvmProc _zp_pqRegisterDataAvailableCB(Pq *pq, EvmProc proc, void *closure);
/* Attaches the socket (the stream owns it from now on); returns the previous
 * descriptor. The stream becomes event-driven. */
int _zp_pqSetDAFile(Pq *pq, int descriptor);
/* Records of this stream and of every other stream so marked leave in the
 * order of the puts that made them (a client's sessions, which meet in one
 * daemon). */
void _zp_pqKeepCallOrder(Pq *pq);
/* Reads through to the stream's current descriptor (-1 before attaching). */
const int *_zp_pqGetDAFile(Pq *pq);

/* Number of vectors accepted: sent, or gathered to be sent (see above); the
 * stream's error tells why it stopped: 12 no room now (the socket and the
 * send buffer are full), 15 too large, 26 peer gone. Records gathered when
 * the peer turns out to be gone are dropped. */
int _zp_pqPutV(Pq *pq, const PqVec *vectors, int n);
/* One data record: 1 when accepted, else 0. */
int _zp_pqPut(Pq *pq, const void *data, uint32_t length, uint16_t partIndex, uint16_t partCount,
              uint32_t total);
/* Completes at most one data record: 0, 13 nothing complete yet, 26 gone. */
int _zp_pqGet(Pq *pq, PqAssembleProc assembler, void *closure);

/* Whether the next get can finish a record without reading the socket (it
 * was read ahead). Records read ahead are announced by a 0 ms timer that
 * calls the data-available procedure, since the socket may stay quiet. */
int _zp_pqRecordBuffered(Pq *pq);

/* Stops watching the socket for input (a dead stream), until the mode is
 * next switched to event-driven. */
void _zp_pqStopReading(Pq *pq);

int _zp_pqSetBlockingMode(Pq *pq, int on);

/* Blocking mode: sends what the stream holds, also when the switch found
 * the socket full, as far as the send timeout the owner set allows (a
 * stalled stream sends nothing more). */
void _zp_pqSendHeld(Pq *pq);
/* Sends a terminate record and reads until the peer's echo, for at most
 * ZP_SYS_DEADLINE_MS; _zp_pqTerminateBy until a deadline of _zp_sysNowMs. */
void _zp_pqTerminate(Pq *pq);
void _zp_pqTerminateBy(Pq *pq, int64_t deadlineMs);
/* Removes every watch and timer, closes the socket, frees the stream. */
void _zp_pqShutdown(Pq *pq);
/* For process exit, without a call to the event manager (whose context may
 * already be gone): the stream turns blocking, forgets its watches and
 * timers, and sends what it accepted, until the deadline (_zp_sysNowMs). */
void _zp_pqSendAllBy(Pq *pq, int64_t deadlineMs);
/* Then ends sending and waits, until the deadline, for the peer to close
 * its end: it has read everything. */
void _zp_pqCloseOrderly(Pq *pq, int64_t deadlineMs);
/* As _zp_pqShutdown, but without a call to the event manager: for process
 * exit, when the context may already be gone. */
void _zp_pqAbandon(Pq *pq);

int _zp_pqPeerAlive(Pq *pq);
/* Bytes of accepted records not yet on the socket. */
uint32_t _zp_pqUnsent(Pq *pq);
uint32_t _zp_pqMaxItemSize(Pq *pq);
int _zp_pqError(Pq *pq);
void _zp_pqDescribeTransport(unsigned char *record);
int _zp_pqOkToReadDAFile(void);
void _zp_pqLetQueueEmpty(void);

/* Header codec shared by the stream and the tests' raw peers. */
void _zp_pqEncodeHeader(unsigned char *out, const PqHeader *header);
void _zp_pqDecodeHeader(const unsigned char *in, PqHeader *header);

#ifdef __cplusplus
}
#endif

#endif
