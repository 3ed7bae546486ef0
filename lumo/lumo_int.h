/* Internal records and operations of the Lumo engine, shared by its source
 * files and read by its tests.
 *
 * Ownership: a LumoState owns its host records (host table), every packet
 * list node and every packet buffer. A node owns its packet; a list owns its
 * nodes. A host record owns its three lists and its three timers; freeing a
 * record cancels its timers first, so no expiry ever reaches freed memory.
 *
 * Loop rule: as lumo/lumo.h. Walks over a list never call out while they
 * hold a node that a callback could free: the deliver and event callbacks
 * touch only the send side (send window, send lists), never a receive list
 * or the delivery queue, and the delivery queue is read afresh after every
 * delivery. */
#ifndef ZEPHYL_LUMO_LUMO_INT_H
#define ZEPHYL_LUMO_LUMO_INT_H

#include <stddef.h>
#include <stdint.h>

#include "foundation/idict.h"
#include "foundation/listop.h"
#include "foundation/zppkt.h"
#include "lumo/lumo.h"
#include "lumo/lumo_jump.h"

struct LumoHost;

/* ---- Sequence numbers ------------------------------------------------------
 * Serial-number arithmetic: a is after b when it lies less than half the
 * number space ahead, so a series survives the 32-bit wrap. 0 (not joined)
 * and LUMO_SEQ_NONE are never given to a packet. */
inline bool seq_after(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }
inline bool seq_before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }
inline uint32_t seq_next(uint32_t n) {
  n++;
  if (n == 0) n = 1;
  if (n == LUMO_SEQ_NONE) n = LUMO_SEQ_FIRST;
  return n;
}
/* The number before n; LUMO_SEQ_NONE stands before LUMO_SEQ_FIRST. */
inline uint32_t seq_prev(uint32_t n) {
  n--;
  if (n == 0) n = UINT32_MAX;
  return n;
}

/* ---- Timers --------------------------------------------------------------- */

enum LumoTimerKind : uint8_t {
  kTimerPurge,     /* engine: frees old packets of the broadcast send window */
  kTimerNullBc,    /* engine: announces the last broadcast number */
  kTimerBcResend,  /* engine: resends packets asked for again */
  kTimerBcRequest, /* host: asks again for missing broadcast numbers */
  kTimerAckme,     /* host: asks for an acknowledgement */
  kTimerNak,       /* host: asks again for missing point-to-point numbers */
  kTimerDeliver,   /* engine: goes on with a delivery sliced or held */
  kTimerStall,     /* engine: gives up messages whose reassembly stopped */
  kTimerJump,      /* host: a jump in its broadcast numbers stands */
};

struct LumoTimer {
  uintptr_t id; /* the clock's id while armed, else 0 */
  LumoTimerKind kind;
  LumoState *engine;
  LumoHost *host; /* null for the engine's own timers */
};

/* ---- Packet lists ----------------------------------------------------------
 * A packet list holds nodes in ascending serial order of number, at most one
 * node per number. Once it is long (a gap holds back a burst, or a busy send
 * window) it also keeps an index from number to node, so that filling a gap
 * or answering a request costs one lookup however long the list: a ring of
 * node pointers addressed by the number's low bits, larger than the numbers
 * the list spans, so that each slot holds at most one node. Lists fill their
 * gaps with placeholders, so the ring stays a few slots per node; the index
 * goes when the list empties. Without it (a short or sparse list, or memory
 * ran out) searches walk from the nearer end. */

enum : uint16_t {
  kNodeResent = 1,     /* send window: resent as the resend period began */
  kNodeResendDue = 2,  /* send window: asked for again, resend on the timer */
  kNodeLost = 4,       /* receive list: given up */
  kNodeResentLate = 8, /* send window: resent later in the resend period */
};

