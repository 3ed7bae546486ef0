// Dispatch depth and the flush list (see dispatch.h).
#include "foundation/dispatch.h"

__thread int dispatchDepthNow = 0;
__thread Deferred *dispatchTail = nullptr;

namespace {

__thread Deferred *head = nullptr;

}  // namespace

void dispatchAppend(Deferred *entry) {
  entry->enlisted = true;
  entry->next = nullptr;
  entry->prev = dispatchTail;
  if (dispatchTail != nullptr) dispatchTail->next = entry;
  else head = entry;
  dispatchTail = entry;
}

void dispatchDelist(Deferred *entry) {
  if (!entry->enlisted) return;
  entry->enlisted = false;
  if (entry->prev != nullptr) entry->prev->next = entry->next;
  else head = entry->next;
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  else dispatchTail = entry->prev;
  entry->next = entry->prev = nullptr;
}

void dispatchFlushAll() {
  // Each flush may end other owners (their delist unlinks them), so the
  // head is taken afresh every time.
  while (head != nullptr) {
    Deferred *entry = head;
    dispatchDelist(entry);
    entry->flush(entry);
  }
}
