// Broadcast reliability. The sender keeps what it broadcast for a while (the
// send window) and announces its last number while idle (null broadcasts);
// receivers that see a gap keep a placeholder per missing number and ask the
// sender for them in batches until the packet comes, the sender rejects the
// request, or they give up.

#include "lumo/lumo_int.h"

namespace {

// Reject events: every 10th up to the 100th, then every 100th.
bool report_due(int32_t total) { return (total % 10 == 0 && total <= 100) || total % 100 == 0; }

void collect_flush(LumoState *engine) {
  LumoRequest *request = &engine->request;
  if (request->count > 0) write_packet(engine, request->packet);
  request->count = 0;
  zp_set_u32(request->packet + LUMO_OFF_SEQUENCE, 0);
}

// Adds a placeholder's number to the request under construction. Every
// caller adds numbers of one sender only and flushes before it returns.
void collect_request(LumoState *engine, const LumoPacketNode *placeholder) {
  LumoRequest *request = &engine->request;
  if (request->count == LUMO_MAX_REQUEST) collect_flush(engine);
  unsigned char *p = request->packet;
  zp_set_ipaddr(p + LUMO_OFF_DESTINATION, placeholder->source);
  zp_set_i16(p + LUMO_OFF_TYPE, LUMO_BC_RET_REQ);
  zp_set_u32(p + LUMO_HEADER_SIZE + 4 * request->count, placeholder->seq);
  request->count++;
  zp_set_u32(p + LUMO_OFF_SEQUENCE, 4 * (uint32_t)request->count);
}

// Asks for a placeholder now and counts the request.
void ask_for(LumoState *engine, LumoHost *host, LumoPacketNode *placeholder) {
  collect_request(engine, placeholder);
  placeholder->requests++;
  host->stats[kOtbcRxReq]++;
  engine->stats[kOtbcRxReqT]++;
}

// Gives a placeholder up: the in-order delivery passes over it. Counted here;
// the caller reports what it gave up at once.
void mark_lost(LumoState *engine, LumoPacketNode *node) {
  node->flags |= kNodeLost;
  engine->stats[kObRxReqRejT]++;
}

// Every loss is reported, with the numbers of the sender given up at once,
// so that a listener is told each message it misses (the daemon paces the
// advisories); while a jump is pending, with the jump once it stands, and
// not at all when it is left (lumo_jump.cc).
void report_lost(LumoState *engine, LumoHost *host, uint32_t numbers) {
  if (numbers != 0 && !jump_defers_loss(host, numbers)) {
    lumo_report(engine, LUMO_BCAST_LOST, host->address, numbers);
  }
}

// Joins a sender, finds gaps up to the announced number a and makes a
// placeholder for each missing number. Returns the host record, or null;
// *heldBack when a belongs to a series not (yet) followed.
LumoHost *gap_check(LumoState *engine, const unsigned char *header, uint32_t a, bool *heldBack) {
  *heldBack = false;
  LumoHost *live;
  LumoHost *host = get_host_state(engine, pkt_source(header), pkt_incarnation(header), &live);
  if (live != nullptr) note_next_series(live, header, a);
  if (host == nullptr) return nullptr;
  if (host->bcDelivered == 0) host->bcDelivered = a;  // joins the series here
  switch (jump_rule(engine, host, a)) {
    case JumpVerdict::kFollowed: break;
    case JumpVerdict::kLate: return host;
    case JumpVerdict::kHeldBack: *heldBack = true; return host;
  }
  if (host->bcHighest != 0 && seq_after(host->bcHighest, a)) a = host->bcHighest;
  if (!seq_before(host->bcDelivered, a)) {
    host->bcHighest = host->bcDelivered;
    return host;
  }
  // Heard only null broadcasts so far: the first data packet is delivered
  // without asking for what came before it.
  if (host->stats[kIbbcRecvd] == 0) return host;

  uint32_t from = seq_next(host->bcDelivered);
  if (host->bcHighest != 0 && seq_after(host->bcHighest, from)) from = host->bcHighest;
  uint32_t passed = 0;
  uint32_t left = (uint32_t)engine->tune[kBcWinCount] + 1;  // a bound besides the window test
  for (uint32_t n = from; left-- > 0 && !seq_after(n, a); n = seq_next(n)) {
    if (find_packet(&host->bcRecv, n) == nullptr) {
      LumoPacketNode *placeholder = add_packet(engine, &host->bcRecv, nullptr, n);
      if (placeholder == nullptr) break;
      placeholder->source = host->address;
      if (engine->tune[kBcReqOffset] == 0) ask_for(engine, host, placeholder);
      if (host->requestTimer.id == 0) timer_arm(&host->requestTimer, engine->tune[kBcRetReqGap]);
    }
    passed = n;
  }
  collect_flush(engine);
  if (passed != 0) {
    host->bcHighest = passed;
    host->bcWindowBase = passed;
  }
  return host;
}

void deliver_bcast(LumoState *engine, LumoHost *host) {
  deliver_in_order(engine, &host->bcDelivered, &host->bcRecv);
  watch_reassembly(engine, host);
}

}  // namespace