struct LumoPacketNode {
  ListOpElem links; /* first: the list operations take the node itself */
  uint32_t seq;
  uint16_t flags;
  unsigned char *packet; /* owned; null for a placeholder */
  uint32_t capacity;     /* bytes allocated behind packet (reassembly grows it) */
  uint32_t source;       /* the host that sent, or should send, the packet */
  uint32_t requests;     /* requests or naks sent for this number */
  uint32_t timeSent;     /* seconds; broadcast send window only */
  uint16_t fragCount;    /* fragments of the message */
  uint16_t fragJoined;
  uint32_t bytesJoined;
  uint32_t totalLength;
  uint32_t charged; /* bytes of packet counted in the list's held bytes */
};

struct LumoPacketList {
  ListOpList nodes;
  uint32_t count;
  /* Receive lists count the packet bytes they hold (reassembly buffers
   * included) here and in the engine's total; null for other lists. */
  uint64_t held;
  uint64_t *engineHeld;
  LumoPacketNode **ring; /* the index: slot (number & ringMask), or null */
  uint32_t ringMask;      /* slots - 1; the slots are a power of two */
};

inline bool node_is_placeholder(const LumoPacketNode *node) {
  return node->packet == nullptr && !(node->flags & kNodeLost);
}

/* ---- Records -------------------------------------------------------------- */

/* Tuning values, in the order of the tuning message. */
enum LumoTune {
  kOtBcBuffFlush, kNullBcInit, kNullBcGap, kBcRetReqGap, kBcRetGap, kBcReqOffset,
  kBcRetReqCount, kBcWinCount, kAckmeGap, kAckmeRetries, kNakGap, kNakRetries, kPtPtWindow,
  kTuneCount
};

/* Global counters, in the order of the statistics message. */
enum LumoStat {
  kOtptMsgsT, kOtbcMsgsT, kIbptRecvdT, kIbbcRecvdT, kIbResyncT, kIbbcRxReqT, kIbbcRxRejT,
  kOtptRxSentT, kOtbcRxReqT, kObRxReqRejT, kStatCount
};

/* Host counters, in the order of the host statistics message. */
enum LumoHostStat {
  kOtptMsgs, kIbptRecvd, kIbbcRecvd, kIbResync, kOtptRxSent, kOtbcRxReq, kHostStatCount
};

struct LumoHost {
  uint32_t address;     /* network order; the key in the host table */
  uint32_t incarnation; /* 0 until a packet from the host was seen */
  LumoState *engine;
  LumoPacketList ptRecv, ptSend, bcRecv;
  /* point-to-point, sending side */
  uint32_t blocked;      /* set by a series' first packet until an ack */
  uint32_t ackmesOut;    /* ackmes sent since the last ack */
  uint32_t lastAssigned; /* LUMO_SEQ_NONE until the first packet */
  uint32_t lastSent;
  uint32_t sentSinceAck;
  /* point-to-point, receiving side: last number delivered or passed over */
  uint32_t ptDelivered; /* 0 until joined */
  /* broadcast, receiving side */
  uint32_t bcDelivered; /* 0 until joined */
  uint32_t bcHighest;   /* highest number registered */
  uint32_t bcWindowBase;
  LumoJump jump; /* the jump rule's state (lumo_jump.cc) */
  /* The number of the message under reassembly at the head of each receive
   * list when the stall timer last looked, and how many looks in a row
   * found it there. */
  uint32_t bcStallSeq, ptStallSeq;
  uint32_t bcStallLooks, ptStallLooks;
  int32_t stats[kHostStatCount];
  LumoTimer requestTimer, ackmeTimer, nakTimer;
  LumoTimer jumpTimer; /* armed while a jump is pending (lumo_jump.cc) */
  /* Bytes this engine resent at the host's requests in the resend period
   * resendPeriod (lumo_bcast.cc). */
  uint32_t resendPeriod;
  uint64_t resendBytes;
  /* When the host was last heard with this record's incarnation (engine
   * seconds): another incarnation replaces a record only once it has been
   * silent a while (get_host_state). The other incarnation heard meanwhile
   * (0: none) and what it announced first of its broadcast series, so that
   * the new record takes that series up there: the number before which it
   * joins (0: nothing heard) and the data packets heard. */
  uint32_t aliveAt;
  uint32_t nextIncarnation, nextBcFrom, nextBcData;
  /* how long the host has been silent, for a full table to forget it: it
   * was last heard at or before heardAt, or later when heard is set */
  uint32_t heardAt; /* engine seconds */
  bool heard;
};

