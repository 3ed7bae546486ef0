// Handles: records named by a slot of a table and that slot's generation.
//
// A handle is checked by looking at the table, never by reading the record
// it once named: a stale handle (its record released and freed, the memory
// perhaps reused by a new record) is simply not found. Generations make
// handles unique for the life of the table in practice (2^32 reuses of one
// slot before a handle repeats), and 0 is never a handle.
//
// Users: the event manager's ids and the client library's listener handles.
// The table holds plain pointers; the records belong to their owners, which
// release the handle before freeing the record. Single-threaded.
#ifndef ZEPHYL_FOUNDATION_HANDLES_H
#define ZEPHYL_FOUNDATION_HANDLES_H

#include <stdint.h>

#include <vector>

class HandleTable {
 public:
  // Registers record under kind (the owner's own tag): its new handle, or 0
  // when memory runs out.
  uint64_t Register(void *record, int32_t kind);
  // The record of a live handle of that kind, else nullptr.
  void *Lookup(uint64_t handle, int32_t kind) const;
  // Ends a live handle; its slot is reused later under a new generation.
  // Never allocates, so it cannot fail for a registered handle.
  void Release(uint64_t handle);

 private:
  struct Slot {
    void *record;  // nullptr while the slot is free
    int32_t kind;
    uint32_t generation;
  };
  const Slot *SlotOf(uint64_t handle) const;

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;  // capacity kept >= slots_.size(): Release never allocates
};

#endif
