// The record store: operations on records over the block cache and the free
// index. Every write goes through WriteRange, and the order of writes keeps
// the chain of record headers on disk whole at every step:
//   - a new record's data blocks go first, its header block last, so until
//     the header is there the space still reads as free or lies past the end
//     marker;
//   - at the end of the file the new end marker goes first, and the end
//     offset moves only once it is written;
//   - an extent merged in memory from several free records gets one free
//     header over all of it before anything is written inside it, and the
//     rest of a split extent gets its free header before the record's header
//     names the split.
// A failed write gives back what the operation took (the extent, the end
// offset) and drops the blocks it touched from the cache.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cache/bstore/bshandle.h"
#include "cache/bstore/bsrecover.h"
#include "foundation/zppkt.h"

using bs::BlockCache;
using bs::kBlockSize;
using bs::kFirstData;
using bs::kHeaderSize;
using bs::RecordHeader;

namespace {

using Block = BlockCache::Block;

// Blocks moved by one system call: at most this many, and at most half the
// cache, so that claiming them never reuses one claimed in the same run.
constexpr size_t kMaxRun = 64;

size_t RunLimit(const BsHandle *h) {
  size_t half = h->cache.size() / 2;
  if (half < 1) return 1;
  return half < kMaxRun ? half : kMaxRun;
}

int32_t IoFailed(BsHandle *h, ssize_t rc) {
  h->lastErrno = rc < 0 ? static_cast<int32_t>(-rc) : 0;
  return BS_IOERROR;
}

// Copies len bytes from the blocks at offset (a block boundary) on into dest,
// reading runs of blocks missing from the cache with one call each.
int32_t ReadRange(BsHandle *h, uint64_t offset, uint8_t *dest, uint64_t len) {
  while (len > 0) {
    if (Block *b = h->cache.Find(offset)) {
      size_t n = len < kBlockSize ? static_cast<size_t>(len) : kBlockSize;
      memcpy(dest, b->data, n);
      dest += n, len -= n, offset += kBlockSize;
      continue;
    }
    Block *run[kMaxRun];
    struct iovec iov[kMaxRun];
    size_t count = 0, limit = RunLimit(h);
    uint64_t blocks = (len + kBlockSize - 1) / kBlockSize;
    for (uint64_t at = offset; count < limit && count < blocks; at += kBlockSize, count++) {
      if (count > 0 && h->cache.Find(at) != nullptr) break;
      run[count] = h->cache.Claim(at);
      iov[count] = {run[count]->data, kBlockSize};
    }
    ssize_t got = h->file->ReadAt(offset, iov, static_cast<int>(count));
    if (got != static_cast<ssize_t>(count * kBlockSize)) {
      for (size_t i = 0; i < count; i++) h->cache.Drop(run[i]);
      return IoFailed(h, got);
    }
    for (size_t i = 0; i < count; i++) {
      size_t n = len < kBlockSize ? static_cast<size_t>(len) : kBlockSize;
      memcpy(dest, run[i]->data, n);
      dest += n, len -= n, offset += kBlockSize;
    }
  }
  return BS_OK;
}

// Writes len bytes from src into the blocks at offset (a block boundary) on,
// the rest of a partly filled last block zeroed, through the cache to the
// file at once.
int32_t WriteRange(BsHandle *h, uint64_t offset, const uint8_t *src, uint64_t len) {
  while (len > 0) {
    Block *run[kMaxRun];
    struct iovec iov[kMaxRun];
    size_t count = 0, limit = RunLimit(h);
    uint64_t at = offset;
    for (; count < limit && len > 0; count++, at += kBlockSize) {
      Block *b = h->cache.Find(at);
      if (b == nullptr) b = h->cache.Claim(at);
      size_t n = len < kBlockSize ? static_cast<size_t>(len) : kBlockSize;
      memmove(b->data, src, n);
      memset(b->data + n, 0, kBlockSize - n);
      src += n, len -= n;
      run[count] = b;
      iov[count] = {b->data, kBlockSize};
    }
    ssize_t got = h->file->WriteAt(offset, iov, static_cast<int>(count));
    if (got != static_cast<ssize_t>(count * kBlockSize)) {
      for (size_t i = 0; i < count; i++) h->cache.Drop(run[i]);
      return IoFailed(h, got);
    }
    offset = at;
  }
  return BS_OK;
}

// The block at offset, read through the cache.
int32_t LoadBlock(BsHandle *h, uint64_t offset, uint8_t *copy) {
  if (offset % kBlockSize != 0) return BS_BADADDRESS;
  return ReadRange(h, offset, copy, kBlockSize);
}

// A block holding just this header, zeros behind it.
int32_t WriteHeaderOnly(BsHandle *h, uint64_t offset, const RecordHeader &header) {
  uint8_t block[kBlockSize] = {};
  header.Encode(block);
  return WriteRange(h, offset, block, kBlockSize);
}

// A record's data blocks after the first, then its header block.
int32_t WriteRecord(BsHandle *h, uint64_t offset, const RecordHeader &header, const uint8_t *data) {
  uint64_t len = header.dataLength;
  if (len > kFirstData) {
    int32_t rc = WriteRange(h, offset + kBlockSize, data + kFirstData, len - kFirstData);
    if (rc != BS_OK) return rc;
  }
  uint8_t block[kBlockSize] = {};
  header.Encode(block);
  memcpy(block + kHeaderSize, data, len < kFirstData ? len : kFirstData);
  return WriteRange(h, offset, block, kBlockSize);
}

// The header of the record named by a record number, checked, with a copy of
// its first block: 0, 3, 4, 7, 13.
int32_t ReadRecord(BsHandle *h, uint32_t recordNumber, RecordHeader *header, uint8_t *block) {
  if (recordNumber == 0) return BS_BADARGS;
  uint64_t offset = uint64_t{recordNumber} * kBlockSize;
  if (offset >= h->endOffset) return BS_EOF;
  int32_t rc = LoadBlock(h, offset, block);
  if (rc != BS_OK) return rc;
  *header = RecordHeader::Decode(block);
  if (!header->Valid()) return BS_DAMAGED;
  if (header->IsEnd()) return BS_EOF;
  if (header->allocated % kBlockSize != 0 || offset + header->allocated > h->endOffset)
    return BS_DAMAGED;
  return BS_OK;
}

void NoteLargest(BsHandle *h, uint64_t allocated) {
  if (allocated > h->largestRecord) h->largestRecord = allocated;
}

// Writes a new record; its offset goes to *offset: 0, 4, 12.
int32_t AppendRecord(BsHandle *h, const uint8_t *data, uint32_t len, int16_t key, int32_t value,
                     uint64_t *offset) {
  uint64_t need = bs::AllocatedFor(len);
  if (std::unique_ptr<bs::FreeExtent> extent = h->freeIndex.Take(need)) {
    uint64_t start = extent->offset(), length = extent->length;
    uint64_t allocated = length - need > bs::kSplitSurplus ? need : length;
    int32_t rc = BS_OK;
    if (extent->diskLength != length) {
      rc = WriteHeaderOnly(h, start, RecordHeader::Free(length));
      if (rc == BS_OK) extent->diskLength = length;
    }
    if (rc == BS_OK && allocated < length)
      rc = WriteHeaderOnly(h, start + allocated, RecordHeader::Free(length - allocated));
    if (rc == BS_OK)
      rc = WriteRecord(h, start,
                       RecordHeader::InUse(static_cast<uint32_t>(allocated), len, key, value), data);
    if (rc != BS_OK) {
      h->freeIndex.Add(start, length, extent->diskLength);
      return rc;
    }
    if (allocated < length) h->freeIndex.Add(start + allocated, length - allocated);
    NoteLargest(h, allocated);
    *offset = start;
    return BS_OK;
  }
  uint64_t end = h->endOffset;
  if (end + need > bs::kMaxOffset) return BS_FULL;
  int32_t rc = WriteHeaderOnly(h, end + need, RecordHeader::End());
  if (rc != BS_OK) return rc;
  h->endOffset = end + need;
  rc = WriteRecord(h, end, RecordHeader::InUse(static_cast<uint32_t>(need), len, key, value), data);
  if (rc != BS_OK) {
    h->endOffset = end;  // the old end marker is still in place
    return rc;
  }
  NoteLargest(h, need);
  *offset = end;
  return BS_OK;
}

int32_t DeleteRecord(BsHandle *h, uint32_t recordNumber) {
  RecordHeader header;
  uint8_t block[kBlockSize];
  int32_t rc = ReadRecord(h, recordNumber, &header, block);
  if (rc != BS_OK) return rc;
  if (header.IsFree()) return BS_FREE;
  // Only the state and the second magic change; the data bytes stay.
  header.state = bs::kStateFree;
  header.magic2 = bs::kFreeMagic;
  zp_set_u16(block + 4, header.state);
  zp_set_u32(block + 20, header.magic2);
  uint64_t offset = uint64_t{recordNumber} * kBlockSize;
  rc = WriteRange(h, offset, block, kBlockSize);
  if (rc != BS_OK) return rc;
  h->freeIndex.Add(offset, header.allocated);
  return BS_OK;
}

// An empty store: the end marker at 512 first, then the file header, so that
// a format cut short never leaves the magic in front of old records.
int32_t Format(BsHandle *h) {
  h->freeIndex.Clear();
  h->largestRecord = 0;
  int32_t rc = WriteHeaderOnly(h, bs::kFirstRecord, RecordHeader::End());
  if (rc != BS_OK) return rc;
  uint8_t block[kBlockSize] = {};
  zp_set_u32(block, bs::kFileMagic);
  rc = WriteRange(h, 0, block, kBlockSize);
  if (rc == BS_OK) h->endOffset = bs::kFirstRecord;
  return rc;
}

// Appends the damaged stretch [from, to) to the side file: u64 offset,
// u64 length, the bytes.
int32_t SaveAside(BsHandle *h, uint64_t from, uint64_t to) {
  std::string side = h->path + bs::kDamageSuffix;
  uint8_t head[16];
  zp_set_u64(head, from);
  zp_set_u64(head + 8, to - from);
  int err = h->fs->AppendToFile(side, head, sizeof head);
  constexpr uint64_t kChunk = 64 * 1024;
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(kChunk);
  } catch (const std::bad_alloc &) {
    return BS_NOMEMORY;
  }
  for (uint64_t at = from; err == 0 && at < to; at += kChunk) {
    uint64_t n = to - at < kChunk ? to - at : kChunk;
    struct iovec iov = {chunk.data(), static_cast<size_t>(n)};
    ssize_t got = h->file->ReadAt(at, &iov, 1);
    if (got != static_cast<ssize_t>(n)) return IoFailed(h, got);
    err = h->fs->AppendToFile(side, chunk.data(), static_cast<size_t>(n));
  }
  if (err != 0) {
    h->lastErrno = err;
    return BS_IOERROR;
  }
  return BS_OK;
}

