// Packet lists: nodes in ascending serial order of number, with an index from
// number to node once a list is long (see lumo_int.h). New numbers, the usual
// case, belong at the tail, where they cost one comparison, and take the next
// slot of the ring.

#include <stdlib.h>
#include <string.h>

#include "lumo/lumo_int.h"

namespace {

constexpr uint32_t kIndexFrom = 32;      // nodes from which a list keeps an index
constexpr uint32_t kRingMin = 64;        // slots of the smallest ring
constexpr uint32_t kSlotsPerNode = 16;   // a list sparser than this walks instead

// Numbers from the head's to the tail's (serial order keeps it below 2^31).
uint32_t span(LumoPacketList *list) { return list_tail(list)->seq - list_head(list)->seq; }

LumoPacketNode **slot(LumoPacketList *list, uint32_t seq) { return &list->ring[seq & list->ringMask]; }

void drop_index(LumoPacketList *list) {
  free(list->ring);
  list->ring = nullptr;
  list->ringMask = 0;
}

// Places every node in a ring of more slots than the list spans, so no two
// nodes share one. No ring (the list walks) when memory runs out or the list
// is too sparse for one.
void build_index(LumoPacketList *list) {
  drop_index(list);
  uint64_t slots = kRingMin;
  while (slots <= span(list)) slots *= 2;
  if (slots > (uint64_t)kSlotsPerNode * list->count && slots > kRingMin) return;
  list->ring = (LumoPacketNode **)calloc(slots, sizeof(LumoPacketNode *));
  if (list->ring == nullptr) return;
  list->ringMask = (uint32_t)(slots - 1);
  for (LumoPacketNode *n = list_head(list); n != nullptr; n = node_next(n)) *slot(list, n->seq) = n;
}

// The list outgrew its ring by node, just added at one end: the others move
// to a ring of more slots, their numbers read off the old ring's positions
// (from the old head on) rather than off the nodes. The ring goes when the
// list turns too sparse or memory runs out.
void grow_index(LumoPacketList *list, LumoPacketNode *node) {
  uint64_t slots = (uint64_t)list->ringMask + 1;
  while (slots <= span(list)) slots *= 2;
  LumoPacketNode **ring = nullptr;
  if (slots <= (uint64_t)kSlotsPerNode * list->count)
    ring = (LumoPacketNode **)calloc(slots, sizeof(LumoPacketNode *));
  if (ring == nullptr) {
    drop_index(list);
    return;
  }
  uint32_t first = (list_head(list) == node ? node_next(node) : list_head(list))->seq;
  for (uint32_t k = 0; k <= list->ringMask; k++) {
    uint32_t seq = first + k;
    if (LumoPacketNode *n = *slot(list, seq)) ring[seq & (slots - 1)] = n;
  }
  free(list->ring);
  list->ring = ring;
  list->ringMask = (uint32_t)(slots - 1);
  *slot(list, node->seq) = node;
}

// The node is in the list already, so the list's span includes it.
void index_add(LumoPacketList *list, LumoPacketNode *node) {
  if (list->ring == nullptr) {
    // Long enough now, or sparse before: tried again each time the count
    // doubles.
    if (list->count >= kIndexFrom && (list->count & (list->count - 1)) == 0) build_index(list);
    return;
  }
  if (span(list) > list->ringMask) {
    grow_index(list, node);
    return;
  }
  *slot(list, node->seq) = node;
}

// Moves a counted list's held bytes (its own, its engine's and the
// process's) from what the node was charged to now.
void recount(LumoPacketList *list, LumoPacketNode *node, uint32_t now) {
  if (list->engineHeld != nullptr) {
    list->held += now;
    list->held -= node->charged;
    *list->engineHeld += now;
    *list->engineHeld -= node->charged;
    lumo_recv_total.held += now;
    lumo_recv_total.held -= node->charged;
  }
  node->charged = now;
}

// Counts the node's packet bytes as they are now (a message under
// reassembly grows).
void charge(LumoPacketList *list, LumoPacketNode *node) {
  recount(list, node, node->packet != nullptr ? node->capacity : 0);
}

void index_remove(LumoPacketList *list, LumoPacketNode *node) {
  if (list->ring != nullptr && *slot(list, node->seq) == node) *slot(list, node->seq) = nullptr;
}

void insert_packet(LumoPacketList *list, LumoPacketNode *node) {
  LumoPacketNode *before = list_tail(list);
  while (before != nullptr && !seq_before(before->seq, node->seq)) before = node_prev(before);
  if (before != nullptr) {
    listOp_Append(&list->nodes, before, node);
  } else {
    listOp_Insert(&list->nodes, list->nodes.head, node);
  }
  ++list->count;
  index_add(list, node);
}

}  // namespace

