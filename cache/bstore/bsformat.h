// The store file's layout: the constants and the record header, shared by
// the store, its tests and its fuzz target. doc/format/store-file.md is the byte grammar.
// Every number is big-endian, read and written with foundation/zppkt.h.
#ifndef ZEPHYL_CACHE_BSTORE_BSFORMAT_H
#define ZEPHYL_CACHE_BSTORE_BSFORMAT_H

#include <cstdint>

namespace bs {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kFirstData = kBlockSize - kHeaderSize;  // data bytes in a header block
constexpr uint64_t kFirstRecord = kBlockSize;              // offset of record number 1

constexpr uint32_t kFileMagic = 0xf0aa32e7;
constexpr uint32_t kRecordMagic = 0xb0ff012d;
constexpr uint32_t kInUseMagic = 0x4f00fed2;
constexpr uint32_t kFreeMagic = 0xb07938a3;

enum RecordState : uint16_t { kStateFree = 0, kStateInUse = 1, kStateEnd = 2 };

// The largest allocated length a header can carry: a whole number of blocks
// that fits its 32-bit field.
constexpr uint64_t kMaxAllocated = 0xffffffffu / kBlockSize * kBlockSize;
// Record numbers are 32-bit: no record, and no end marker, starts past this.
constexpr uint64_t kMaxOffset = uint64_t{0xffffffffu} * kBlockSize;
// A free extent left over after a record took its part is split off only
// when it is longer than this.
constexpr uint64_t kSplitSurplus = 4 * kBlockSize;

struct RecordHeader {
  uint32_t magic = kRecordMagic;
  uint16_t state = kStateFree;
  int16_t key = 0;
  int32_t value = 0;
  uint32_t allocated = 0;   // bytes, header included, a multiple of 512
  uint32_t dataLength = 0;  // bytes
  uint32_t magic2 = kFreeMagic;

  // What the store itself writes for free space and for the end.
  static RecordHeader Free(uint64_t allocated) {
    RecordHeader h;
    h.allocated = static_cast<uint32_t>(allocated);
    return h;
  }
  static RecordHeader End() {
    RecordHeader h;
    h.state = kStateEnd;
    h.allocated = kBlockSize;
    return h;
  }
  static RecordHeader InUse(uint32_t allocated, uint32_t dataLength, int16_t key, int32_t value) {
    RecordHeader h;
    h.state = kStateInUse;
    h.key = key;
    h.value = value;
    h.allocated = allocated;
    h.dataLength = dataLength;
    h.magic2 = kInUseMagic;
    return h;
  }

  // Valid: the magic is right, the state is one of the three and agrees with
  // the second magic, and the data (below 2^31 bytes) and header fit in the
  // allocated length.
  bool Valid() const;
  bool IsEnd() const { return state == kStateEnd; }
  bool IsFree() const { return state == kStateFree; }

  static RecordHeader Decode(const uint8_t *bytes);
  // Writes the 32 header bytes (the last 8 zero).
  void Encode(uint8_t *bytes) const;
};

// Bytes a record of dataLength takes: header and data rounded up to blocks.
constexpr uint64_t AllocatedFor(uint64_t dataLength) {
  return (kHeaderSize + dataLength + kBlockSize - 1) / kBlockSize * kBlockSize;
}

}  // namespace bs

#endif