// Recovery from a header that is not valid at offset damaged: the first later
// block that starts the rest of the store (see RecoveryMap) ends the damaged
// stretch, which is saved aside and turned into free records. The map is
// built at the first damage of an open and serves the later ones. *next gets
// the offset where the walk goes on: 0, 3, 4, 5.
int32_t SkipDamage(BsHandle *h, bs::RecoveryMap *map, uint64_t damaged, bool *indexing,
                   uint64_t *next) {
  if (!map->Covers(damaged)) {
    if (map->Build(h->file.get(), damaged) != BS_OK) return BS_NOMEMORY;
  }
  uint64_t found = 0;
  int32_t rc = map->ResumeAfter(damaged, &found);
  if (rc == BS_IOERROR) h->lastErrno = map->readError();
  if (rc != BS_OK) return rc;
  rc = SaveAside(h, damaged, found);
  if (rc != BS_OK) return rc;
  // One header covers at most kMaxAllocated bytes: longer stretches get
  // several, written back to front so the first completes the chain.
  std::vector<uint64_t> starts;
  for (uint64_t at = damaged; at < found; at += bs::kMaxAllocated) starts.push_back(at);
  for (size_t i = starts.size(); i-- > 0;) {
    uint64_t end = i + 1 < starts.size() ? starts[i + 1] : found;
    rc = WriteHeaderOnly(h, starts[i], RecordHeader::Free(end - starts[i]));
    if (rc != BS_OK) return rc;
  }
  for (size_t i = 0; i < starts.size() && *indexing; i++) {
    uint64_t end = i + 1 < starts.size() ? starts[i + 1] : found;
    *indexing = h->freeIndex.Add(starts[i], end - starts[i]);
  }
  h->repaired = true;
  *next = found;
  return BS_OK;
}