/* The request under construction: numbers of one sender, sent before the
 * operation that collects them returns. */
struct LumoRequest {
  unsigned char packet[LUMO_HEADER_SIZE + 4 * LUMO_MAX_REQUEST];
  int32_t count;
};

constexpr uint32_t kLumoValid = LUMO_MAGIC;

struct LumoState {
  void *clientData;
  uint32_t ownAddress, incarnation;
  IDict *hosts;            /* address -> LumoHost */
  LumoPacketList bcSendWindow; /* broadcast packets held for retransmission */
  uint32_t bcHeldBytes;        /* what the send window holds (bc_held_cost) */
  uint32_t bcHistoryLimit;     /* the bound of bcHeldBytes */
  uint32_t lastBcSent;
  uint32_t marker; /* kLumoValid while the engine lives */
  ListOpList deliveryQueue; /* whole messages, in the order they became whole */
  uint32_t deliveryCounter;
  uint32_t deliveryBudget;  /* messages left to deliver before the next pass */
  LumoSendProc send;
  LumoDeliverProc deliver;
  LumoEventProc event;
  Session *session;
  const LumoClock *clock;
  void *clockContext;
  LumoTimer nullBcTimer, purgeTimer, bcResendTimer;
  LumoTimer deliverTimer; /* armed while the delivery queue waits for the next slice */
  LumoTimer stallTimer;   /* armed while receive lists hold packets */
  uint64_t recvHeld;      /* packet bytes held in every host's receive lists */
  uint64_t recvHostLimit; /* the bound of what one host's lists hold */
  uint32_t purgeInterval; /* ms */
  int32_t tune[kTuneCount];
  uint32_t nullBcInterval; /* ms */
  uint32_t clockSeconds;   /* engine clock, read once per purge */
  uint32_t nullBcExpiries; /* since the last data broadcast */
  uint32_t ticksPerSecond;
  int32_t lastSendStatus;
  int32_t stats[kStatCount];
  uint32_t badMagic; /* packets with a wrong magic: rate-limits the event */
  uint32_t dropped;  /* malformed packets dropped */
  bool fragmenting;  /* a message of several fragments is going out */
  uint32_t barrenWalk; /* the second in which a walk of the full host table
                          found no record to forget */
  /* The resend period (one per purge period) and the bytes of fresh
   * broadcasts sent in it and in the one before: what one requester may
   * have resent scales with them. */
  uint32_t resendPeriod;
  uint64_t ownBytes, ownBytesBefore;
  /* Broadcast rejects sent in the second rejectSecond, for their rate. */
  uint32_t rejectSecond, rejectsInSecond;
  LumoRequest request;
};

/* What the receive lists of every engine of the process hold, and its
 * bound: one total for all network sessions, as the daemon's client queues
 * share theirs. The engines of a process run on one thread. */
struct LumoHeldTotal {
  uint64_t held;
  uint64_t limit;
};
extern LumoHeldTotal lumo_recv_total;

/* ---- Core operations (lumo_core.cc) -------------------------------------- */

/* The entry points refuse a missing engine or one whose marker is gone. */
inline bool engine_valid(const LumoState *engine) {
  return engine != nullptr && engine->marker == kLumoValid;
}

/* Allocates; on failure reports LUMO_NO_MEMORY and returns null. */
void *lumo_malloc(LumoState *engine, size_t size);
void lumo_report(LumoState *engine, int32_t code, uint32_t a, uint32_t b);

/* Timer slots: arm (a timer the slot still holds is cancelled first), arm or
 * re-arm, cancel (no-op when not armed). Failures are reported as
 * LUMO_TIMER_FAILED. */
