#include "evm/evmid.h"

#include <new>
#include <vector>

namespace {

// id = generation in the upper half, slot index + 1 in the lower half.
static_assert(sizeof(EvmEventId) >= 8, "ids need 64 bits");

struct Slot {
  void *record;  // nullptr while the slot is free
  int32_t kind;
  uint32_t generation;
};

std::vector<Slot> slots;
std::vector<uint32_t> freeSlots;  // capacity kept >= slots.size(): release never allocates

EvmEventId makeId(uint32_t index, uint32_t generation) {
  return (static_cast<EvmEventId>(generation) << 32) | (static_cast<EvmEventId>(index) + 1);
}

Slot *slotOf(EvmEventId id) {
  uint64_t low = id & 0xffffffffu;
  if (low == 0 || low > slots.size()) return nullptr;
  Slot &slot = slots[low - 1];
  if (slot.record == nullptr || slot.generation != static_cast<uint32_t>(id >> 32)) return nullptr;
  return &slot;
}

}  // namespace

EvmEventId evmId_Register(void *record, int32_t kind) {
  try {
    uint32_t index;
    if (!freeSlots.empty()) {
      index = freeSlots.back();
      freeSlots.pop_back();
    } else {
      if (slots.size() >= 0xffffffffu) return 0;
      if (freeSlots.capacity() < slots.size() + 1) freeSlots.reserve(2 * slots.size() + 16);
      slots.push_back(Slot{nullptr, 0, 0});
      index = static_cast<uint32_t>(slots.size() - 1);
    }
    Slot &slot = slots[index];
    slot.record = record;
    slot.kind = kind;
    return makeId(index, slot.generation);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

void *evmId_Lookup(EvmEventId id, int32_t kind) {
  Slot *slot = slotOf(id);
  return slot != nullptr && slot->kind == kind ? slot->record : nullptr;
}

void evmId_Release(EvmEventId id) {
  Slot *slot = slotOf(id);
  if (slot == nullptr) return;
  slot->record = nullptr;
  slot->kind = 0;
  slot->generation++;
  freeSlots.push_back(static_cast<uint32_t>(slot - slots.data()));
}