// The walk at open: every record from the first to the end marker, damage
// repaired, free records indexed: 0, 3, 4, 5, 10.
int32_t LoadFreeList(BsHandle *h) {
  h->lastErrno = 0;
  h->freeIndex.Clear();
  h->largestRecord = 0;
  bool indexing = true;  // false once the index could not take a run
  bs::RecoveryMap damageMap;
  uint8_t block[kBlockSize];
  uint64_t offset = bs::kFirstRecord;
  for (;;) {
    int32_t rc = LoadBlock(h, offset, block);
    if (rc != BS_OK) return rc;
    RecordHeader header = RecordHeader::Decode(block);
    if (!header.Valid()) {
      rc = SkipDamage(h, &damageMap, offset, &indexing, &offset);
      if (rc != BS_OK) return rc;
      continue;
    }
    if (header.IsEnd()) {
      h->endOffset = offset;
      return BS_OK;
    }
    if (header.allocated % kBlockSize != 0) return BS_BADADDRESS;
    if (header.IsFree()) {
      if (indexing) indexing = h->freeIndex.Add(offset, header.allocated);
    } else {
      NoteLargest(h, header.allocated);
    }
    offset += header.allocated;
  }
}

int32_t OpenFailureCode(int err, bool opening) {
  if (opening && err == ENOENT) return BS_NOFILE;
  if (err == EACCES || err == EPERM) return BS_PERMISSION;
  return BS_IOERROR;
}

