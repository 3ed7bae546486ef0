/* Ids of event manager records: timers, I/O watches and signal callbacks.
 *
 * An id names a slot of one process-wide table (foundation/handles.h)
 * together with the slot's generation, so an id is checked by looking at
 * the table, never by reading the record it once named: a stale id (its record removed and freed, the
 * memory perhaps reused) is simply not found. Generations make ids unique
 * for the life of the process in practice (2^32 reuses of one slot before an
 * id repeats), and 0 is never an id.
 *
 * Ownership: the table holds plain pointers; the records belong to the
 * timer list or the event manager, which release the id before freeing the
 * record. Single-threaded; never called from a signal handler. */
#ifndef ZEPHYL_EVM_EVMID_H
#define ZEPHYL_EVM_EVMID_H

#include <stdint.h>
#include <stdlib.h>

#include "zephyl/zptypes.h"

/* Registers record under kind (an event kind, ZPEVM_IO, ZPEVM_TIMER or
 * ZPEVM_SIGNAL): its new id, or 0 when memory runs out. */
EvmEventId evmId_Register(void *record, int32_t kind);

/* The record of a live id of that kind, else nullptr. */
void *evmId_Lookup(EvmEventId id, int32_t kind);

/* Ends a live id; its slot is reused later under a new generation. Never
 * allocates, so it cannot fail for a registered id. */
void evmId_Release(EvmEventId id);

/* A zeroed, malloc'ed Record registered under kind, with its id in
 * record->id; nullptr when memory runs out. */
template <typename Record>
Record *evmId_NewRecord(int32_t kind) {
  auto *record = static_cast<Record *>(calloc(1, sizeof(Record)));
  if (record == nullptr) return nullptr;
  record->id = evmId_Register(record, kind);
  if (record->id == 0) {
    free(record);
    return nullptr;
  }
  return record;
}

/* Ends the record's id, then frees the record. */
template <typename Record>
void evmId_FreeRecord(Record *record) {
  evmId_Release(record->id);
  free(record);
}

#endif
