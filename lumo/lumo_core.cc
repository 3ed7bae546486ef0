// Engine core: creation and destruction, host records, the checks and
// dispatch of received packets, and the send path up to the point where
// broadcast and point-to-point part ways.

#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "lumo/lumo_int.h"

namespace {

void init_timer(LumoTimer *slot, LumoTimerKind kind, LumoState *engine, LumoHost *host) {
  slot->id = 0;
  slot->kind = kind;
  slot->engine = engine;
  slot->host = host;
}

// Frees what a host record owns and the record, leaving the host table alone.
void free_host_record(LumoHost *host) {
  timer_cancel(&host->requestTimer);
  timer_cancel(&host->ackmeTimer);
  timer_cancel(&host->nakTimer);
  timer_cancel(&host->jumpTimer);
  free_packet_list(&host->ptRecv);
  free_packet_list(&host->ptSend);
  free_packet_list(&host->bcRecv);
  free(host);
}

int32_t free_host_entry(void *, int32_t, void *value) {
  free_host_record((LumoHost *)value);
  return 0;
}

int32_t host_has_unacked(void *, int32_t, void *value) {
  return ((LumoHost *)value)->ptSend.count != 0;
}

int32_t host_key(uint32_t address) { return (int32_t)address; }

// What a host record held that is lost when the record ends.
struct HeldLosses {
  uint32_t broadcasts = 0;  // broadcast numbers waiting or missing
  uint32_t pointLast = 0;   // the last point-to-point number waiting or missing
  bool unacknowledged = false;  // point-to-point messages sent to the host
};

// Numbers given up already were reported then; a message under reassembly
// stands for the fragments it joined.
HeldLosses held_losses(LumoHost *host) {
  HeldLosses lost;
  for (LumoPacketNode *node = list_head(&host->bcRecv); node != nullptr; node = node_next(node)) {
    if (node->flags & kNodeLost) continue;
    lost.broadcasts += node->bytesJoined != 0 ? node->fragJoined : 1;
  }
  for (LumoPacketNode *node = list_head(&host->ptRecv); node != nullptr; node = node_next(node)) {
    if (!(node->flags & kNodeLost)) lost.pointLast = node->seq;
  }
  lost.unacknowledged = host->ptSend.count > 0;
  return lost;
}

void report_held_losses(LumoState *engine, uint32_t address, const HeldLosses &lost) {
  if (lost.broadcasts != 0) {
    engine->stats[kObRxReqRejT] += (int32_t)lost.broadcasts;
    lumo_report(engine, LUMO_BCAST_LOST, address, lost.broadcasts);
  }
  if (lost.pointLast != 0) lumo_report(engine, LUMO_HOST_UNREACHABLE, address, lost.pointLast);
  if (lost.unacknowledged) lumo_report(engine, LUMO_HOST_UNREACHABLE, address, 0);
}

// Nothing unacknowledged to the host, nothing missing from it, nothing of it
// waiting for delivery, no timer of it running.
bool host_holds_nothing(const LumoHost *host) {
  return host->ptSend.count == 0 && host->ptRecv.count == 0 && host->bcRecv.count == 0 &&
         host->blocked == 0 && host->ackmesOut == 0 && host->requestTimer.id == 0 &&
         host->ackmeTimer.id == 0 && host->nakTimer.id == 0 && host->jumpTimer.id == 0;
}

// Seconds of silence after which a record that holds nothing may go: never
// before a daemon forgets a silent host, nor while a timer of the host (tuned
// as this engine) could still send something that refers to the record.
uint32_t host_silence(const LumoState *engine) {
  const int32_t *tune = engine->tune;
  uint64_t ms[] = {
      (uint64_t)LUMO_HOST_SILENCE_MIN * engine->ticksPerSecond,
      // a sender holds its broadcasts this long, announcing them meanwhile
      (uint64_t)tune[kOtBcBuffFlush] + engine->purgeInterval,
      (uint64_t)tune[kAckmeGap] * ((uint64_t)tune[kAckmeRetries] + 1),
      (uint64_t)tune[kNakGap] * ((uint64_t)tune[kNakRetries] + 1),
      (uint64_t)tune[kBcRetReqGap] * ((uint64_t)tune[kBcRetReqCount] + 1),
  };
  uint64_t longest = 0;
  for (uint64_t span : ms) longest = span > longest ? span : longest;
  return (uint32_t)((longest + engine->ticksPerSecond - 1) / engine->ticksPerSecond);
}

struct SilenceWalk {
  uint32_t now, silence;
  LumoHost *oldest;  // the host silent longest that may be forgotten
};

// Brings one record's silence up to date and keeps the longest silent
// record that may go. A host heard since the last walk counts as heard now:
// silences are never overstated.
int32_t weigh_silence(void *arg, int32_t, void *value) {
  SilenceWalk *walk = (SilenceWalk *)arg;
  LumoHost *host = (LumoHost *)value;
  if (host->heard) {
    host->heard = false;
    host->heardAt = walk->now;
    return 0;
  }
  // Signed: a clock set back makes no host look silent.
  if ((int32_t)(walk->now - host->heardAt) < (int32_t)walk->silence) return 0;
  if (!host_holds_nothing(host)) return 0;
  if (walk->oldest == nullptr || (int32_t)(host->heardAt - walk->oldest->heardAt) < 0) {
    walk->oldest = host;
  }
  return 0;
}

// Makes room in a full table by forgetting the record silent longest among
// those that may go. Runs on the receive path only, where no callback of the
// engine is in progress. A walk that finds none is not repeated within the
// second, so a flood of new sources costs one walk a second.
bool forget_silent_host(LumoState *engine) {
  uint32_t now = lumo_seconds(engine);
  if (engine->barrenWalk == now) return false;
  SilenceWalk walk = {now, host_silence(engine), nullptr};
  idictForAll(engine->hosts, weigh_silence, &walk, 0);
  if (walk.oldest == nullptr) {
    engine->barrenWalk = now;
    return false;
  }
  free_host_state(engine, walk.oldest);
  return true;
}

// A data packet whose lengths agree with each other and with the datagram:
// whole messages in one packet, fragments of exactly LUMO_MAX_FRAGMENT bytes
// but the last, which carries the rest. Anything else could make reassembly
// read or write past a buffer.
bool data_packet_ok(const unsigned char *p, int32_t length) {
  if (length < LUMO_DATA_HEADER_SIZE) return false;
  int32_t fragLength = zp_get_i16(p + LUMO_OFF_FRAGMENT_LENGTH);
  if (fragLength < 1 || fragLength > LUMO_MAX_FRAGMENT) return false;
  if (length != LUMO_DATA_HEADER_SIZE + fragLength) return false;
  uint32_t seq = pkt_seq(p);
  if (seq == 0 || seq == LUMO_SEQ_NONE) return false;
  uint32_t total = pkt_total(p);
  uint32_t index = pkt_frag_index(p);
  if (index == 0) return total == (uint32_t)fragLength;
  if (total <= LUMO_MAX_FRAGMENT || total > LUMO_MAX_MESSAGE) return false;
  uint32_t count = fragment_count(total);
  if (index > count) return false;
  uint32_t expected = index < count ? LUMO_MAX_FRAGMENT : total - LUMO_MAX_FRAGMENT * (count - 1);
  return (uint32_t)fragLength == expected;
}

bool request_ok(const unsigned char *p, int32_t length) {
  int32_t count = zp_get_i32(p + LUMO_OFF_SEQUENCE);
  return count >= 0 && count <= 4 * LUMO_MAX_REQUEST && count % 4 == 0 &&
         count <= length - LUMO_HEADER_SIZE;
}

// A wrong magic: the first 200 are reported, then every 100th.
void bad_magic(LumoState *engine, const unsigned char *p) {
  engine->badMagic++;
  if (engine->badMagic > 200 && engine->badMagic % 100 != 0) return;
  lumo_report(engine, LUMO_BAD_VERSION, pkt_source(p), zp_get_u32(p + LUMO_OFF_MAGIC));
}

// Sends one message as fragments to host, or to every host when host is
// null. 0, LUMO_NO_MEMORY, or the first failed point-to-point send.
int32_t send_fragments(LumoState *engine, LumoHost *host, uint32_t destination,
                       const unsigned char *bytes, uint32_t total) {
  uint32_t count = total <= LUMO_MAX_FRAGMENT ? 1 : fragment_count(total);
  int32_t result = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t offset = i * LUMO_MAX_FRAGMENT;
    uint32_t size = total - offset < LUMO_MAX_FRAGMENT ? total - offset : LUMO_MAX_FRAGMENT;
    uint32_t index = count == 1 ? 0 : i + 1;
    unsigned char *packet = make_data_packet(engine, destination, bytes + offset, size, index, total);
    if (packet == nullptr) return LUMO_NO_MEMORY;
    int32_t status = host == nullptr ? bcast_send_fragment(engine, packet)
                                     : ptp_send_fragment(engine, host, packet);
    if (status == LUMO_NO_MEMORY) return status;
    // A refused send keeps its packet and number; the rest of the message
    // still goes, so the receiver can recover the whole of it.
    if (result == 0) result = status;
  }
  return result;
}

