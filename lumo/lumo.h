/* The Lumo protocol engine: reliable, ordered broadcast and point-to-point
 * messages between the daemons of one network, over datagrams.
 *
 * One engine (LumoState) serves one network session. It owns no socket and
 * no thread: its creator gives it a send callback, feeds it every datagram
 * that arrives (lumo_packet_sink) and every outgoing message
 * (lumo_message_sink), and lets it run timers through a LumoClock. It cuts
 * long messages into fragments, numbers every packet, recovers lost ones and
 * hands whole messages to the deliver callback in the order each sender sent
 * them. The packet format is lumo/lumo_format.h.
 *
 * Ownership: the engine belongs to its creator from lumo_init until
 * lumo_destroy. Bytes handed to lumo_packet_sink and lumo_message_sink stay
 * the caller's (the engine keeps its own copies); bytes handed to the send
 * and deliver callbacks stay the engine's and are valid only during the
 * call.
 *
 * Loop rule: one thread. The engine is entered from its creator's datagram
 * and send paths and from its timers, never concurrently.
 *   1. Every callback may call lumo_message_sink, lumo_client_data,
 *      lumo_SafeToDestroy and the statistics and tuning entries of the same
 *      engine. No callback may call lumo_packet_sink, lumo_timer_expired or
 *      lumo_destroy of that engine: destroy it from a 0 ms timer. While the
 *      engine sends a message of several fragments, lumo_message_sink from
 *      a callback that this send raised (the send callback, a failure event)
 *      is refused with LUMO_BAD_STATE: its message would be numbered between
 *      the fragments.
 *   2. The one exception: the send callback may hand a packet straight back
 *      to lumo_packet_sink of the same engine, as a daemon does with a packet
 *      for its own address; packets from the engine's own address are
 *      dropped before anything else is touched.
 *
 * Binding an engine to a UDP socket (what a daemon or a test tool does):
 *   - open a UDP socket with SO_BROADCAST and SO_REUSEADDR, bind it to the
 *     network's port on INADDR_ANY, make it non-blocking;
 *   - lumo_init(own IPv4 address in network order, time(NULL) as the
 *     incarnation, the Session whose event manager runs the timers,
 *     callbacks, client data, event callback);
 *   - send callback: sendto the destination (0: the interface's broadcast
 *     address) on the network's port; return 0 when the datagram went, else
 *     nonzero (only point-to-point data acts on it);
 *   - on readability: recvfrom into a buffer of LUMO_RECEIVE_BUFFER bytes and
 *     call lumo_packet_sink with the bytes received; the sender's socket
 *     address is not needed (the packet carries its source). Broadcasts come
 *     back to their own sender; the engine drops them;
 *   - run the event manager loop; lumo_destroy once lumo_SafeToDestroy says 1
 *     (or whenever unacknowledged point-to-point data may be lost).
 *
 * Results: 0 for success, the negative LUMO_ codes below otherwise.
 */
#ifndef ZEPHYL_LUMO_LUMO_H
#define ZEPHYL_LUMO_LUMO_H

#include <stdint.h>

#include "lumo/lumo_format.h"
#include "lumo/lumo_limits.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumoState LumoState;

/* A receive buffer of this size holds any packet with room to spare. */
#define LUMO_RECEIVE_BUFFER 1536

/* Events (the code of a LumoEventProc) and results. */
#define LUMO_HOST_LIMIT (-91)          /* a: a host not recorded because the host
                                          table is full, b: the bound */
#define LUMO_BAD_VERSION (-92)         /* a: packet's source, b: its magic */
#define LUMO_BCAST_OUT_OF_WINDOW (-93) /* a: sender, b: numbers skipped */
#define LUMO_TIMER_FAILED (-94)        /* a: 1 arming, 0 re-arming; b: 0 */
#define LUMO_HOST_UNREACHABLE (-95)    /* a: host; b: 0 when the host stopped
                                          answering, or restarted, and what was
                                          queued for it is lost, else the number of its
                                          point-to-point packet given up */
#define LUMO_NO_MEMORY (-96)           /* a, b: 0; also a result */
#define LUMO_RETRANS_REJECTED (-97)    /* a: requesting host, b: rejects sent */
#define LUMO_BCAST_LOST (-98)          /* a: sender, b: broadcast numbers given up
                                          at once (every loss is reported) */
#define LUMO_BAD_LENGTH (-99)          /* result only */
#define LUMO_BAD_STATE (-100)          /* result only */

/* Sends one packet of length bytes to destination (IPv4, network order; 0:
 * every host of the network). 0 when the datagram went out. */
typedef int32_t (*LumoSendProc)(LumoState *engine, uint32_t destination, const void *packet,
                                int32_t length);