void list_init(LumoPacketList *list) { list_init_counted(list, nullptr); }

void list_init_counted(LumoPacketList *list, uint64_t *engineHeld) {
  listOp_Init(&list->nodes);
  list->count = 0;
  list->ring = nullptr;
  list->ringMask = 0;
  list->held = 0;
  list->engineHeld = engineHeld;
}

LumoPacketNode *find_packet(LumoPacketList *list, uint32_t seq) {
  LumoPacketNode *head = list_head(list), *tail = list_tail(list);
  if (tail == nullptr || seq_after(seq, tail->seq) || seq_before(seq, head->seq)) return nullptr;
  if (tail->seq == seq) return tail;
  if (list->ring != nullptr) {
    LumoPacketNode *node = *slot(list, seq);
    return node != nullptr && node->seq == seq ? node : nullptr;
  }
  if (seq - head->seq < tail->seq - seq) {
    for (LumoPacketNode *node = head; node != nullptr && !seq_after(node->seq, seq);
         node = node_next(node)) {
      if (node->seq == seq) return node;
    }
    return nullptr;
  }
  for (LumoPacketNode *node = tail; node != nullptr && !seq_before(node->seq, seq);
       node = node_prev(node)) {
    if (node->seq == seq) return node;
  }
  return nullptr;
}

LumoPacketNode *add_packet(LumoState *engine, LumoPacketList *list, unsigned char *packet,
                           uint32_t seq) {
  LumoPacketNode *node = find_packet(list, seq);
  if (node != nullptr) {
    if (packet == nullptr) return node;
    if (node->packet != nullptr || (node->flags & kNodeLost)) {
      free(packet);
      return node;
    }
  } else {
    node = (LumoPacketNode *)lumo_malloc(engine, sizeof(LumoPacketNode));
    if (node == nullptr) {
      free(packet);
      return nullptr;
    }
    memset(node, 0, sizeof *node);
    node->seq = seq;
    insert_packet(list, node);
  }
  if (packet != nullptr) {
    node->packet = packet;
    node->capacity = LUMO_DATA_HEADER_SIZE + pkt_frag_length(packet);
    node->totalLength = pkt_total(packet);
    node->fragCount = (uint16_t)fragment_count(node->totalLength);
    charge(list, node);
  }
  return node;
}

void unlink_packet(LumoPacketList *list, LumoPacketNode *node) {
  recount(list, node, 0);  // what leaves the list leaves its count
  index_remove(list, node);
  listOp_Remove(&list->nodes, node);
  if (--list->count == 0) drop_index(list);
}

void free_node(LumoPacketNode *node) {
  free(node->packet);
  free(node);
}

void free_packet(LumoPacketList *list, LumoPacketNode *node) {
  unlink_packet(list, node);
  free_node(node);
}

void free_packet_list(LumoPacketList *list) {
  while (list->nodes.head != nullptr) free_packet(list, list_head(list));
}

void renumber_packet(LumoPacketList *list, LumoPacketNode *node, uint32_t seq) {
  charge(list, node);  // reassembly renumbers the message it has just grown
  index_remove(list, node);
  node->seq = seq;
  index_add(list, node);
}
