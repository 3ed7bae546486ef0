#include "cache/bstore/bsrecover.h"

#include <new>

#include "cache/bstore/bsformat.h"
#include "cache/bstore/bstore.h"

namespace bs {

namespace {

// What one block's first bytes say, for the chain: a record that leads that
// many blocks on, the end marker, or nothing to follow.
constexpr int64_t kBroken = -1;  // not a valid header
constexpr int64_t kEnd = -2;
constexpr int64_t kStuck = -3;   // valid, but its length is between blocks

int64_t Step(const uint8_t *bytes) {
  RecordHeader header = RecordHeader::Decode(bytes);
  if (!header.Valid()) return kBroken;
  if (header.IsEnd()) return kEnd;
  if (header.allocated % kBlockSize != 0) return kStuck;
  return header.allocated / kBlockSize;
}

}  // namespace

int32_t RecoveryMap::Build(File *file, uint64_t base) {
  built_ = false;
  base_ = base;
  readError_ = 0;
  std::vector<int64_t> step;
  std::vector<bool> chains;  // by block: its chain of headers reaches the end marker
  try {
    constexpr size_t kChunkBlocks = 128;
    std::vector<uint8_t> chunk(kChunkBlocks * kBlockSize);
    for (uint64_t at = base;; at += chunk.size()) {
      struct iovec iov = {chunk.data(), chunk.size()};
      ssize_t got = file->ReadAt(at, &iov, 1);
      if (got < 0) readError_ = static_cast<int32_t>(-got);
      size_t whole = got > 0 ? static_cast<size_t>(got) / kBlockSize : 0;
      for (size_t i = 0; i < whole; i++) step.push_back(Step(chunk.data() + i * kBlockSize));
      if (whole < kChunkBlocks) break;
    }
    resume_.assign(step.size() + 1, kUnreadable);
    chains.assign(step.size() + 1, false);
  } catch (const std::bad_alloc &) {
    return BS_NOMEMORY;
  }
  // Back to front, each block's answers rest on later blocks only: a chain
  // from block i reaches the end marker through the record it starts, or,
  // when its header is damaged, through the block where that damage's own
  // search stops.
  for (size_t i = step.size(); i-- > 0;) {
    int64_t s = step[i];
    if (s == kEnd) {
      chains[i] = true;
      resume_[i] = kEndFirst;
      continue;
    }
    if (s == kBroken) {
      chains[i] = resume_[i + 1] >= 0;
      resume_[i] = resume_[i + 1];
      continue;
    }
    uint64_t next = i + static_cast<uint64_t>(s > 0 ? s : 0);
    chains[i] = s > 0 && next < step.size() && chains[next];
    resume_[i] = chains[i] ? static_cast<int64_t>(i) : resume_[i + 1];
  }
  built_ = true;
  return BS_OK;
}

int32_t RecoveryMap::ResumeAfter(uint64_t damaged, uint64_t *found) const {
  uint64_t index = (damaged - base_) / kBlockSize + 1;
  int64_t stop = index < resume_.size() ? resume_[index] : kUnreadable;
  if (stop == kEndFirst) return BS_DAMAGED;
  if (stop == kUnreadable) return BS_IOERROR;
  *found = base_ + static_cast<uint64_t>(stop) * kBlockSize;
  return BS_OK;
}

}  // namespace bs
