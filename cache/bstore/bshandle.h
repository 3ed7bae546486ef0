// The open store and the entries that tests use to run it on a file system
// of their own. Private to the store and its tests.
#ifndef ZEPHYL_CACHE_BSTORE_BSHANDLE_H
#define ZEPHYL_CACHE_BSTORE_BSHANDLE_H

#include <cstdint>
#include <memory>
#include <string>

#include "cache/bstore/bscache.h"
#include "cache/bstore/bsfile.h"
#include "cache/bstore/bsformat.h"
#include "cache/bstore/bsfree.h"
#include "cache/bstore/bstore.h"

struct BsHandle {
  bs::FileSystem *fs = nullptr;  // not owned
  std::string path;
  std::unique_ptr<bs::File> file;
  uint64_t endOffset = 0;        // offset of the end marker
  uint64_t largestRecord = 0;    // largest allocated length in use met or made
  int32_t lastErrno = 0;
  bool repaired = false;         // the open turned damage into free space
  bs::FreeIndex freeIndex;
  bs::BlockCache cache;
};

namespace bs {

// bsCreate and bsOpen on a given file system.
int32_t Create(FileSystem *fs, BsHandle **handle, const char *path, int32_t mode, int32_t flags);
int32_t Open(FileSystem *fs, BsHandle **handle, const char *path, int32_t cacheSize, int32_t flags);

// The suffix of the side file that keeps the bytes of repaired stretches.
constexpr const char *kDamageSuffix = ".damaged";

}  // namespace bs

#endif
