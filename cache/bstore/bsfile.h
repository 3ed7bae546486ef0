// The store's only way to the operating system: one open store file and the
// few file-system calls around it. The store calls these; the POSIX ones are
// the default, and tests pass their own to cut writes at any point, record
// them, or make them fail (no space, I/O errors).
//
// Results: transfers return the bytes moved (fewer only at the end of the
// file) or a negative errno; the other calls return 0 or an errno. Nothing is
// retried above this layer. Single-threaded; the store owns the File it gets.
#ifndef ZEPHYL_CACHE_BSTORE_BSFILE_H
#define ZEPHYL_CACHE_BSTORE_BSFILE_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bs {

class File {
 public:
  virtual ~File() = default;
  // Reads into the buffers from offset on, in order.
  virtual ssize_t ReadAt(uint64_t offset, const struct iovec *iov, int count) = 0;
  // Writes the buffers from offset on, in order; all of them or a failure.
  virtual ssize_t WriteAt(uint64_t offset, const struct iovec *iov, int count) = 0;
  // Forces what was written to stable storage.
  virtual int Sync() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens an existing regular file for reading and writing and takes its
  // exclusive lock without waiting (EWOULDBLOCK when another holds it).
  virtual int OpenStore(const std::string &path, bool syncWrites, std::unique_ptr<File> *file) = 0;
  // Puts a new file holding exactly the given bytes at path, whole or not at
  // all, locked, with permission bits mode: it replaces an existing regular
  // file that nobody holds, and refuses a symbolic link or any other kind of
  // file at path.
  virtual int CreateStore(const std::string &path, int mode, bool syncWrites, const void *contents,
                          size_t size, std::unique_ptr<File> *file) = 0;
  // Appends bytes to the file at path (created with mode 0600 when missing,
  // never through a symbolic link) and forces them to stable storage.
  virtual int AppendToFile(const std::string &path, const void *data, size_t size) = 0;
};

// The real file system (platform/file.h): locked opens, whole-or-nothing
// creation, pread/pwrite, fsync.
FileSystem *PosixFileSystem();

}  // namespace bs

#endif