void timer_arm(LumoTimer *slot, uint32_t ms);
void timer_restart(LumoTimer *slot, uint32_t ms);
void timer_cancel(LumoTimer *slot);
uint32_t lumo_seconds(LumoState *engine);

/* The host record of address; with incarnation 0 any record, else one of
 * that incarnation. Null when it cannot be made or the address cannot be a
 * host. A nonzero incarnation comes with a packet from the host: it counts
 * as heard, and when the table is full and the host new, the record of a
 * host long silent may be freed to make room.
 *
 * A record of another incarnation is replaced (what it held reported lost)
 * only once its host has been silent for more than
 * LUMO_RESTART_CONFIRM_SECONDS: until then the packet is not taken (null),
 * and *live, when given, is that record. */
LumoHost *get_host_state(LumoState *engine, uint32_t address, uint32_t incarnation,
                         LumoHost **live = nullptr);
/* A packet of a broadcast series announcing a (its number less 1 for
 * data) from an incarnation that host's live record did not take. */
void note_next_series(LumoHost *host, const unsigned char *packet, uint32_t announced);
LumoHost *find_host(LumoState *engine, uint32_t address);
void free_host_state(LumoState *engine, LumoHost *host);

/* ---- Packet lists (lumo_list.cc) ----------------------------------------- */
void list_init(LumoPacketList *list);
/* A receive list: what it holds counts in its own and in *engineHeld. */
void list_init_counted(LumoPacketList *list, uint64_t *engineHeld);
LumoPacketNode *find_packet(LumoPacketList *list, uint32_t seq);
/* The node numbered seq, made when missing. A given packet fills a
 * placeholder or is freed when the node holds one already. Null (packet
 * freed) when memory runs out. */
LumoPacketNode *add_packet(LumoState *engine, LumoPacketList *list, unsigned char *packet,
                           uint32_t seq);
/* Takes the node out of the list without freeing it. */
void unlink_packet(LumoPacketList *list, LumoPacketNode *node);
void free_packet(LumoPacketList *list, LumoPacketNode *node);
/* Frees a node that is in no list, and its packet. */
void free_node(LumoPacketNode *node);
void free_packet_list(LumoPacketList *list);
/* Gives a node another number; the list's order must not change. */
void renumber_packet(LumoPacketList *list, LumoPacketNode *node, uint32_t seq);
inline LumoPacketNode *list_head(LumoPacketList *list) { return (LumoPacketNode *)list->nodes.head; }
inline LumoPacketNode *list_tail(LumoPacketList *list) { return (LumoPacketNode *)list->nodes.tail; }
inline LumoPacketNode *node_next(LumoPacketNode *node) { return (LumoPacketNode *)node->links.next; }
inline LumoPacketNode *node_prev(LumoPacketNode *node) { return (LumoPacketNode *)node->links.prev; }

/* ---- Packets (lumo_core.cc) ---------------------------------------------- */

/* A data packet of 32 + length bytes: type 1, destination, fragment fields;
 * the payload copied from data when given. */
unsigned char *make_data_packet(LumoState *engine, uint32_t destination, const void *data,
                                uint32_t length, uint32_t fragIndex, uint32_t totalLength);
unsigned char *clone_data_packet(LumoState *engine, const unsigned char *packet);
/* Stamps magic, source, incarnation and reserved, and sends; the length is
 * worked out from the type. Keeps the result as the last send status. */
void write_packet(LumoState *engine, unsigned char *packet);
inline void send_node(LumoState *engine, LumoPacketNode *node) {
  write_packet(engine, node->packet);
}
/* Sends a 24-byte control packet. */
void send_control(LumoState *engine, uint32_t destination, int32_t type, uint32_t seq);

