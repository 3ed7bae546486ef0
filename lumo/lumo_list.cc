// Packet lists: nodes in ascending serial order of number, with an index from
// number to node once a list is long. New numbers, the usual case, belong at
// the tail, where they cost one comparison.

#include <stdlib.h>
#include <string.h>

#include "lumo/lumo_int.h"

namespace {

constexpr uint32_t kIndexFrom = 32;  // nodes from which a list keeps an index

// Numbers are scattered before they become keys: consecutive keys would
// fill one long probe run, and every delete from it would walk the run. The
// multiplier is odd, so distinct numbers keep distinct keys, and only 0 (never
// a number) gives key 0.
int32_t index_key(uint32_t seq) { return (int32_t)(seq * 0x9e3779b1u); }
bool indexable(uint32_t seq) { return index_key(seq) != IDICT_EMPTY_KEY; }

void drop_index(LumoPacketList *list) {
  if (list->index != nullptr) idictDestroy(list->index);
  list->index = nullptr;
}

void index_add(LumoPacketList *list, LumoPacketNode *node) {
  if (list->index == nullptr || !indexable(node->seq)) return;
  // A result of 0 means the table could not grow: the list walks from then on.
  if (idictSet(list->index, index_key(node->seq), node) == 0) drop_index(list);
}

void index_remove(LumoPacketList *list, LumoPacketNode *node) {
  if (list->index != nullptr && indexable(node->seq)) {
    idictDelete(list->index, index_key(node->seq), node);
  }
}

// Indexes every node of a list that has just grown long.
void build_index(LumoPacketList *list) {
  list->index = idictCreate((int32_t)(3 * list->count));
  for (LumoPacketNode *n = list_head(list); n != nullptr && list->index != nullptr;
       n = node_next(n)) {
    index_add(list, n);
  }
}

void insert_packet(LumoPacketList *list, LumoPacketNode *node) {
  LumoPacketNode *before = list_tail(list);
  while (before != nullptr && !seq_before(before->seq, node->seq)) before = node_prev(before);
  if (before != nullptr) {
    listOp_Append(&list->nodes, before, node);
  } else {
    listOp_Insert(&list->nodes, list->nodes.head, node);
  }
  if (++list->count == kIndexFrom && list->index == nullptr) {
    build_index(list);
  } else {
    index_add(list, node);
  }
}

}  // namespace

void list_init(LumoPacketList *list) {
  listOp_Init(&list->nodes);
  list->count = 0;
  list->index = nullptr;
}

LumoPacketNode *find_packet(LumoPacketList *list, uint32_t seq) {
  LumoPacketNode *head = list_head(list), *tail = list_tail(list);
  if (tail == nullptr || seq_after(seq, tail->seq) || seq_before(seq, head->seq)) return nullptr;
  if (tail->seq == seq) return tail;
  if (list->index != nullptr && indexable(seq)) {
    return (LumoPacketNode *)idictGet(list->index, index_key(seq));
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
  }
  return node;
}

void unlink_packet(LumoPacketList *list, LumoPacketNode *node) {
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
  index_remove(list, node);
  node->seq = seq;
  index_add(list, node);
}