// ---- Reassembly that stopped ----------------------------------------------------
// While receive lists hold packets, the stall timer looks at the message
// under reassembly at the head of each list every LUMO_STALL_LOOK_MS; one
// found unchanged (the same last fragment joined) at enough looks in a row
// has not advanced for LUMO_REASSEMBLY_STALL_SECONDS (up to one look more),
// or for as long as the tuning lets a missing fragment be asked for, and is
// given up, so that what it holds comes back and its host may age out.

uint32_t stall_looks(const LumoState *engine) {
  const int32_t *tune = engine->tune;
  uint64_t ms = (uint64_t)LUMO_REASSEMBLY_STALL_SECONDS * 1000;
  uint64_t asking[] = {(uint64_t)tune[kBcRetReqGap] * ((uint64_t)tune[kBcRetReqCount] + 1),
                       (uint64_t)tune[kNakGap] * ((uint64_t)tune[kNakRetries] + 1)};
  for (uint64_t span : asking) ms = span > ms ? span : ms;
  return (uint32_t)((ms + LUMO_STALL_LOOK_MS - 1) / LUMO_STALL_LOOK_MS);
}

struct StallWalk {
  uint32_t looks;  // unchanged looks after which a message is given up
  std::vector<std::pair<LumoHost *, bool>> due;  // (host, broadcast)
};

