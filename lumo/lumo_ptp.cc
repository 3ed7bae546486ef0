// Point-to-point reliability, driven by the sender: every packet to a host is
// numbered in a series of its own and kept until the host acknowledges it;
// the sender asks for an acknowledgement (ackme) after a window of packets or
// a quiet period and sends nothing new while one is outstanding. The
// receiver answers with an ack when it holds everything announced, else
// with naks for the numbers it misses.
//
// A series starts with an ackme announcing LUMO_SEQ_NONE, and only that
// ackme restarts a receiver's series: a data packet numbered LUMO_SEQ_FIRST
// is an ordinary packet, so a duplicate of it is never delivered twice and a
// lost one is asked for again.

#include "lumo/lumo_int.h"

namespace {

bool host_blocked(const LumoHost *host) { return host->blocked || host->ackmesOut > 0; }

void send_ackme(LumoState *engine, LumoHost *host) {
  send_control(engine, host->address, LUMO_ACKME, host->lastSent);
  host->ackmesOut++;
}

// Gives the host up with everything queued for it; the next message to it
// starts a new series. Only the sending side ends: what the host sends us,
// broadcast or point-to-point, is still received where it left off, so
// nothing of it is skipped unreported.
void drop_host(LumoState *engine, LumoHost *host) {
  timer_cancel(&host->ackmeTimer);
  free_packet_list(&host->ptSend);
  host->blocked = 0;
  host->ackmesOut = 0;
  host->sentSinceAck = 0;
  host->lastAssigned = LUMO_SEQ_NONE;
  host->lastSent = LUMO_SEQ_NONE;
  lumo_report(engine, LUMO_HOST_UNREACHABLE, host->address, 0);
}

// Naks one missing number, or gives it up after NakRetries naks. True when
// given up: the caller runs the delivery walk, which passes over it.
bool send_nak(LumoState *engine, LumoHost *host, LumoPacketNode *placeholder) {
  if (placeholder->requests++ > (uint32_t)engine->tune[kNakRetries]) {
    placeholder->flags |= kNodeLost;
    lumo_report(engine, LUMO_HOST_UNREACHABLE, host->address, placeholder->seq);
    return true;
  }
  send_control(engine, host->address, LUMO_NAK, placeholder->seq);
  return false;
}

void deliver_ptp(LumoState *engine, LumoHost *host) {
  deliver_in_order(engine, &host->ptDelivered, &host->ptRecv);
  watch_reassembly(engine, host);
}

// Naks every placeholder of the host; the nak timer runs again while any is
// left.
void nak_round(LumoState *engine, LumoHost *host) {
  timer_cancel(&host->nakTimer);
  bool gaveUp = false;
  bool left = false;
  for (LumoPacketNode *node = list_head(&host->ptRecv); node != nullptr; node = node_next(node)) {
    if (!node_is_placeholder(node)) continue;
    if (send_nak(engine, host, node)) {
      gaveUp = true;
    } else {
      left = true;
    }
  }
  if (left) timer_arm(&host->nakTimer, engine->tune[kNakGap]);
  if (gaveUp) deliver_ptp(engine, host);
}

// Makes a placeholder for every number from..to without a node and naks each;
// the nak timer starts again when any was made. A conforming sender has at
// most PtPtWindow packets out beyond what was acknowledged, so only the last
// PtPtWindow + 1 numbers up to to are asked for: a packet or an ackme
// numbered further on (forged, say) costs a few naks, not one per number of
// the window. Numbers before those are not asked for: no conforming sender
// leaves such a gap.
void make_placeholders(LumoState *engine, LumoHost *host, uint32_t from, uint32_t to) {
  uint32_t reach = (uint32_t)engine->tune[kPtPtWindow];
  if (to - from > reach) from = to - reach;
  bool made = false;
  for (uint32_t n = from; !seq_after(n, to); n = seq_next(n)) {
    if (find_packet(&host->ptRecv, n) != nullptr) continue;
    LumoPacketNode *placeholder = add_packet(engine, &host->ptRecv, nullptr, n);
    if (placeholder == nullptr) break;
    placeholder->source = host->address;
    send_nak(engine, host, placeholder);
    made = true;
  }
  if (made) timer_restart(&host->nakTimer, engine->tune[kNakGap]);
}

// A number more than the broadcast window beyond the delivery point is not
// one a conforming sender can have sent: the packet is dropped instead of
// making a placeholder for every number in between. Half the number space
// away, where serial order cannot tell ahead from behind, counts as too far.
bool too_far_ahead(const LumoState *engine, const LumoHost *host, uint32_t seq) {
  uint32_t ahead = seq - host->ptDelivered;
  return host->ptDelivered != 0 && ahead > (uint32_t)engine->tune[kBcWinCount] &&
         ahead <= 0x80000000u;
}

}  // namespace

