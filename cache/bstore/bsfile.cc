/*
 * Implements the store's file interfaces on the platform's descriptor calls. The file system
 * obtains a locked descriptor and, when the call returns 0, wraps it in a file object that
 * forwards transfers and closes the descriptor on destruction. Results pass through unchanged.
 */
#include "cache/bstore/bsfile.h"

#include "platform/file.h"

namespace bs {
namespace {

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { _zp_fileClose(fd_); }
  ssize_t ReadAt(uint64_t offset, const struct iovec *iov, int count) override {
    return _zp_fileReadAt(fd_, offset, iov, count);
  }
  ssize_t WriteAt(uint64_t offset, const struct iovec *iov, int count) override {
    return _zp_fileWriteAt(fd_, offset, iov, count);
  }
  int Sync() override { return _zp_fileSync(fd_); }

 private:
  int fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  int OpenStore(const std::string &path, bool syncWrites, std::unique_ptr<File> *file) override {
    int fd = -1;
    int rc = _zp_fileOpenLocked(path.c_str(), syncWrites, &fd);
    // The caller's pointer is replaced only on success.
    if (rc == 0) file->reset(new PosixFile(fd));
    return rc;
  }
  int CreateStore(const std::string &path, int mode, bool syncWrites, const void *contents,
                  size_t size, std::unique_ptr<File> *file) override {
    int fd = -1;
    int rc = _zp_fileCreateLocked(path.c_str(), mode, syncWrites, contents, size, &fd);
    if (rc == 0) file->reset(new PosixFile(fd));
    return rc;
  }
  int AppendToFile(const std::string &path, const void *data, size_t size) override {
    return _zp_fileAppend(path.c_str(), data, size);
  }
};

}  // namespace

FileSystem *PosixFileSystem() {
  // The enclosing function has the same name, so the class keyword selects the type. The one
  // instance is static: callers must not delete it.
  static class PosixFileSystem fs;
  return &fs;
}

}  // namespace bs