// True when the list's message under reassembly has been seen unchanged
// often enough to be given up.
bool stalled(LumoPacketList *list, uint32_t *seq, uint32_t *looks, uint32_t limit) {
  LumoPacketNode *message = message_under_reassembly(list);
  if (message == nullptr || message->seq != *seq) {
    *seq = message != nullptr ? message->seq : 0;
    *looks = 0;
    return false;
  }
  return ++*looks >= limit;
}

int32_t collect_stalled(void *arg, int32_t, void *value) {
  StallWalk *walk = (StallWalk *)arg;
  LumoHost *host = (LumoHost *)value;
  if (stalled(&host->bcRecv, &host->bcStallSeq, &host->bcStallLooks, walk->looks)) {
    walk->due.push_back({host, true});
  }
  if (stalled(&host->ptRecv, &host->ptStallSeq, &host->ptStallLooks, walk->looks)) {
    walk->due.push_back({host, false});
  }
  return 0;
}

// Giving up delivers what waited behind a message, and a deliver callback
// may make host records: the walk over the table only collects.
void stall_timeout(LumoState *engine) {
  StallWalk walk = {stall_looks(engine), {}};
  idictForAll(engine->hosts, collect_stalled, &walk, 0);
  for (auto [host, broadcast] : walk.due) {
    if (broadcast) {
      bcast_give_up_message(engine, host);
    } else {
      ptp_give_up_message(engine, host);
    }
  }
  if (engine->recvHeld != 0 && engine->stallTimer.id == 0)
    timer_arm(&engine->stallTimer, LUMO_STALL_LOOK_MS);
}

}  // namespace

