// Reassembly and ordered delivery: the walk that takes packets from the head
// of a receive list in number order, joins fragments into whole messages,
// passes over numbers given up and hands whole messages to the deliver
// callback through the engine's delivery queue.
//
// Received lengths were checked on arrival (lumo_packet_sink): every
// fragment but the last of a message is LUMO_MAX_FRAGMENT bytes, so a
// fragment with the right index and total always fits the message buffer.
// The buffer grows as fragments are joined, so memory follows the bytes
// that actually arrived, never a total that a packet merely claims.

#include <stdlib.h>
#include <string.h>

#include "lumo/lumo_int.h"

namespace {

enum class Joined { kDropped, kIncomplete, kComplete };

bool grow_message(LumoState *engine, LumoPacketNode *message, uint32_t needed) {
  if (message->capacity >= needed) return true;
  uint64_t capacity = 2 * (uint64_t)message->capacity;
  uint64_t whole = LUMO_DATA_HEADER_SIZE + (uint64_t)message->totalLength;
  if (capacity > whole) capacity = whole;
  if (capacity < needed) capacity = needed;
  void *grown = realloc(message->packet, capacity);
  if (grown == nullptr) {
    lumo_report(engine, LUMO_NO_MEMORY, 0, 0);
    return false;
  }
  message->packet = (unsigned char *)grown;
  message->capacity = (uint32_t)capacity;
  return true;
}

// Joins the fragments behind the first fragment of a message into its node.
// A message with a fragment given up, out of place or of another message is
// thrown away (its node freed); the walk then meets that fragment afresh.
Joined reassemble(LumoState *engine, LumoPacketList *list, LumoPacketNode *message) {
  if (message->bytesJoined == 0) {
    message->bytesJoined = pkt_frag_length(message->packet);
    message->fragJoined = 1;
  }
  for (;;) {
    LumoPacketNode *next = node_next(message);
    if (next == nullptr || node_is_placeholder(next)) return Joined::kIncomplete;
    const unsigned char *fragment = next->packet;
    uint32_t length = fragment != nullptr ? pkt_frag_length(fragment) : 0;
    bool fits = fragment != nullptr && pkt_frag_index(fragment) == message->fragJoined + 1u &&
                pkt_total(fragment) == message->totalLength &&
                message->bytesJoined + length <= message->totalLength;
    if (!fits || !grow_message(engine, message, LUMO_DATA_HEADER_SIZE + message->bytesJoined + length)) {
      free_packet(list, message);
      return Joined::kDropped;
    }
    memcpy(message->packet + LUMO_DATA_HEADER_SIZE + message->bytesJoined,
           fragment + LUMO_DATA_HEADER_SIZE, length);
    message->bytesJoined += length;
    message->fragJoined++;
    uint32_t seq = next->seq;
    free_packet(list, next);
    renumber_packet(list, message, seq);
    if (message->fragJoined == message->fragCount) {
      if (message->bytesJoined == message->totalLength) return Joined::kComplete;
      free_packet(list, message);
      return Joined::kDropped;
    }
  }
}

void queue_for_delivery(LumoState *engine, LumoPacketList *list, LumoPacketNode *node) {
  unlink_packet(list, node);
  node->seq = ++engine->deliveryCounter;
  listOp_Append(&engine->deliveryQueue, engine->deliveryQueue.tail, node);
}

// Hands the delivery queue to the deliver callback, at most a slice of it
// per pass of the loop; once the slice is used up the queue waits for the
// delivery timer (0 ms, the next pass). The queue is read afresh after every
// call, so the callback may send through the engine. Should the timer fail,
// delivery goes on at once rather than never.
void deliver_queue(LumoState *engine) {
  if (engine->deliverTimer.id != 0) return;
  LumoPacketNode *node;
  while ((node = (LumoPacketNode *)engine->deliveryQueue.head) != nullptr) {
    if (engine->deliveryBudget == 0) {
      timer_arm(&engine->deliverTimer, 0);
      if (engine->deliverTimer.id != 0) return;
      engine->deliveryBudget = LUMO_DELIVERY_SLICE;
    }
    engine->deliveryBudget--;
    const unsigned char *p = node->packet;
    int32_t length = (int32_t)(node->totalLength > 0 ? node->totalLength : pkt_frag_length(p));
    listOp_Remove(&engine->deliveryQueue, node);
    if (engine->deliver != nullptr) {
      engine->deliver(engine, pkt_source(p), pkt_destination(p), p + LUMO_DATA_HEADER_SIZE,
                      length);
    }
    free_node(node);
  }
}

}  // namespace

void deliver_in_order(LumoState *engine, uint32_t *delivered, LumoPacketList *list) {
  uint32_t d = *delivered;
  LumoPacketNode *node;
  while ((node = list_head(list)) != nullptr && seq_before(node->seq, d)) free_packet(list, node);
  node = list_head(list);
  while (node != nullptr) {
    LumoPacketNode *next = node_next(node);
    if (node->flags & kNodeLost) {
      d = node->seq;
      free_packet(list, node);
    } else if (node->packet == nullptr) {
      break;  // a placeholder: what follows waits for it
    } else if (pkt_frag_index(node->packet) == 0) {
      d = node->seq;
      queue_for_delivery(engine, list, node);
    } else if (pkt_frag_index(node->packet) == 1) {
      Joined joined = reassemble(engine, list, node);
      if (joined == Joined::kDropped) {
        next = list_head(list);
      } else {
        d = node->seq;
        if (joined == Joined::kIncomplete) break;
        next = node_next(node);
        queue_for_delivery(engine, list, node);
      }
    } else {
      d = node->seq;  // a fragment whose first fragment is gone
      free_packet(list, node);
    }
    node = next;
  }
  *delivered = d;
  if (engine->deliveryQueue.head != nullptr) deliver_queue(engine);
}

void deliver_timeout(LumoState *engine) {
  engine->deliveryBudget = LUMO_DELIVERY_SLICE;
  deliver_queue(engine);
}

uint32_t lumo_delivery_mark(LumoState *engine) { return engine->deliveryCounter; }

int32_t lumo_delivered_through(LumoState *engine, uint32_t mark) {
  auto *next = (const LumoPacketNode *)engine->deliveryQueue.head;
  return next == nullptr || seq_before(mark, next->seq) ? 1 : 0;
}