// ---- Sender -------------------------------------------------------------------

int32_t bcast_send_fragment(LumoState *engine, unsigned char *packet) {
  uint32_t seq = seq_next(engine->lastBcSent);
  zp_set_u32(packet + LUMO_OFF_SEQUENCE, seq);
  LumoPacketNode *node = add_packet(engine, &engine->bcSendWindow, packet, seq);
  if (node == nullptr) return LUMO_NO_MEMORY;
  // The number is taken before the send: a send callback that broadcasts
  // through this engine gets the next one, not this node again.
  engine->lastBcSent = seq;
  engine->bcHeldBytes += bc_held_cost(node);
  // Bounded in memory as well as in time: past the bound the oldest go
  // early, and a request for one of them is rejected as for an expired one.
  while (engine->bcHeldBytes > engine->bcHistoryLimit && list_head(&engine->bcSendWindow) != node) {
    bc_forget_oldest(engine);
  }
  send_node(engine, node);
  engine->ownBytes += LUMO_DATA_HEADER_SIZE + pkt_frag_length(packet);
  node->flags = 0;
  node->timeSent = engine->clockSeconds;
  engine->nullBcInterval = (uint32_t)engine->tune[kNullBcInit];
  engine->nullBcExpiries = 0;
  // The clock is read once per purge period: while the purge timer runs, new
  // packets take the time read at the last purge.
  if (engine->purgeTimer.id == 0) {
    engine->clockSeconds = lumo_seconds(engine);
    node->timeSent = engine->clockSeconds;
    timer_arm(&engine->purgeTimer, engine->purgeInterval);
    timer_restart(&engine->nullBcTimer, engine->nullBcInterval);
  }
  return 0;
}

void bc_forget_oldest(LumoState *engine) {
  LumoPacketNode *node = list_head(&engine->bcSendWindow);
  engine->bcHeldBytes -= bc_held_cost(node);
  free_packet(&engine->bcSendWindow, node);
}

void purge_bcast_window(LumoState *engine) {
  engine->clockSeconds = lumo_seconds(engine);
  // The purge period is also the resend period.
  engine->resendPeriod++;
  engine->ownBytesBefore = engine->ownBytes;
  engine->ownBytes = 0;
  LumoPacketNode *node;
  while ((node = list_head(&engine->bcSendWindow)) != nullptr) {
    uint64_t age = (uint32_t)(engine->clockSeconds - node->timeSent);
    if (age * engine->ticksPerSecond <= (uint64_t)engine->tune[kOtBcBuffFlush]) break;
    bc_forget_oldest(engine);
  }
  if (engine->bcSendWindow.count != 0) timer_arm(&engine->purgeTimer, engine->purgeInterval);
}

void null_bcast_timeout(LumoState *engine) {
  if (engine->bcSendWindow.count == 0) return;  // null broadcasts end with the window
  if (engine->nullBcExpiries != 0) send_control(engine, 0, LUMO_NULL_BC, engine->lastBcSent);
  engine->nullBcInterval += (uint32_t)engine->tune[kNullBcGap];
  engine->nullBcExpiries++;
  timer_arm(&engine->nullBcTimer, engine->nullBcInterval);
}