// ---- Reassembly bounds ---------------------------------------------------------

LumoPacketNode *message_under_reassembly(LumoPacketList *list) {
  LumoPacketNode *head = list_head(list);
  if (head == nullptr || head->packet == nullptr || head->bytesJoined == 0) return nullptr;
  return pkt_frag_index(head->packet) == 1 ? head : nullptr;
}

LumoHeldTotal lumo_recv_total = {0, LUMO_REASSEMBLY_TOTAL_DEFAULT};

bool receive_room(const LumoState *engine, const LumoHost *host, uint32_t bytes) {
  return host->bcRecv.held + host->ptRecv.held + bytes <= engine->recvHostLimit &&
         lumo_recv_total.held + bytes <= lumo_recv_total.limit;
}

void watch_reassembly(LumoState *engine, LumoHost *host) {
  // A message grows as its fragments are joined: the one that took its host
  // or the engine past a bound is given up.
  if (host->bcRecv.held + host->ptRecv.held > engine->recvHostLimit ||
      lumo_recv_total.held > lumo_recv_total.limit) {
    if (message_under_reassembly(&host->bcRecv) != nullptr) bcast_give_up_message(engine, host);
    if (message_under_reassembly(&host->ptRecv) != nullptr) ptp_give_up_message(engine, host);
  }
  if (engine->recvHeld != 0 && engine->stallTimer.id == 0)
    timer_arm(&engine->stallTimer, LUMO_STALL_LOOK_MS);
}

// ---- Allocation, events, timers ---------------------------------------------

void *lumo_malloc(LumoState *engine, size_t size) {
  void *p = malloc(size);
  if (p == nullptr) lumo_report(engine, LUMO_NO_MEMORY, 0, 0);
  return p;
}

void lumo_report(LumoState *engine, int32_t code, uint32_t a, uint32_t b) {
  if (engine->event != nullptr) engine->event(engine, code, a, b);
}

void timer_arm(LumoTimer *slot, uint32_t ms) {
  // A slot holds one timer. A callback that re-entered the engine may have
  // armed it meanwhile: that timer is replaced, never left to expire into a
  // slot that no longer knows it (and may be freed by then).
  timer_cancel(slot);
  LumoState *engine = slot->engine;
  if (engine->clock->arm(engine->clockContext, &slot->id, ms, slot) != 0 || slot->id == 0) {
    slot->id = 0;
    lumo_report(engine, LUMO_TIMER_FAILED, 1, 0);
  }
}

void timer_restart(LumoTimer *slot, uint32_t ms) {
  LumoState *engine = slot->engine;
  if (slot->id == 0) {
    timer_arm(slot, ms);
  } else if (engine->clock->rearm(engine->clockContext, slot->id, ms) != 0) {
    lumo_report(engine, LUMO_TIMER_FAILED, 0, 0);
  }
}

void timer_cancel(LumoTimer *slot) {
  if (slot->id == 0) return;
  LumoState *engine = slot->engine;
  engine->clock->cancel(engine->clockContext, slot->id);
  slot->id = 0;
}

uint32_t lumo_seconds(LumoState *engine) {
  return engine->clock->seconds(engine->clockContext);
}

void lumo_timer_expired(LumoTimer *slot) {
  slot->id = 0;  // a one-shot timer: its id ended with this call
  switch (slot->kind) {
    case kTimerPurge: purge_bcast_window(slot->engine); break;
    case kTimerNullBc: null_bcast_timeout(slot->engine); break;
    case kTimerBcResend: bcast_resend_timeout(slot->engine); break;
    case kTimerBcRequest: bcast_request_timeout(slot->host); break;
    case kTimerAckme: ackme_timeout(slot->host); break;
    case kTimerNak: nak_timeout(slot->host); break;
    case kTimerDeliver: deliver_timeout(slot->engine); break;
    case kTimerStall: stall_timeout(slot->engine); break;
    case kTimerJump: jump_timeout(slot->host); break;
  }
}