// ---- Sender -------------------------------------------------------------------

int32_t ptp_send_fragment(LumoState *engine, LumoHost *host, unsigned char *packet) {
  bool first = host->lastAssigned == LUMO_SEQ_NONE;
  uint32_t seq = seq_next(host->lastAssigned);
  zp_set_u32(packet + LUMO_OFF_SEQUENCE, seq);
  zp_set_i16(packet + LUMO_OFF_TYPE, LUMO_PT_DATA);
  LumoPacketNode *node = add_packet(engine, &host->ptSend, packet, seq);
  if (node == nullptr) return LUMO_NO_MEMORY;  // nothing went out: the number is free again
  host->lastAssigned = seq;
  int32_t status = 0;
  if (first) {
    // A series begins with an ackme announcing that nothing was sent; the
    // packet waits for its answer.
    send_ackme(engine, host);
    status = engine->lastSendStatus;
    timer_restart(&host->ackmeTimer, engine->tune[kAckmeGap]);
  }
  if (!host_blocked(host)) {
    send_node(engine, node);
    if (status == 0) status = engine->lastSendStatus;
    host->lastSent = seq;
    if (++host->sentSinceAck >= (uint32_t)engine->tune[kPtPtWindow]) send_ackme(engine, host);
    timer_restart(&host->ackmeTimer, engine->tune[kAckmeGap]);
  }
  if (first) host->blocked = 1;
  // A failed send keeps the packet and its number: the ackme timer and the
  // receiver's naks bring it back.
  return status;
}

uint64_t lumo_PtpHeldBytes(LumoState *engine, uint32_t address) {
  if (!engine_valid(engine)) return 0;
  const LumoHost *host = find_host(engine, address);
  if (host == nullptr) return 0;
  return (uint64_t)host->ptSend.count *
         (sizeof(LumoPacketNode) + LUMO_DATA_HEADER_SIZE + LUMO_MAX_FRAGMENT);
}

void ackme_timeout(LumoHost *host) {
  LumoState *engine = host->engine;
  if (host->ackmesOut > (uint32_t)engine->tune[kAckmeRetries]) {
    drop_host(engine, host);
    return;
  }
  send_ackme(engine, host);
  timer_arm(&host->ackmeTimer, engine->tune[kAckmeGap]);
}

void ack_in(LumoState *engine, const unsigned char *packet) {
  LumoHost *host = get_host_state(engine, pkt_source(packet), pkt_incarnation(packet));
  if (host == nullptr || host->ackmesOut == 0) return;
  host->ackmesOut = 0;
  host->blocked = 0;
  timer_cancel(&host->ackmeTimer);
  LumoPacketNode *acked = find_packet(&host->ptSend, pkt_seq(packet));
  if (acked != nullptr) {
    while (list_head(&host->ptSend) != acked) free_packet(&host->ptSend, list_head(&host->ptSend));
    free_packet(&host->ptSend, acked);
  }
  uint32_t sent = 0;
  for (LumoPacketNode *node = list_head(&host->ptSend); node != nullptr; node = node_next(node)) {
    send_node(engine, node);
    host->lastSent = node->seq;
    if (++sent == (uint32_t)engine->tune[kPtPtWindow]) {
      send_ackme(engine, host);
      break;
    }
  }
  host->sentSinceAck = sent;
  if (sent > 0) timer_arm(&host->ackmeTimer, engine->tune[kAckmeGap]);
}