// Rejects are sent at most LUMO_REJECTS_PER_SECOND a second: a request is
// not a way to make the engine broadcast many times its own bytes.
bool reject_allowed(LumoState *engine) {
  uint32_t now = lumo_seconds(engine);
  if (now != engine->rejectSecond) {
    engine->rejectSecond = now;
    engine->rejectsInSecond = 0;
  }
  return engine->rejectsInSecond++ < LUMO_REJECTS_PER_SECOND;
}

// What one host's requests make this engine resend, within a resend
// period: what it broadcasts itself in a period (the mean of this one and
// the one before), and never less than LUMO_RESEND_FLOOR: a receiver that
// lost a fifth of a burst, and a fifth of the resends, needs a third of it.
// True, and the bytes charged to the requester, when a resend of node fits.
bool resend_allowed(LumoState *engine, LumoHost *requester, const LumoPacketNode *node) {
  if (requester->resendPeriod != engine->resendPeriod) {
    requester->resendPeriod = engine->resendPeriod;
    requester->resendBytes = 0;
  }
  uint64_t allowance = (engine->ownBytes + engine->ownBytesBefore) / 2;
  if (allowance < LUMO_RESEND_FLOOR) allowance = LUMO_RESEND_FLOOR;
  uint32_t cost = LUMO_DATA_HEADER_SIZE + pkt_frag_length(node->packet);
  if (requester->resendBytes + cost > allowance) return false;
  requester->resendBytes += cost;
  return true;
}

// Requests are answered only for hosts this engine has heard from before:
// a record of the requester's incarnation made by earlier traffic (a
// request makes the record, but is not answered). A number is resent at
// most once per resend period however many ask (bcast_resend_timeout), and
// what one host's requests make it resend is bounded (resend_allowed): a
// number past that is not answered, and the requester asks again later as
// for a lost request. Numbers never sent are not answered at all, and
// rejects are rate-limited.
void bcast_request_in(LumoState *engine, const unsigned char *packet) {
  LumoHost *known = find_host(engine, pkt_source(packet));
  bool heard = known != nullptr && known->incarnation == pkt_incarnation(packet);
  LumoHost *host = get_host_state(engine, pkt_source(packet), pkt_incarnation(packet));
  if (!heard || host == nullptr) return;
  int32_t count = zp_get_i32(packet + LUMO_OFF_SEQUENCE) / 4;
  for (int32_t i = 0; i < count; i++) {
    uint32_t seq = zp_get_u32(packet + LUMO_HEADER_SIZE + 4 * i);
    engine->stats[kIbbcRxReqT]++;
    LumoPacketNode *node = find_packet(&engine->bcSendWindow, seq);
    bool due = node != nullptr && (node->flags & kNodeResendDue) != 0;
    if (node != nullptr && !due && !resend_allowed(engine, host, node)) continue;
    if (node != nullptr && node->flags == 0) {
      send_node(engine, node);
      // The resend period starts with the first resend; a later one in the
      // period waits a period more before it may go again.
      node->flags = engine->bcResendTimer.id == 0 ? kNodeResent : kNodeResentLate;
      if (engine->bcResendTimer.id == 0) timer_arm(&engine->bcResendTimer, engine->tune[kBcRetGap]);
    } else if (node != nullptr) {
      // Resent lately: answered together with every other such request by
      // the resend timer, once a period has passed since.
      node->flags |= kNodeResendDue;
      if (engine->bcResendTimer.id == 0) timer_arm(&engine->bcResendTimer, engine->tune[kBcRetGap]);
    } else if (seq_after(seq, engine->lastBcSent) || seq == 0 || seq == LUMO_SEQ_NONE) {
      // Never sent: a reject would make receivers give up a number still
      // to come.
    } else if (reject_allowed(engine)) {
      send_control(engine, 0, LUMO_BC_RET_REJ, seq);
      int32_t total = ++engine->stats[kIbbcRxRejT];
      if (report_due(total)) {
        lumo_report(engine, LUMO_RETRANS_REJECTED, pkt_source(packet), (uint32_t)total);
      }
    }
  }
}