// ---- Engine life ------------------------------------------------------------

LumoState *lumo_init_with_clock(uint32_t ownAddress, uint32_t incarnation, Session *session,
                                LumoSendProc send, LumoDeliverProc deliver, void *clientData,
                                LumoEventProc event, const LumoClock *clock,
                                void *clockContext) {
  if (clock == nullptr || send == nullptr) return nullptr;
  LumoState *engine = (LumoState *)calloc(1, sizeof(LumoState));
  if (engine != nullptr) engine->hosts = idictCreate(0);
  if (engine == nullptr || engine->hosts == nullptr) {
    free(engine);
    if (event != nullptr) event(nullptr, LUMO_NO_MEMORY, 0, 0);
    return nullptr;
  }
  engine->clientData = clientData;
  engine->ownAddress = ownAddress;
  engine->incarnation = incarnation;
  engine->marker = kLumoValid;
  engine->send = send;
  engine->deliver = deliver;
  engine->event = event;
  engine->session = session;
  engine->clock = clock;
  engine->clockContext = clockContext;
  engine->ticksPerSecond = 1000;
  engine->bcHistoryLimit = LUMO_BC_HISTORY_DEFAULT;
  init_timer(&engine->nullBcTimer, kTimerNullBc, engine, nullptr);
  init_timer(&engine->purgeTimer, kTimerPurge, engine, nullptr);
  init_timer(&engine->bcResendTimer, kTimerBcResend, engine, nullptr);
  init_timer(&engine->deliverTimer, kTimerDeliver, engine, nullptr);
  init_timer(&engine->stallTimer, kTimerStall, engine, nullptr);
  engine->recvHostLimit = LUMO_REASSEMBLY_HOST_DEFAULT;
  engine->deliveryBudget = LUMO_DELIVERY_SLICE;
  lumo_set_default_tuning(engine);
  list_init(&engine->bcSendWindow);
  listOp_Init(&engine->deliveryQueue);
  engine->lastBcSent = LUMO_SEQ_NONE;
  engine->deliveryCounter = LUMO_SEQ_NONE;
  return engine;
}

void lumo_destroy(LumoState *engine) {
  if (!engine_valid(engine)) return;
  timer_cancel(&engine->nullBcTimer);
  timer_cancel(&engine->purgeTimer);
  timer_cancel(&engine->bcResendTimer);
  timer_cancel(&engine->deliverTimer);
  timer_cancel(&engine->stallTimer);
  free_packet_list(&engine->bcSendWindow);
  // Messages the deliverer has not taken yet (a slice or a hold pending).
  while (engine->deliveryQueue.head != nullptr) {
    LumoPacketNode *node = (LumoPacketNode *)engine->deliveryQueue.head;
    listOp_Remove(&engine->deliveryQueue, node);
    free_node(node);
  }
  idictForAll(engine->hosts, free_host_entry, nullptr, 0);
  idictDestroy(engine->hosts);
  engine->marker = 0;
  free(engine);
}

int32_t lumo_SafeToDestroy(LumoState *engine) {
  if (!engine_valid(engine)) return 1;
  return idictForAll(engine->hosts, host_has_unacked, nullptr, 0) == 0;
}

void *lumo_client_data(LumoState *engine) {
  return engine_valid(engine) ? engine->clientData : nullptr;
}

int32_t lumo_DroppedPackets(LumoState *engine) {
  return engine_valid(engine) ? (int32_t)engine->dropped : 0;
}

// ---- Host records -----------------------------------------------------------

LumoHost *find_host(LumoState *engine, uint32_t address) {
  if (address == 0 || host_key(address) == IDICT_EMPTY_KEY) return nullptr;
  return (LumoHost *)idictGet(engine->hosts, host_key(address));
}