/* One whole message from source, in its sender's order; destination is 0 for
 * a broadcast, else the receiving engine's own address. Result ignored.
 *
 * The engine delivers at most LUMO_DELIVERY_SLICE messages in a row; the
 * rest wait for a 0 ms timer, that is for the next pass of the loop, so that
 * a burst (everything held behind a recovered packet) leaves in slices
 * between which the deliverer's consumers can drain. */
typedef int32_t (*LumoDeliverProc)(LumoState *engine, uint32_t source, uint32_t destination,
                                   const void *message, int32_t length);
/* One event of the table above. Result ignored. When lumo_init cannot
 * allocate the engine it calls this with a NULL engine, LUMO_NO_MEMORY, 0,
 * 0. */
typedef int32_t (*LumoEventProc)(LumoState *engine, int32_t code, uint32_t a, uint32_t b);

/* ---- Timers and the clock --------------------------------------------------
 * The engine reaches timers and the seconds clock only through a LumoClock,
 * so that it runs on an event manager (lumo_init, lumo/lumo_evm.cc) or in a
 * simulator's virtual time alike. Every timer is one-shot and belongs to a
 * LumoTimer slot of the engine; its owner is told of the expiry through
 * lumo_timer_expired(slot).
 *
 * Re-entrancy rules for an implementation:
 *   1. arm, rearm and cancel never call lumo_timer_expired themselves: an
 *      expiry, also of a 0 ms timer, is delivered later from the loop.
 *   2. After cancel, or after lumo_timer_expired has been called for a timer,
 *      its id is dead: the engine never passes it again, and the clock must
 *      never deliver that expiry.
 *   3. lumo_timer_expired is called from the loop, never from inside another
 *      call into the same engine.
 * Each function returns 0 on success; a nonzero result is reported as
 * LUMO_TIMER_FAILED and the engine carries on without that timer. */
typedef struct LumoTimer LumoTimer;

typedef struct LumoClock {
  /* Arms a one-shot timer of ms milliseconds for slot; stores a nonzero id. */
  int32_t (*arm)(void *context, uintptr_t *id, uint32_t ms, LumoTimer *slot);
  /* Makes the pending timer id expire ms milliseconds from now. */
  int32_t (*rearm)(void *context, uintptr_t id, uint32_t ms);
  /* Removes the pending timer id. */
  int32_t (*cancel)(void *context, uintptr_t id);
  /* Wall-clock seconds (time()); only differences are used. */
  uint32_t (*seconds)(void *context);
} LumoClock;

/* Called by the clock when the timer armed for slot expires. */
void lumo_timer_expired(LumoTimer *slot);

/* ---- Engine life ---------------------------------------------------------- */

/* Creates an engine on the session's event manager (library zp_lumo_evm).
 * own address: network order; incarnation: the engine's creation time in
 * seconds; session: the first argument of every event manager and message
 * call. NULL when memory runs out (the event callback is told). */
LumoState *lumo_init(uint32_t ownAddress, uint32_t incarnation, Session *session,
                     LumoSendProc send, LumoDeliverProc deliver, void *clientData,
                     LumoEventProc event);

/* Creates an engine on any clock: lumo_init with clock and clockContext in
 * place of the event manager. clock and session must outlive the engine;
 * NULL without a clock or a send callback (the others may be NULL). */
LumoState *lumo_init_with_clock(uint32_t ownAddress, uint32_t incarnation, Session *session,
                                LumoSendProc send, LumoDeliverProc deliver, void *clientData,
                                LumoEventProc event, const LumoClock *clock,
                                void *clockContext);

/* Removes every timer and frees everything; sends and reports nothing. */
void lumo_destroy(LumoState *engine);

/* 1 when no host has point-to-point packets waiting for acknowledgement. */
int32_t lumo_SafeToDestroy(LumoState *engine);

/* The bytes of point-to-point packets held for host (network order) until
 * it acknowledges them or is given up (LUMO_HOST_UNREACHABLE), each packet
 * counted as a full fragment with its record. 0 for a host without any. */
uint64_t lumo_PtpHeldBytes(LumoState *engine, uint32_t address);

/* The client data word given at creation. */
void *lumo_client_data(LumoState *engine);

/* ---- Traffic -------------------------------------------------------------- */

/* Feeds one received datagram. Malformed packets are dropped and counted
 * (lumo_DroppedPackets), never trusted. LUMO_BAD_STATE for a missing or
 * destroyed engine, else 0. */
int32_t lumo_packet_sink(LumoState *engine, const void *packet, int32_t length);