inline uint32_t pkt_seq(const unsigned char *p) { return zp_get_u32(p + LUMO_OFF_SEQUENCE); }
inline uint32_t pkt_source(const unsigned char *p) { return zp_get_ipaddr(p + LUMO_OFF_SOURCE); }
inline uint32_t pkt_destination(const unsigned char *p) {
  return zp_get_ipaddr(p + LUMO_OFF_DESTINATION);
}
inline uint32_t pkt_incarnation(const unsigned char *p) {
  return zp_get_u32(p + LUMO_OFF_INCARNATION);
}
inline uint32_t pkt_total(const unsigned char *p) { return zp_get_u32(p + LUMO_OFF_TOTAL_LENGTH); }
inline uint32_t pkt_frag_length(const unsigned char *p) {
  return (uint32_t)zp_get_i16(p + LUMO_OFF_FRAGMENT_LENGTH);
}
inline uint32_t pkt_frag_index(const unsigned char *p) {
  return zp_get_u16(p + LUMO_OFF_FRAGMENT_INDEX);
}
/* Fragments of a message of total bytes. */
inline uint32_t fragment_count(uint32_t total) {
  return (total + LUMO_MAX_FRAGMENT - 1) / LUMO_MAX_FRAGMENT;
}

/* ---- Broadcast (lumo_bcast.cc) ------------------------------------------- */
/* What a node of the send window costs against the history bound. */
inline uint32_t bc_held_cost(const LumoPacketNode *node) {
  return (uint32_t)sizeof(LumoPacketNode) + LUMO_DATA_HEADER_SIZE + pkt_frag_length(node->packet);
}
/* Frees the oldest node of the send window. */
void bc_forget_oldest(LumoState *engine);
int32_t bcast_send_fragment(LumoState *engine, unsigned char *packet);
void bcast_data_in(LumoState *engine, const unsigned char *packet);
void check_bcast_seq(LumoState *engine, const unsigned char *header, uint32_t announced);
void bcast_request_in(LumoState *engine, const unsigned char *packet);
void bcast_reject_in(LumoState *engine, const unsigned char *packet);
void purge_bcast_window(LumoState *engine);
void null_bcast_timeout(LumoState *engine);
void bcast_resend_timeout(LumoState *engine);
void bcast_request_timeout(LumoHost *host);
void bcast_give_up_message(LumoState *engine, LumoHost *host);

/* ---- Point-to-point (lumo_ptp.cc) ---------------------------------------- */
int32_t ptp_send_fragment(LumoState *engine, LumoHost *host, unsigned char *packet);
void ptp_data_in(LumoState *engine, const unsigned char *packet);
void ackme_in(LumoState *engine, const unsigned char *packet);
void ack_in(LumoState *engine, const unsigned char *packet);
void nak_in(LumoState *engine, const unsigned char *packet);
void ackme_timeout(LumoHost *host);
void nak_timeout(LumoHost *host);
void ptp_give_up_message(LumoState *engine, LumoHost *host);

/* ---- Delivery (lumo_deliver.cc) ------------------------------------------ */
/* Delivers what is whole at the head of list, passing over lost numbers;
 * *delivered is the list's delivery point. */
void deliver_in_order(LumoState *engine, uint32_t *delivered, LumoPacketList *list);
/* The delivery timer's expiry: a new slice of the delivery queue. */
void deliver_timeout(LumoState *engine);

/* ---- Reassembly bounds (lumo_core.cc) ------------------------------------ */
/* After a receive list of the host was walked: keeps what its lists hold
 * within the bounds, and the stall timer running while anything is held. */
void watch_reassembly(LumoState *engine, LumoHost *host);
/* True when a received packet of bytes may be held for the host: a packet
 * that finds no room is dropped, and recovered as a lost one would be. */
bool receive_room(const LumoState *engine, const LumoHost *host, uint32_t bytes);
/* The message under reassembly at the head of list, or null. */
LumoPacketNode *message_under_reassembly(LumoPacketList *list);

/* ---- Statistics and tuning (lumo_tune.cc) -------------------------------- */
void lumo_set_default_tuning(LumoState *engine);

#endif
