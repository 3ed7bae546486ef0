/*
 * Forwards registration, lookup and release to one handle table that all record kinds share.
 */
#include "evm/evmid.h"

#include "foundation/handles.h"

// A narrower type would lose id bits in evmId_Register's cast.
static_assert(sizeof(EvmEventId) >= 8, "ids need 64 bits");

namespace {

HandleTable ids;

}  // namespace

EvmEventId evmId_Register(void *record, int32_t kind) {
  return static_cast<EvmEventId>(ids.Register(record, kind));
}

void *evmId_Lookup(EvmEventId id, int32_t kind) { return ids.Lookup(id, kind); }

void evmId_Release(EvmEventId id) { ids.Release(id); }