// The resend timer runs in periods of BcRetGap while nodes carry marks:
// a node resent as a period began (kNodeResent) may go again as it ends, one
// resent later in the period (kNodeResentLate) a period after that. So no
// number goes out twice within a period, however many ask.
void bcast_resend_timeout(LumoState *engine) {
  bool marked = false;
  for (LumoPacketNode *node = list_head(&engine->bcSendWindow); node != nullptr;
       node = node_next(node)) {
    uint16_t flags = node->flags;
    if (flags & kNodeResentLate) {
      node->flags = kNodeResent | (flags & kNodeResendDue);
    } else if (flags & kNodeResendDue) {
      send_node(engine, node);
      node->flags = kNodeResent;
    } else {
      node->flags = 0;
    }
    marked |= node->flags != 0;
  }
  if (marked) timer_arm(&engine->bcResendTimer, engine->tune[kBcRetGap]);
}

// ---- Receiver -----------------------------------------------------------------

void check_bcast_seq(LumoState *engine, const unsigned char *header, uint32_t announced) {
  bool heldBack;
  if (announced != 0) gap_check(engine, header, announced, &heldBack);
}

void bcast_data_in(LumoState *engine, const unsigned char *packet) {
  uint32_t seq = pkt_seq(packet);
  bool heldBack;
  LumoHost *host = gap_check(engine, packet, seq_prev(seq), &heldBack);
  if (host == nullptr) return;
  engine->stats[kIbbcRecvdT]++;
  host->stats[kIbbcRecvd]++;
  if (heldBack) return;  // of a series not followed (yet)
  if (!seq_after(seq, host->bcDelivered)) return;  // a duplicate, or too late
  if (!receive_room(engine, host, LUMO_DATA_HEADER_SIZE + pkt_frag_length(packet))) {
    engine->dropped++;
    return;
  }
  if (host->bcHighest == 0 || seq_after(seq, host->bcHighest)) host->bcHighest = seq;
  unsigned char *copy = clone_data_packet(engine, packet);
  if (copy == nullptr) return;
  LumoPacketNode *node = add_packet(engine, &host->bcRecv, copy, seq);
  if (node == nullptr) return;
  node->source = host->address;
  if (host->bcWindowBase == 0 || seq_after(seq, host->bcWindowBase)) host->bcWindowBase = seq;
  deliver_bcast(engine, host);
}

void bcast_reject_in(LumoState *engine, const unsigned char *packet) {
  LumoHost *host = get_host_state(engine, pkt_source(packet), pkt_incarnation(packet));
  if (host == nullptr) return;
  LumoPacketNode *node = find_packet(&host->bcRecv, pkt_seq(packet));
  if (node == nullptr || !node_is_placeholder(node)) return;
  mark_lost(engine, node);
  report_lost(engine, host, 1);
  deliver_bcast(engine, host);
}

void bcast_request_timeout(LumoHost *host) {
  LumoState *engine = host->engine;
  bool asked = false;
  uint32_t lost = 0;
  for (LumoPacketNode *node = list_head(&host->bcRecv);
       node != nullptr && !seq_after(node->seq, host->bcHighest); node = node_next(node)) {
    if (!node_is_placeholder(node)) continue;
    if (node->requests >= (uint32_t)engine->tune[kBcRetReqCount]) {
      mark_lost(engine, node);
      lost++;
      continue;
    }
    ask_for(engine, host, node);
    asked = true;
    if (host->requestTimer.id == 0) timer_arm(&host->requestTimer, engine->tune[kBcRetReqGap]);
  }
  if (asked) collect_flush(engine);
  report_lost(engine, host, lost);
  deliver_bcast(engine, host);
}

void bcast_give_up_message(LumoState *engine, LumoHost *host) {
  LumoPacketNode *message = message_under_reassembly(&host->bcRecv);
  if (message == nullptr) return;
  uint32_t numbers = message->fragJoined;
  free_packet(&host->bcRecv, message);
  engine->stats[kObRxReqRejT] += (int32_t)numbers;
  report_lost(engine, host, numbers);
  deliver_in_order(engine, &host->bcDelivered, &host->bcRecv);
}

void lumo_SetBcHistoryLimit(LumoState *engine, uint32_t bytes) {
  if (engine_valid(engine)) engine->bcHistoryLimit = bytes;
}

uint32_t lumo_BcHistoryBytes(LumoState *engine) {
  return engine_valid(engine) ? engine->bcHeldBytes : 0;
}
