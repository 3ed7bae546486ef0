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
 * Moving bytes: a put sends its records at once, one send, after what the
 * socket did not take before; the socket only ever sees whole records, in
 * order. Only a daemon's end gathers (_zp_pqGatherInLoop): while its loop
 * runs (foundation/loop.h), records wait in the send buffer and leave
 * together before the loop waits again, or as soon as the next one would
 * not fit, so a pass that writes many messages to one client costs one
 * send; a stream shut down with records gathered gives them one send first.
 * What the socket does not take stays in the send buffer, which keeps
 * accepting records while it has room, and leaves on write readiness, or
 * with the next put. Blocking mode sends everything at once: switching to
 * it (unless the socket was found full), and every put in it, returns with
 * all accepted records on the socket. A send timeout set on the socket
 * bounds that: the first blocking send that runs out of time stalls the
 * stream, which then refuses (12) what does not fit instead of waiting
 * again, until it is switched back to event mode.
 * Input is read ahead in one receive of whatever the socket holds (up to
 * twice the receive size), and records are taken from there one per get.
 *
 * Loop rule: in event-driven mode the stream itself never blocks:
 * readability (or a whole record already read ahead, through a 0 ms timer)
 * calls the registered data-available procedure, and what the socket did
 * not take leaves on write readiness or by back-off timers of the session's
 * event manager. Those fire only while the application's loop runs; when
 * none runs (the default event manager outside zpevm_MainLoop), the owner
 * waits for the socket itself (_zp_ipqEnqueueWait in ipq.h). Blocking mode
 * (used around flushes and the terminate exchange) blocks in the socket calls, each bounded by
 * the caller's deadline. The stream never calls out except to the
 * assembler during _zp_pqGet and to the data-available procedure from the
 * loop.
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
/* A daemon's end: records put while the loop of its session runs gather,
 * and leave before the loop waits (see above). */
void _zp_pqGatherInLoop(Pq *pq);
/* Reads through to the stream's current descriptor (-1 before attaching). */
const int *_zp_pqGetDAFile(Pq *pq);

/* Number of vectors accepted: sent, or held to be sent (see above); the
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
/* Sends what the stream holds, with one send that never waits: the bytes
 * still held (0 when all left; the error is 26 when the peer is gone). */
uint32_t _zp_pqMoveUnsent(Pq *pq);
/* For process exit: forgets the stream's watches and timers without a call
 * to the event manager (whose context may already be gone), which is never
 * called again; the socket stays as it is. */
void _zp_pqDetach(Pq *pq);
/* Process exit, once everything left: one step of ending the connection
 * without losing what is on its way. Returns POLLIN while it waits for the
 * peer to close its end (it has not acknowledged everything yet), 0 when
 * done: the peer closed, or had acknowledged everything, or is gone. */
short _zp_pqCloseStep(Pq *pq);
/* Process exit, when waiting is over: ends the sending side, so that the
 * peer reads what the kernel holds and then the end, and drops unread
 * input, so that the close does not reset the connection (input that comes
 * after the close still does). */
void _zp_pqEndInOrder(Pq *pq);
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