LumoHost *get_host_state(LumoState *engine, uint32_t address, uint32_t incarnation,
                         LumoHost **live) {
  if (live != nullptr) *live = nullptr;
  if (address == 0 || host_key(address) == IDICT_EMPTY_KEY) return nullptr;
  LumoHost *host = find_host(engine, address);
  HeldLosses lost;
  uint32_t nextFrom = 0, nextData = 0;  // what the old record noted of the new incarnation
  if (host != nullptr) {
    if (incarnation == 0) return host;  // the send path: no sign of life
    uint32_t now = lumo_seconds(engine);
    if (host->incarnation == incarnation || host->incarnation == 0) {
      host->incarnation = incarnation;
      host->heard = true;
      host->aliveAt = now;
      return host;
    }
    // Another incarnation: a restart once the one recorded has fallen
    // silent; while it is heard, a forgery (or a restart's first packets,
    // taken up once it falls silent).
    // (A clock set back makes the record look silent: a restart is not
    // held up until the clock catches up.)
    int32_t silence = (int32_t)(now - host->aliveAt);
    if (silence >= 0 && silence <= (int32_t)LUMO_RESTART_CONFIRM_SECONDS) {
      if (host->nextIncarnation != incarnation) {
        host->nextIncarnation = incarnation;
        host->nextBcFrom = host->nextBcData = 0;
      }
      if (live != nullptr) *live = host;
      return nullptr;
    }
    // What was held for the old incarnation is lost, and said so once the
    // new record is in place (the report may send to the host).
    lost = held_losses(host);
    if (host->nextIncarnation == incarnation) {
      nextFrom = host->nextBcFrom;
      nextData = host->nextBcData;
    }
    free_host_state(engine, host);
  } else if ((uint32_t)idictNumItems(engine->hosts) >= LUMO_HOST_LIMIT_DEFAULT &&
             (incarnation == 0 || !forget_silent_host(engine))) {
    // A full table keeps the hosts it knows; a new one is not recorded.
    lumo_report(engine, LUMO_HOST_LIMIT, address, LUMO_HOST_LIMIT_DEFAULT);
    return nullptr;
  }
  host = (LumoHost *)lumo_malloc(engine, sizeof(LumoHost));
  if (host == nullptr) return nullptr;
  memset(host, 0, sizeof *host);
  host->address = address;
  host->incarnation = incarnation;
  host->engine = engine;
  list_init_counted(&host->ptRecv, &engine->recvHeld);
  list_init(&host->ptSend);
  list_init_counted(&host->bcRecv, &engine->recvHeld);
  host->lastAssigned = LUMO_SEQ_NONE;
  host->lastSent = LUMO_SEQ_NONE;
  init_timer(&host->requestTimer, kTimerBcRequest, engine, host);
  init_timer(&host->ackmeTimer, kTimerAckme, engine, host);
  init_timer(&host->nakTimer, kTimerNak, engine, host);
  init_timer(&host->jumpTimer, kTimerJump, engine, host);
  host->heardAt = lumo_seconds(engine);
  host->aliveAt = host->heardAt;
  if (nextFrom != 0) {
    // The broadcasts of the new incarnation heard while the old record
    // lived: taken up from the first, the data among them counted now.
    host->bcDelivered = nextFrom;
    host->stats[kIbbcRecvd] = (int32_t)nextData;
    engine->stats[kIbbcRecvdT] += (int32_t)nextData;
  }
  if (idictSet(engine->hosts, host_key(address), host) == 0) {
    free(host);
    host = nullptr;
    lumo_report(engine, LUMO_NO_MEMORY, 0, 0);
  }
  report_held_losses(engine, address, lost);
  return host;
}

void note_next_series(LumoHost *host, const unsigned char *packet, uint32_t announced) {
  if (host->nextBcFrom == 0) host->nextBcFrom = announced;
  if (zp_get_i16(packet + LUMO_OFF_TYPE) == LUMO_BC_DATA) host->nextBcData++;
}