BsHandle *NewHandle(bs::FileSystem *fs, const char *path) {
  BsHandle *h = new (std::nothrow) BsHandle;
  if (h == nullptr) return nullptr;
  try {
    h->fs = fs;
    h->path = path;
  } catch (const std::bad_alloc &) {
    delete h;
    return nullptr;
  }
  if (!h->cache.Grow(BlockCache::kDefaultBlocks)) {
    delete h;
    return nullptr;
  }
  return h;
}

// Frees a handle that failed to open and leaves err in errno for the caller.
int32_t Abandon(BsHandle *h, int32_t rc, int err) {
  delete h;
  errno = err;
  return rc;
}

}  // namespace

namespace bs {

int32_t Create(FileSystem *fs, BsHandle **handle, const char *path, int32_t mode, int32_t flags) {
  if (handle == nullptr || path == nullptr) return BS_BADARGS;
  *handle = nullptr;
  BsHandle *h = NewHandle(fs, path);
  if (h == nullptr) return Abandon(h, BS_NOMEMORY, ENOMEM);
  uint8_t image[2 * kBlockSize] = {};
  zp_set_u32(image, kFileMagic);
  RecordHeader::End().Encode(image + kFirstRecord);
  int err = fs->CreateStore(path, mode, (flags & BS_SYNCWRITES) != 0, image, sizeof image, &h->file);
  if (err != 0) return Abandon(h, OpenFailureCode(err, false), err);
  h->endOffset = kFirstRecord;
  *handle = h;
  return BS_OK;
}

int32_t Open(FileSystem *fs, BsHandle **handle, const char *path, int32_t cacheSize, int32_t flags) {
  if (handle == nullptr || path == nullptr) return BS_BADARGS;
  *handle = nullptr;
  BsHandle *h = NewHandle(fs, path);
  if (h == nullptr) return Abandon(h, BS_NOMEMORY, ENOMEM);
  int err = fs->OpenStore(path, (flags & BS_SYNCWRITES) != 0, &h->file);
  if (err != 0) return Abandon(h, OpenFailureCode(err, true), err);
  int32_t rc;
  if (flags & BS_REINIT) {
    rc = Format(h);
  } else {
    uint8_t block[kBlockSize];
    rc = LoadBlock(h, 0, block);
    if (rc == BS_OK && zp_get_u32(block) != kFileMagic) rc = BS_NOTSTORE;
    if (rc == BS_OK && cacheSize > 0 && static_cast<size_t>(cacheSize) > h->cache.size())
      h->cache.Grow(static_cast<size_t>(cacheSize) - h->cache.size());
    if (rc == BS_OK) rc = LoadFreeList(h);
  }
  if (rc != BS_OK) return Abandon(h, rc, h->lastErrno);
  h->lastErrno = 0;
  *handle = h;
  return BS_OK;
}

}  // namespace bs

