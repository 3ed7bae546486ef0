// A file system in memory for the store's tests, in the manner of a
// fault-injection environment: it records every block written to a store
// file, can fail any write (as a full disk does) or every write from one on,
// and keeps sparse files so that a store can reach the end of the range of
// record numbers without the disk space.
#ifndef ZEPHYL_TESTS_CACHE_MEMFS_H
#define ZEPHYL_TESTS_CACHE_MEMFS_H

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache/bstore/bsfile.h"

namespace bstest {

using Bytes = std::vector<uint8_t>;

// A sparse file: blocks never written read as zeros up to the size.
struct MemFile {
  uint64_t size = 0;
  std::map<uint64_t, std::array<uint8_t, 512>> blocks;  // by offset / 512

  Bytes Read(uint64_t offset, uint64_t length) const;
  void Write(uint64_t offset, const uint8_t *data, uint64_t length);
  Bytes All() const { return Read(0, size); }
  static MemFile Of(const Bytes &bytes);
};

struct BlockWrite {
  uint64_t offset;  // a block boundary
  std::array<uint8_t, 512> bytes;
};

class MemFs : public bs::FileSystem {
 public:
  std::map<std::string, MemFile> files;
  std::set<std::string> locked;
  std::vector<BlockWrite> log;  // every block written to an open store, in order

  // Write calls to open stores, counted from 0; the one numbered failAt
  // fails with failErrno without writing (and every later one when
  // failOnward), as a full disk does.
  int64_t writeCalls = 0;
  int64_t failAt = -1;
  bool failOnward = false;
  int failErrno = ENOSPC;
  int syncErrno = 0;   // what Sync reports
  int appendErrno = 0; // what AppendToFile reports

  int OpenStore(const std::string &path, bool syncWrites, std::unique_ptr<bs::File> *file) override;
  int CreateStore(const std::string &path, int mode, bool syncWrites, const void *contents,
                  size_t size, std::unique_ptr<bs::File> *file) override;
  int AppendToFile(const std::string &path, const void *data, size_t size) override;

  bool FailsNow();
};

// Applies the first count block writes of a log to an image.
MemFile Replay(MemFile image, const std::vector<BlockWrite> &log, size_t count);

}  // namespace bstest

#endif