/* Sends one message to destination (network order), 0 for every host.
 * 0; LUMO_BAD_STATE (also: called back while a message of several
 * fragments goes out, loop rule 1); LUMO_BAD_LENGTH below 1 byte or above
 * LUMO_MAX_MESSAGE; LUMO_NO_MEMORY; or, point-to-point, the nonzero status
 * of a send callback that failed: the message is still queued then, and the
 * engine recovers it like any lost packet. */
int32_t lumo_message_sink(LumoState *engine, uint32_t destination, const void *data,
                          int32_t length);

/* Keeping the deliverer's own notices (a loss it reports) in order with the
 * messages: lumo_delivery_mark is the mark of the last message made whole
 * so far; lumo_delivered_through says whether every message up to a mark
 * has been handed to the deliver callback (the one it is handling
 * included). */
uint32_t lumo_delivery_mark(LumoState *engine);
int32_t lumo_delivered_through(LumoState *engine, uint32_t mark);

/* Packets dropped as malformed since creation (short, inconsistent lengths,
 * out-of-range fragments, wrong magic, bad source). */
int32_t lumo_DroppedPackets(LumoState *engine);

/* ---- Statistics and tuning ------------------------------------------------
 * msg and size: a caller's self-describing message and its capacity; the
 * fields are appended with zpmsg_Append on the engine's session. */

/* The ten global counters ("otptMsgsT" ... "obRxReqRejT"), ZPMSG_INT each.
 * 0, or the code of the first append that failed. */
int32_t lumo_GetGlobalStats(LumoState *engine, void *msg, uint32_t size);
void lumo_ResetGlobalStats(LumoState *engine);
/* The six counters of host (network order) and "ipaddr"; 3 when the engine
 * has no record of that host. */
int32_t lumo_GetHostStats(LumoState *engine, void *msg, uint32_t size, uint32_t address);
/* The thirteen tuning values in milliseconds or counts, ZPMSG_INT each. */
int32_t lumo_GetTuningParams(LumoState *engine, void *msg, uint32_t size);
/* Applies every ZPMSG_INT field of msg named like a tuning value; values out
 * of range (intervals 1 ms to 1 hour, counts 1 to their bound) are ignored.
 * The result of zpmsg_Apply: 0, 11 (no field), 1 (no magic). */
int32_t lumo_SetTuningParams(LumoState *engine, const void *msg);

/* Setters in seconds (stored as milliseconds) or counts; out-of-range values
 * are ignored. */
void lumo_SetOtBcBuffFlush(LumoState *engine, float seconds);
void lumo_SetNullBcInit(LumoState *engine, float seconds);
void lumo_SetNullBcGap(LumoState *engine, float seconds);
void lumo_SetBcRetReqGap(LumoState *engine, float seconds);
void lumo_SetBcRetGap(LumoState *engine, float seconds);
void lumo_SetAckmeGap(LumoState *engine, float seconds);
void lumo_SetNakGap(LumoState *engine, float seconds);
void lumo_SetBcRetReqCount(LumoState *engine, int32_t count);
void lumo_SetBcWinCount(LumoState *engine, int32_t count);
void lumo_SetBcReqOffset(LumoState *engine, int32_t ms);
void lumo_SetAckmeRetries(LumoState *engine, int32_t count);
void lumo_SetNakRetries(LumoState *engine, int32_t count);

/* ---- Broadcast history bound ----------------------------------------------
 * A sender keeps what it broadcast for OtBcBuffFlush, and never more than a
 * bound of memory: past it the oldest packets go early, and a request for
 * one is answered as for an expired packet, with a reject. The bound counts
 * each held packet's bytes and its record (about 1.5 KB for a full
 * fragment). It is no tuning value: the tuning message stays as it is. */
/* Sets the bound in bytes (at least one packet is always held); the window
 * is cut to it at the next broadcast. */
void lumo_SetBcHistoryLimit(LumoState *engine, uint32_t bytes);
/* What the broadcast history holds now, in bytes of the same count. */
uint32_t lumo_BcHistoryBytes(LumoState *engine);

/* ---- Resends one host may ask for ------------------------------------------
 * Besides each number going out at most once per BcRetGap however many
 * ask, what one host's retransmission requests make an engine resend is
 * bounded: per resend period (the purge period, 5 s), resends for one
 * requester up to the bytes the engine broadcasts itself in a period (the
 * mean of that period and the one before), and at least LUMO_RESEND_FLOOR
 * bytes. A number asked
 * for past that is not answered (nor rejected): the requester asks again
 * on its request timer, as for a request lost on the way. */