extern "C" {

int32_t bsCreate(BsHandle **handle, const char *path, int32_t mode, int32_t flags) {
  return bs::Create(bs::PosixFileSystem(), handle, path, mode, flags);
}

int32_t bsOpen(BsHandle **handle, const char *path, int32_t cacheSize, int32_t flags) {
  return bs::Open(bs::PosixFileSystem(), handle, path, cacheSize, flags);
}

int32_t bsAppend(BsHandle *h, uint32_t *recordNumber, const void *data, int32_t dataLength,
                 int16_t key, int32_t value) {
  if (h == nullptr || recordNumber == nullptr || data == nullptr || dataLength < 1)
    return BS_BADARGS;
  uint64_t offset = 0;
  int32_t rc = AppendRecord(h, static_cast<const uint8_t *>(data),
                            static_cast<uint32_t>(dataLength), key, value, &offset);
  if (rc == BS_OK) *recordNumber = static_cast<uint32_t>(offset / kBlockSize);
  return rc;
}

int32_t bsGet(BsHandle *h, uint32_t recordNumber, void **buffer, int32_t bufferSize,
              int32_t *dataLength, int16_t *key, int32_t *value) {
  if (h == nullptr || recordNumber == 0 || buffer == nullptr || dataLength == nullptr)
    return BS_BADARGS;
  RecordHeader header;
  uint8_t block[kBlockSize];
  int32_t rc = ReadRecord(h, recordNumber, &header, block);
  if (rc != BS_OK) return rc;
  if (header.IsFree()) return BS_FREE;
  if (key != nullptr) *key = header.key;
  if (value != nullptr) *value = header.value;
  uint32_t len = header.dataLength;
  *dataLength = static_cast<int32_t>(len);
  bool allocated = *buffer == nullptr;
  if (allocated) {
    *buffer = malloc(len > 0 ? len : 1);
    if (*buffer == nullptr) return BS_NOMEMORY;
  } else if (bufferSize < 0 || len > static_cast<uint32_t>(bufferSize)) {
    return BS_BADARGS;
  }
  uint8_t *dest = static_cast<uint8_t *>(*buffer);
  memcpy(dest, block + kHeaderSize, len < kFirstData ? len : kFirstData);
  if (len > kFirstData) {
    rc = ReadRange(h, uint64_t{recordNumber} * kBlockSize + kBlockSize, dest + kFirstData,
                   len - kFirstData);
    if (rc != BS_OK && allocated) {
      free(*buffer);
      *buffer = nullptr;
    }
  }
  return rc;
}

int32_t bsUpdate(BsHandle *h, uint32_t *recordNumber, const void *data, int32_t dataLength,
                 int16_t key, int32_t value) {
  if (h == nullptr || recordNumber == nullptr || data == nullptr || dataLength < 1)
    return BS_BADARGS;
  RecordHeader header;
  uint8_t block[kBlockSize];
  int32_t rc = ReadRecord(h, *recordNumber, &header, block);
  if (rc != BS_OK) return rc;
  if (header.IsFree()) return BS_FREE;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint32_t len = static_cast<uint32_t>(dataLength);
  if (uint64_t{len} + kHeaderSize <= header.allocated) {
    return WriteRecord(h, uint64_t{*recordNumber} * kBlockSize,
                       RecordHeader::InUse(header.allocated, len, key, value), bytes);
  }
  uint64_t offset = 0;
  rc = AppendRecord(h, bytes, len, key, value, &offset);
  if (rc != BS_OK) return rc;
  uint32_t fresh = static_cast<uint32_t>(offset / kBlockSize);
  rc = DeleteRecord(h, *recordNumber);
  if (rc != BS_OK) {
    DeleteRecord(h, fresh);  // the old record stays the one named
    return rc;
  }
  *recordNumber = fresh;
  return BS_OK;
}

int32_t bsDelete(BsHandle *h, uint32_t recordNumber) {
  if (h == nullptr || recordNumber == 0) return BS_BADARGS;
  return DeleteRecord(h, recordNumber);
}

int32_t bsScan(BsHandle *h, BsScanProc proc, void *closure) {
  if (h == nullptr || proc == nullptr) return BS_BADARGS;
  if (h->largestRecord == 0) h->largestRecord = 4 * kBlockSize;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(h->largestRecord);
  } catch (const std::bad_alloc &) {
    return BS_NOMEMORY;
  }
  h->lastErrno = 0;
  for (uint64_t offset = bs::kFirstRecord; offset < h->endOffset;) {
    int32_t rc = LoadBlock(h, offset, buffer.data());
    if (rc != BS_OK) return rc;
    RecordHeader header = RecordHeader::Decode(buffer.data());
    if (!header.Valid() || header.IsEnd() || offset + header.allocated > h->endOffset)
      return BS_DAMAGED;
    if (header.allocated % kBlockSize != 0) return BS_BADADDRESS;
    if (!header.IsFree()) {
      uint64_t need = kHeaderSize + uint64_t{header.dataLength};
      if (need > buffer.size()) {
        try {
          buffer.resize(header.allocated);
        } catch (const std::bad_alloc &) {
          return BS_NOMEMORY;
        }
        NoteLargest(h, header.allocated);
      }
      if (need > kBlockSize) {
        rc = ReadRange(h, offset + kBlockSize, buffer.data() + kBlockSize, need - kBlockSize);
        if (rc != BS_OK) return rc;
      }
      uint32_t number = static_cast<uint32_t>(offset / kBlockSize);
      if (proc(h, number, buffer.data() + kHeaderSize, static_cast<int32_t>(header.dataLength),
               header.key, header.value, closure) != 0)
        return BS_OK;
    }
    offset += header.allocated;
  }
  return BS_OK;
}

