// Where the walk at open resumes after a damaged header. A block after the
// damage whose header is valid is taken as the rest of the store only when
// the headers from it on lead to the end marker, as the rest of a store does
// and a look-alike inside some record's data seldom does; a further damaged
// header on that way counts when its own search finds such a block. Every block's answer is
// worked out once, in one pass over the rest of the file, so that an open
// stays linear in the file size however many stretches are damaged.
#ifndef ZEPHYL_CACHE_BSTORE_BSRECOVER_H
#define ZEPHYL_CACHE_BSTORE_BSRECOVER_H

#include <cstdint>
#include <vector>

#include "cache/bstore/bsfile.h"

namespace bs {

class RecoveryMap {
 public:
  // Reads the headers of the blocks from offset base (a block boundary) to
  // the end of the file, or to a block that cannot be read: BS_OK, or
  // BS_NOMEMORY.
  int32_t Build(File *file, uint64_t base);
  bool Covers(uint64_t offset) const { return built_ && offset >= base_; }
  // For a damaged header at offset (covered): the offset of the first later
  // block that starts the rest of the store, or BS_DAMAGED when the end
  // marker comes first, or BS_IOERROR when the file ends before either.
  int32_t ResumeAfter(uint64_t damaged, uint64_t *found) const;
  // The errno of the read that ended the reading, 0 at the file's end.
  int32_t readError() const { return readError_; }

 private:
  static constexpr int64_t kEndFirst = -1;
  static constexpr int64_t kUnreadable = -2;
  bool built_ = false;
  uint64_t base_ = 0;
  int32_t readError_ = 0;
  // By block from base on: the block where a search starting there stops
  // (kEndFirst, kUnreadable, or a block index).
  std::vector<int64_t> resume_;
};

}  // namespace bs

#endif