void free_host_state(LumoState *engine, LumoHost *host) {
  idictDelete(engine->hosts, host_key(host->address), host);
  free_host_record(host);
}

// ---- Packets ------------------------------------------------------------------

unsigned char *make_data_packet(LumoState *engine, uint32_t destination, const void *data,
                                uint32_t length, uint32_t fragIndex, uint32_t totalLength) {
  unsigned char *p = (unsigned char *)lumo_malloc(engine, LUMO_DATA_HEADER_SIZE + length);
  if (p == nullptr) return nullptr;
  memset(p, 0, LUMO_DATA_HEADER_SIZE);
  zp_set_ipaddr(p + LUMO_OFF_DESTINATION, destination);
  zp_set_i16(p + LUMO_OFF_TYPE, LUMO_BC_DATA);
  zp_set_u32(p + LUMO_OFF_TOTAL_LENGTH, totalLength);
  zp_set_i16(p + LUMO_OFF_FRAGMENT_LENGTH, (int32_t)length);
  zp_set_u16(p + LUMO_OFF_FRAGMENT_INDEX, fragIndex);
  if (data != nullptr) memcpy(p + LUMO_DATA_HEADER_SIZE, data, length);
  return p;
}

unsigned char *clone_data_packet(LumoState *engine, const unsigned char *packet) {
  size_t length = LUMO_DATA_HEADER_SIZE + pkt_frag_length(packet);
  unsigned char *p = (unsigned char *)lumo_malloc(engine, length);
  if (p != nullptr) memcpy(p, packet, length);
  return p;
}

void write_packet(LumoState *engine, unsigned char *packet) {
  int32_t length;
  switch (zp_get_i16(packet + LUMO_OFF_TYPE)) {
    case LUMO_BC_DATA:
    case LUMO_PT_DATA: length = LUMO_DATA_HEADER_SIZE + (int32_t)pkt_frag_length(packet); break;
    case LUMO_BC_RET_REQ: length = LUMO_HEADER_SIZE + zp_get_i32(packet + LUMO_OFF_SEQUENCE); break;
    case 2:
    case LUMO_NULL_BC:
    case LUMO_BC_RET_REJ:
    case LUMO_ACKME:
    case LUMO_ACK:
    case LUMO_NAK: length = LUMO_HEADER_SIZE; break;
    default: return;
  }
  zp_set_u32(packet + LUMO_OFF_MAGIC, LUMO_MAGIC);
  zp_set_ipaddr(packet + LUMO_OFF_SOURCE, engine->ownAddress);
  zp_set_u32(packet + LUMO_OFF_INCARNATION, engine->incarnation);
  zp_set_u16(packet + LUMO_OFF_RESERVED, 0);
  engine->lastSendStatus = engine->send(engine, pkt_destination(packet), packet, length);
}

void send_control(LumoState *engine, uint32_t destination, int32_t type, uint32_t seq) {
  unsigned char packet[LUMO_HEADER_SIZE] = {};
  zp_set_ipaddr(packet + LUMO_OFF_DESTINATION, destination);
  zp_set_i16(packet + LUMO_OFF_TYPE, type);
  zp_set_u32(packet + LUMO_OFF_SEQUENCE, seq);
  write_packet(engine, packet);
}

// ---- Receiving ----------------------------------------------------------------