int32_t bsSync(BsHandle *h) {
  if (h == nullptr) return BS_BADARGS;
  int err = h->file->Sync();
  if (err == 0) return BS_OK;
  h->lastErrno = err;
  return BS_IOERROR;
}

int32_t bsClose(BsHandle *h) {
  if (h == nullptr) return BS_BADARGS;
  int32_t rc = bsSync(h);
  delete h;
  return rc;
}

int32_t bsSetCacheSize(BsHandle *h, int32_t blocks) {
  if (h == nullptr) return BS_BADARGS;
  if (blocks > 0 && static_cast<size_t>(blocks) > h->cache.size())
    h->cache.Grow(static_cast<size_t>(blocks) - h->cache.size());
  return BS_OK;
}

int32_t bsLastErrno(BsHandle *h) { return h == nullptr ? BS_NOMEMORY : h->lastErrno; }

const char *bsErrorText(int32_t code) {
  static const char *const kTexts[] = {
      "No error",
      "Specified file was not found",
      "The specified file does not appear to be one managed by bstore",
      "The specified file appears to be damaged",
      "An unspecified I/O error occurred",
      "Insufficient memory for an operation",
      "The file permissions prohibit an operation",
      "A procedure was called within invalid arguments",
      "An object with the specified key was not found",
      "An object of the specified type was not found",
      "The address of an object was not valid",
      "Requested item is marked as free",
      "Unable to enlarge the store",
      "Unexpected end of file encountered",
  };
  if (code < 0 || code >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0]))
    return "Unknown error";
  return kTexts[code];
}

}  // extern "C"