/* ---- Host table bound ------------------------------------------------------
 * An engine keeps a record of at most this many other hosts, so that
 * packets with forged source addresses cannot grow it without end. When a
 * packet comes from a new host and the table is full, the record of the
 * host silent longest is forgotten to make room, provided that host has been
 * silent for LUMO_HOST_SILENCE_MIN seconds, or longer when the tuning lets a
 * timer still refer to it (the broadcast history and its null broadcasts,
 * the retries of ackmes, naks and broadcast requests), and that nothing is
 * held for it: nothing unacknowledged, nothing missing, nothing waiting for
 * delivery. Such a host is met again as a new one: its broadcasts are joined
 * at the first packet heard, and a message to it starts a new series.
 * Otherwise the packet is dropped, as is a message to a new host (refused
 * with LUMO_NO_MEMORY); each such host is reported as LUMO_HOST_LIMIT. */

/* ---- Jumps in a sender's broadcast numbers --------------------------------
 * A receiver follows each sender's broadcast series from where it joined
 * it. A number more than BcWinCount beyond what it holds belongs to another
 * series than the one it follows: a receiver that fell more than a window
 * behind, or a forged packet. Such a series is taken only once it has been
 * heard again LUMO_JUMP_CONFIRM_SECONDS or more after it was first heard
 * (and within LUMO_JUMP_FORGET_SECONDS of the last time), while the series
 * followed gave no sign of life (a packet or null broadcast near it); any
 * sign of life forgets it. The last window before the number heard is then
 * asked for like any gap. The series left stays a candidate: its first
 * packet after the jump takes the receiver back to it at once, and the jump
 * reports nothing. LUMO_JUMP_STAND_SECONDS after the jump (longer than a
 * sender's null broadcasts are apart at the default tuning, 15 s at most)
 * it stands: the numbers it passed over that were never delivered are
 * reported as LUMO_BCAST_OUT_OF_WINDOW, and those given up since as
 * LUMO_BCAST_LOST (held back till then); the series it left is then taken
 * back only once confirmed, as any other. So a forged packet, or burst,
 * moves nothing, and a series silenced by forged jumps is followed again at
 * its next packet. */

/* ---- A host heard with another incarnation -------------------------------
 * A packet naming a known host with another incarnation (a restart, or a
 * forgery) does not end the host's record while the host is heard with
 * the record's incarnation: the packet is dropped. Once the record's
 * incarnation has been silent for more than LUMO_RESTART_CONFIRM_SECONDS
 * (whole seconds: up to one more), the next packet of another incarnation
 * replaces the record. Whatever the old record held is reported lost:
 * broadcast numbers waiting or missing as LUMO_BCAST_LOST (b: how many),
 * point-to-point ones as LUMO_HOST_UNREACHABLE (b: the last such number),
 * point-to-point messages sent and not acknowledged as
 * LUMO_HOST_UNREACHABLE (b: 0). The new record takes the new broadcast
 * series up from the first number heard of it while it waited, so a
 * restarted host's first broadcasts are asked for, not missed. */

/* ---- Reassembly bound -------------------------------------------------------
 * What other hosts' packets make an engine hold while it waits for the rest
 * of a message (fragments joined, packets behind a missing one) is bounded
 * per host, and in total over every engine of the process (all network
 * sessions of a daemon together), in bytes of packet. A message under reassembly
 * that takes its host or the engine past a bound is given up, as is one
 * that has not advanced (no fragment joined) for
 * LUMO_REASSEMBLY_STALL_SECONDS (up to 10 s more), or longer when the tuning
 * lets a missing fragment be asked for longer: its memory comes back,
 * the rest of its fragments are passed over, and the loss is reported
 * (LUMO_BCAST_LOST with the numbers it had joined, or LUMO_HOST_UNREACHABLE
 * with its last number). A host's bound holds the largest message (LUMO_MAX_MESSAGE);
 * the total holds two of them at once. */

/* ---- Packet accessors for tools (the engine does not need them) ----------- */

/* 1 when the magic is right and length covers a header, else 0. */
int32_t lumo_valid_pkt(const void *packet, int32_t length);
int32_t lumo_is_message(const void *packet);      /* type 1 */
uint32_t lumo_source(const void *packet);         /* network order */
uint32_t lumo_created(const void *packet);        /* the incarnation */
int32_t lumo_seq_no(const void *packet);
int32_t lumo_check_ack(const void *packet);       /* type 2 or 3 */
int32_t lumo_check_broadcast(const void *packet); /* destination 0 */

/* A node of a packet list (lumo/lumo_int.h): the fragment length of its
 * packet and the address of its payload; 0 and NULL for a node that holds
 * no packet. */
typedef struct LumoPacketNode LumoPacketNode;
int32_t lumo_msg_len(const LumoPacketNode *node);
const void *lumo_msg_body(const LumoPacketNode *node);

#ifdef __cplusplus
}
#endif

#endif