int32_t lumo_packet_sink(LumoState *engine, const void *data, int32_t length) {
  if (!engine_valid(engine)) return LUMO_BAD_STATE;
  const unsigned char *p = (const unsigned char *)data;
  if (p == nullptr || length < LUMO_HEADER_SIZE) {
    engine->dropped++;
    return 0;
  }
  if (zp_get_u32(p + LUMO_OFF_MAGIC) != LUMO_MAGIC) {
    engine->dropped++;
    bad_magic(engine, p);
    return 0;
  }
  uint32_t source = pkt_source(p);
  if (source == engine->ownAddress) return 0;  // our own broadcast, looped back
  bool ok = source != 0;
  if (ok) {
    switch (zp_get_i16(p + LUMO_OFF_TYPE)) {
      case LUMO_BC_DATA:
        ok = pkt_destination(p) == 0 && data_packet_ok(p, length);
        if (ok) bcast_data_in(engine, p);
        break;
      case 2: break;  // never sent; ignored
      case LUMO_BC_RET_REQ:
        ok = request_ok(p, length);
        if (ok) bcast_request_in(engine, p);
        break;
      case LUMO_NULL_BC: check_bcast_seq(engine, p, pkt_seq(p)); break;
      case LUMO_BC_RET_REJ: bcast_reject_in(engine, p); break;
      case LUMO_PT_DATA:
        ok = data_packet_ok(p, length);
        if (ok) ptp_data_in(engine, p);
        break;
      case LUMO_ACKME: ackme_in(engine, p); break;
      case LUMO_ACK: ack_in(engine, p); break;
      case LUMO_NAK: nak_in(engine, p); break;
      default: ok = false; break;
    }
  }
  if (!ok) engine->dropped++;
  return 0;
}

// ---- Sending --------------------------------------------------------------------

int32_t lumo_message_sink(LumoState *engine, uint32_t destination, const void *data,
                          int32_t length) {
  if (!engine_valid(engine)) return LUMO_BAD_STATE;
  if (data == nullptr || length < 1 || (uint32_t)length > LUMO_MAX_MESSAGE) {
    return LUMO_BAD_LENGTH;
  }
  // The fragments of one message take consecutive numbers. A callback that
  // sends while they go out (the send callback, a failure event) would take
  // a number between them and break the message for every receiver, so its
  // message is refused instead.
  if (engine->fragmenting) return LUMO_BAD_STATE;
  LumoHost *host = nullptr;
  if (destination != 0) {
    host = get_host_state(engine, destination, 0);
    if (host == nullptr) return LUMO_NO_MEMORY;
    host->stats[kOtptMsgs]++;
    engine->stats[kOtptMsgsT]++;
  } else {
    engine->stats[kOtbcMsgsT]++;
  }
  uint32_t total = (uint32_t)length;
  engine->fragmenting = total > LUMO_MAX_FRAGMENT;
  int32_t result = send_fragments(engine, host, destination, (const unsigned char *)data, total);
  engine->fragmenting = false;
  return result;
}

// ---- Accessors for tools ----------------------------------------------------------

int32_t lumo_valid_pkt(const void *packet, int32_t length) {
  return packet != nullptr && length >= LUMO_HEADER_SIZE &&
         zp_get_u32((const unsigned char *)packet + LUMO_OFF_MAGIC) == LUMO_MAGIC;
}

int32_t lumo_is_message(const void *packet) {
  return zp_get_i16((const unsigned char *)packet + LUMO_OFF_TYPE) == LUMO_BC_DATA;
}

uint32_t lumo_source(const void *packet) { return pkt_source((const unsigned char *)packet); }

uint32_t lumo_created(const void *packet) {
  return pkt_incarnation((const unsigned char *)packet);
}

int32_t lumo_seq_no(const void *packet) {
  return zp_get_i32((const unsigned char *)packet + LUMO_OFF_SEQUENCE);
}

int32_t lumo_check_ack(const void *packet) {
  int32_t type = zp_get_i16((const unsigned char *)packet + LUMO_OFF_TYPE);
  return type == 2 || type == LUMO_BC_RET_REQ;
}

int32_t lumo_check_broadcast(const void *packet) {
  return pkt_destination((const unsigned char *)packet) == 0;
}

int32_t lumo_msg_len(const LumoPacketNode *node) {
  return node->packet != nullptr ? (int32_t)pkt_frag_length(node->packet) : 0;
}

const void *lumo_msg_body(const LumoPacketNode *node) {
  return node->packet != nullptr ? node->packet + LUMO_DATA_HEADER_SIZE : nullptr;
}
