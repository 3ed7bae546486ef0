// Event loops as the link sees them (see loop.h).
#include "foundation/loop.h"

namespace {

LoopRunsProc rule = nullptr;
__thread Gathered *head = nullptr;
__thread Gathered *tail = nullptr;

}  // namespace

void loopSetRule(LoopRunsProc proc) { rule = proc; }

bool loopRuns(void *context) { return rule == nullptr || rule(context); }

void gatherAppend(Gathered *entry) {
  entry->enlisted = true;
  entry->next = nullptr;
  entry->prev = tail;
  if (tail != nullptr) tail->next = entry;
  else head = entry;
  tail = entry;
}

void gatherDelist(Gathered *entry) {
  if (!entry->enlisted) return;
  entry->enlisted = false;
  if (entry->prev != nullptr) entry->prev->next = entry->next;
  else head = entry->next;
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  else tail = entry->prev;
  entry->next = entry->prev = nullptr;
}

void gatherFlushAll() {
  // Each flush may end other owners (their delist unlinks them), so the
  // head is taken afresh every time.
  while (head != nullptr) {
    Gathered *entry = head;
    gatherDelist(entry);
    entry->flush(entry);
  }
}