void nak_in(LumoState *engine, const unsigned char *packet) {
  LumoHost *host = get_host_state(engine, pkt_source(packet), pkt_incarnation(packet));
  if (host == nullptr) return;
  LumoPacketNode *node = find_packet(&host->ptSend, pkt_seq(packet));
  if (node == nullptr) return;
  send_node(engine, node);
  // A host that naks what we still hold is answering our ackmes, only not
  // with an ack yet: it is not given up while it does so.
  if (host->ackmesOut > 1) host->ackmesOut = 1;
}

// ---- Receiver -----------------------------------------------------------------

void ptp_data_in(LumoState *engine, const unsigned char *packet) {
  LumoHost *host = get_host_state(engine, pkt_source(packet), pkt_incarnation(packet));
  if (host == nullptr) return;
  uint32_t seq = pkt_seq(packet);
  if (host->ptDelivered == 0) host->ptDelivered = seq_prev(seq);  // joins at this packet
  if (too_far_ahead(engine, host, seq)) {
    engine->dropped++;
    return;
  }
  if (seq_after(seq, seq_next(host->ptDelivered))) {
    make_placeholders(engine, host, seq_next(host->ptDelivered), seq_prev(seq));
  }
  engine->stats[kIbptRecvdT]++;
  host->stats[kIbptRecvd]++;
  if (!seq_after(seq, host->ptDelivered)) return;  // a duplicate
  if (!receive_room(engine, host, LUMO_DATA_HEADER_SIZE + pkt_frag_length(packet))) {
    engine->dropped++;
    return;
  }
  unsigned char *copy = clone_data_packet(engine, packet);
  if (copy == nullptr) return;
  LumoPacketNode *node = add_packet(engine, &host->ptRecv, copy, seq);
  if (node == nullptr) return;
  node->source = host->address;
  deliver_ptp(engine, host);
}

void nak_timeout(LumoHost *host) { nak_round(host->engine, host); }

void ackme_in(LumoState *engine, const unsigned char *packet) {
  LumoHost *host = get_host_state(engine, pkt_source(packet), pkt_incarnation(packet));
  if (host == nullptr) return;
  uint32_t announced = pkt_seq(packet);
  if (announced == LUMO_SEQ_NONE) {
    // The sender starts a series: whatever was held for the old one goes.
    timer_cancel(&host->nakTimer);
    free_packet_list(&host->ptRecv);
    if (host->ptDelivered != 0 && host->ptDelivered != LUMO_SEQ_NONE) {
      host->stats[kIbResync]++;
      engine->stats[kIbResyncT]++;
    }
    host->ptDelivered = LUMO_SEQ_NONE;
    send_control(engine, host->address, LUMO_ACK, announced);
    return;
  }
  if (too_far_ahead(engine, host, announced)) {
    engine->dropped++;
    return;
  }
  for (LumoPacketNode *node = list_head(&host->ptRecv); node != nullptr; node = node_next(node)) {
    if (node_is_placeholder(node)) {
      nak_round(engine, host);  // naks only, no ack while anything is missing
      return;
    }
  }
  uint32_t held = host->ptDelivered;
  for (LumoPacketNode *node = list_tail(&host->ptRecv); node != nullptr; node = node_prev(node)) {
    if (node->packet != nullptr) {
      held = node->seq;
      break;
    }
  }
  if (held != 0 && !seq_after(announced, held)) {
    send_control(engine, host->address, LUMO_ACK, announced);
    return;
  }
  // Missing up to the announced number. From a host that has sent no data
  // yet (a receiver not joined, or a series whose first packets were lost)
  // only the announced number is asked for, once, and nothing is kept for
  // it: an ackme from a host never heard from (a made-up address, say) costs
  // one nak, no more. The packet that answers joins the series or shows the
  // gap before it.
  if (held == 0 || host->stats[kIbptRecvd] == 0) {
    send_control(engine, host->address, LUMO_NAK, announced);
    return;
  }
  timer_cancel(&host->nakTimer);
  make_placeholders(engine, host, seq_next(held), announced);
}

void ptp_give_up_message(LumoState *engine, LumoHost *host) {
  LumoPacketNode *message = message_under_reassembly(&host->ptRecv);
  if (message == nullptr) return;
  uint32_t seq = message->seq;
  free_packet(&host->ptRecv, message);
  lumo_report(engine, LUMO_HOST_UNREACHABLE, host->address, seq);
  deliver_in_order(engine, &host->ptDelivered, &host->ptRecv);
}
