/*
 * Keeps files in memory as maps of 512-byte blocks and offers them to the store through the
 * bs::File interface. OpenStore and CreateStore lock a path and hand out an OpenMemFile, which
 * looks its file up in the shared MemFs at each read or write and unlocks the path when destroyed.
 * Whole aligned blocks written that way also go into a log, from which Replay builds the file as
 * it stood after a given number of block writes. Tests set error fields in MemFs to make writes,
 * syncs or appends fail.
 */
#include "memfs.h"

#include <algorithm>
#include <cstring>

namespace bstest {

// Blocks that were never written read as zeros, and size is not looked at. 100 bytes from offset
// 500 are 12 from block 0 and 88 from block 1.
Bytes MemFile::Read(uint64_t offset, uint64_t length) const {
  Bytes out(length, 0);
  for (uint64_t i = 0; i < length;) {
    uint64_t at = offset + i, block = at / 512, within = at % 512;
    uint64_t n = std::min<uint64_t>(512 - within, length - i);
    auto it = blocks.find(block);
    if (it != blocks.end()) memcpy(out.data() + i, it->second.data() + within, n);
    i += n;
  }
  return out;
}

void MemFile::Write(uint64_t offset, const uint8_t *data, uint64_t length) {
  for (uint64_t i = 0; i < length;) {
    uint64_t at = offset + i, block = at / 512, within = at % 512;
    uint64_t n = std::min<uint64_t>(512 - within, length - i);
    auto it = blocks.find(block);
    if (it == blocks.end()) it = blocks.emplace(block, std::array<uint8_t, 512>{}).first;
    memcpy(it->second.data() + within, data + i, n);
    i += n;
  }
  // Writing never shortens a file; a test that cuts one sets size itself.
  size = std::max(size, offset + length);
}

MemFile MemFile::Of(const Bytes &bytes) {
  MemFile f;
  f.Write(0, bytes.data(), bytes.size());
  f.size = bytes.size();
  return f;
}

// The image is a copy, so one starting state serves many counts. A count beyond the log applies
// all of it.
MemFile Replay(MemFile image, const std::vector<BlockWrite> &log, size_t count) {
  for (size_t i = 0; i < count && i < log.size(); i++) image.Write(log[i].offset, log[i].bytes.data(), 512);
  return image;
}

bool MemFs::FailsNow() {
  // Counts successful calls too, from 0: failAt 2 fails the third write, and with failOnward those
  // after it as well. A negative failAt turns this off.
  int64_t n = writeCalls++;
  return failAt >= 0 && (n == failAt || (failOnward && n > failAt));
}

namespace {

class OpenMemFile : public bs::File {
 public:
  OpenMemFile(MemFs *fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~OpenMemFile() override { fs_->locked.erase(path_); }

  ssize_t ReadAt(uint64_t offset, const struct iovec *iov, int count) override {
    const MemFile &f = fs_->files[path_];
    ssize_t done = 0;
    for (int i = 0; i < count; i++) {
      // Reading past the end gives a short count, not an error: 512 bytes asked at 512 of a
      // 1000-byte file return 488.
      if (offset >= f.size) break;
      uint64_t n = std::min<uint64_t>(iov[i].iov_len, f.size - offset);
      Bytes b = f.Read(offset, n);
      memcpy(iov[i].iov_base, b.data(), n);
      offset += n;
      done += static_cast<ssize_t>(n);
      if (n < iov[i].iov_len) break;
    }
    return done;
  }

  ssize_t WriteAt(uint64_t offset, const struct iovec *iov, int count) override {
    // Checked before anything is stored, so a failed write leaves neither bytes nor log entries.
    if (fs_->FailsNow()) return -fs_->failErrno;
    MemFile &f = fs_->files[path_];
    ssize_t done = 0;
    for (int i = 0; i < count; i++) {
      const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
      f.Write(offset, p, iov[i].iov_len);
      // A block split over two pieces, such as 32 and 480 bytes, is stored but not logged, and
      // Replay will lack it.
      for (size_t b = 0; b + 512 <= iov[i].iov_len && offset % 512 == 0; b += 512) {
        BlockWrite w{offset + b, {}};
        memcpy(w.bytes.data(), p + b, 512);
        fs_->log.push_back(w);
      }
      offset += iov[i].iov_len;
      done += static_cast<ssize_t>(iov[i].iov_len);
    }
    return done;
  }

  int Sync() override { return fs_->syncErrno; }

 private:
  MemFs *fs_;
  std::string path_;
};

}  // namespace

int MemFs::OpenStore(const std::string &path, bool, std::unique_ptr<bs::File> *file) {
  if (files.count(path) == 0) return ENOENT;
  if (locked.count(path) != 0) return EWOULDBLOCK;
  locked.insert(path);
  file->reset(new OpenMemFile(this, path));
  return 0;
}

int MemFs::CreateStore(const std::string &path, int, bool, const void *contents, size_t size,
                       std::unique_ptr<bs::File> *file) {
  // Tested before the contents are replaced, so a store in use is not emptied.
  if (locked.count(path) != 0) return EWOULDBLOCK;
  files[path] = MemFile::Of(Bytes(static_cast<const uint8_t *>(contents),
                                  static_cast<const uint8_t *>(contents) + size));
  locked.insert(path);
  file->reset(new OpenMemFile(this, path));
  return 0;
}

int MemFs::AppendToFile(const std::string &path, const void *data, size_t size) {
  // Returns before files[path] would create an empty file.
  if (appendErrno != 0) return appendErrno;
  MemFile &f = files[path];
  f.Write(f.size, static_cast<const uint8_t *>(data), size);
  return 0;
}

}  // namespace bstest
