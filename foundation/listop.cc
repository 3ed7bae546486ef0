#include "foundation/listop.h"

#include <cstddef>

int32_t listOp_err = 0;

namespace {

constexpr int32_t kBadPosition = -2;

// Makes elem the only element; refused (the list unchanged) when the list
// is not empty, since a null position names no place in it.
void LinkFirst(ListOpList *list, ListOpElem *elem) {
  if (list->head != nullptr) {
    listOp_err = kBadPosition;
    return;
  }
  elem->next = elem->prev = nullptr;
  list->head = list->tail = elem;
  listOp_err = 0;
}

// Links elem between two neighbours, either of which may be null (an end).
void LinkBetween(ListOpList *list, ListOpElem *prev, ListOpElem *elem, ListOpElem *next) {
  elem->prev = prev;
  elem->next = next;
  if (prev != nullptr) {
    prev->next = elem;
  } else {
    list->head = elem;
  }
  if (next != nullptr) {
    next->prev = elem;
  } else {
    list->tail = elem;
  }
  listOp_err = 0;
}

}  // namespace

extern "C" void listOp_Init(ListOpList *list) {
  list->head = list->tail = nullptr;
  listOp_err = 0;
}

extern "C" void listOp_Insert(ListOpList *list, void *before, void *elem) {
  ListOpElem *next = static_cast<ListOpElem *>(before);
  if (next == nullptr) {
    LinkFirst(list, static_cast<ListOpElem *>(elem));
  } else {
    LinkBetween(list, next->prev, static_cast<ListOpElem *>(elem), next);
  }
}

extern "C" void listOp_Append(ListOpList *list, void *after, void *elem) {
  ListOpElem *prev = static_cast<ListOpElem *>(after);
  if (prev == nullptr) {
    LinkFirst(list, static_cast<ListOpElem *>(elem));
  } else {
    LinkBetween(list, prev, static_cast<ListOpElem *>(elem), prev->next);
  }
}

extern "C" void listOp_Remove(ListOpList *list, void *elemArg) {
  ListOpElem *elem = static_cast<ListOpElem *>(elemArg);
  if (elem->prev != nullptr) {
    elem->prev->next = elem->next;
  } else {
    list->head = elem->next;
  }
  if (elem->next != nullptr) {
    elem->next->prev = elem->prev;
  } else {
    list->tail = elem->prev;
  }
  elem->next = elem->prev = nullptr;
  listOp_err = 0;
}
