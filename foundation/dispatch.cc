// Dispatch depth and the flush list (see dispatch.h).
#include "foundation/dispatch.h"

namespace {

thread_local int depth = 0;
thread_local Deferred *head = nullptr;
thread_local Deferred *tail = nullptr;

}  // namespace

int dispatchDepth() { return depth; }

void dispatchEnter() { ++depth; }

void dispatchLeave() {
  if (--depth == 0) dispatchFlushAll();
}

void dispatchEnlist(Deferred *entry) {
  if (entry->enlisted) return;
  entry->enlisted = true;
  entry->next = nullptr;
  entry->prev = tail;
  if (tail != nullptr) tail->next = entry;
  else head = entry;
  tail = entry;
}

void dispatchDelist(Deferred *entry) {
  if (!entry->enlisted) return;
  entry->enlisted = false;
  if (entry->prev != nullptr) entry->prev->next = entry->next;
  else head = entry->next;
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  else tail = entry->prev;
  entry->next = entry->prev = nullptr;
}

Deferred *dispatchLastEnlisted() { return tail; }

void dispatchFlushAll() {
  // Each flush may end other owners (their delist unlinks them), so the
  // head is taken afresh every time.
  while (head != nullptr) {
    Deferred *entry = head;
    dispatchDelist(entry);
    entry->flush(entry);
  }
}
