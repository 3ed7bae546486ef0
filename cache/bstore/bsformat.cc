/*
 * Converts record headers to and from their on-disk bytes and checks that a header agrees with
 * itself. Decoding copies the fields without judging them, so validity has to be asked for
 * separately.
 */
#include "cache/bstore/bsformat.h"

#include <cstring>

#include "foundation/zppkt.h"

namespace bs {

bool RecordHeader::Valid() const {
  if (magic != kRecordMagic) return false;
  switch (state) {
    case kStateInUse:
      if (magic2 != kInUseMagic) return false;
      break;
    case kStateFree:
    case kStateEnd:
      if (magic2 != kFreeMagic) return false;
      break;
    default:
      return false;
  }
  if (dataLength > 0x7fffffffu) return false;
  // A 512-byte allocation therefore holds at most 480 data bytes.
  return uint64_t{dataLength} + kHeaderSize <= allocated;
}

RecordHeader RecordHeader::Decode(const uint8_t *b) {
  RecordHeader h;
  h.magic = zp_get_u32(b);
  h.state = static_cast<uint16_t>(zp_get_u16(b + 4));
  h.key = static_cast<int16_t>(zp_get_i16(b + 6));
  h.value = zp_get_i32(b + 8);
  h.allocated = zp_get_u32(b + 12);
  h.dataLength = zp_get_u32(b + 16);
  h.magic2 = zp_get_u32(b + 20);
  return h;
}

void RecordHeader::Encode(uint8_t *b) const {
  zp_set_u32(b, magic);
  zp_set_u16(b + 4, state);
  zp_set_i16(b + 6, key);
  zp_set_i32(b + 8, value);
  zp_set_u32(b + 12, allocated);
  zp_set_u32(b + 16, dataLength);
  zp_set_u32(b + 20, magic2);
  // Decode ignores these bytes.
  memset(b + 24, 0, 8);
}

}  // namespace bs
