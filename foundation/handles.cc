/*
 * Issues and checks handles over a slot array plus a stack of free slot indexes. Registering takes
 * the most recently freed slot or appends one; lookup and release both validate through SlotOf, so
 * a second release of the same handle does nothing.
 */
#include "foundation/handles.h"

#include <new>

namespace {

// handle = generation in the upper half, slot index + 1 in the lower half.
uint64_t MakeHandle(uint32_t index, uint32_t generation) {
  // Adding 1 keeps 0 from being a handle: index 2 at generation 1 gives 0x100000003.
  return (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(index) + 1);
}

}  // namespace

const HandleTable::Slot *HandleTable::SlotOf(uint64_t handle) const {
  uint64_t low = handle & 0xffffffffu;
  if (low == 0 || low > slots_.size()) return nullptr;
  const Slot &slot = slots_[low - 1];
  if (slot.record == nullptr || slot.generation != static_cast<uint32_t>(handle >> 32))
    return nullptr;
  return &slot;
}

uint64_t HandleTable::Register(void *record, int32_t kind) {
  try {
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= 0xffffffffu) return 0;
      // Reserving before the slot is added keeps room for every index, so Release's push_back
      // cannot throw; if reserving throws, the slots are unchanged.
      if (free_.capacity() < slots_.size() + 1) free_.reserve(2 * slots_.size() + 16);
      slots_.push_back(Slot{nullptr, 0, 0});
      index = static_cast<uint32_t>(slots_.size() - 1);
    }
    Slot &slot = slots_[index];
    slot.record = record;
    slot.kind = kind;
    return MakeHandle(index, slot.generation);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

void *HandleTable::Lookup(uint64_t handle, int32_t kind) const {
  const Slot *slot = SlotOf(handle);
  return slot != nullptr && slot->kind == kind ? slot->record : nullptr;
}

void HandleTable::Release(uint64_t handle) {
  Slot *slot = const_cast<Slot *>(SlotOf(handle));
  if (slot == nullptr) return;
  slot->record = nullptr;
  slot->kind = 0;
  slot->generation++;
  free_.push_back(static_cast<uint32_t>(slot - slots_.data()));
}
